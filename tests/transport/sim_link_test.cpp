// The control requests and exchanges end to end: the library's transport layer against the
// simulated camera, through the driver stand-in and the sim backend.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "support/wire.h"
#include "transport/usb_link.h"
#include "transport/usb_message.h"
#include "util/memory_block.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using test::wire::Bytes;
using test::wire::concat;
using test::wire::get32;
using test::wire::le32;
using test::wire::rapiRequest;

// Link adds nothing to UsbLink; the tests call its routines and set m_negotiationData through it.
struct Link : UsbLink {};

// One name is used for the camera controls and the "sim:" path below, so all of them refer to the
// same simulated camera.
constexpr const char* kCamera = "transport-link";

class SimLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fast enough that a 15,000 ms reply wait is 300 ms of real time, slow enough that the
        // 3,000 ms control bound never runs out under a loaded sanitizer build.
        dk::clock::setSpeed(50);
        // The camera is reset before the port opens, so each test starts from the camera's initial
        // state.
        camera.reset();
        ASSERT_EQ(link.ScanMngrOpenPort((std::string("sim:") + kCamera).c_str()), dkOK);
        // Blocks are counted after the open; TearDown compares the count after closing, so any
        // frame still alive then fails the test.
        blocksAtStart_ = memory_block_test::liveBlockCount();
    }
    void TearDown() override {
        link.ScanMngrClosePort();
        camera.reset();
        dk::clock::reset();
        EXPECT_EQ(memory_block_test::liveBlockCount(), blocksAtStart_) << "a frame was leaked";
    }

    // The handshake of a fresh connection: wake-up, identification, negotiation.
    void connect() {
        // The order matters: wake-up comes first, then identification, whose negotiation values
        // are copied into m_negotiationData, which _Negotiation then sends to the camera.
        ASSERT_EQ(link.DKUSB_SendWakeUpRequest(), dkOK);
        DeviceIDData id;
        ASSERT_EQ(link.DKUSB_SendGetDeviceIDDataRequest(&id), dkOK);
        link.m_negotiationData = id.negotiation;
        ASSERT_EQ(link._Negotiation(), dkOK);
    }

    // A non-stream request for the 20-byte-header reply of `replySize` bytes.
    std::uint32_t nonStream(const Bytes& request, Bytes& reply) {
        // The request and reply sizes come from the vectors, and the reply may take up to 15,000
        // ms.
        return link.DKUSB_SendMessageNonStream(request.data(),
                                               static_cast<std::uint32_t>(request.size()),
                                               reply.data(),
                                               static_cast<std::uint32_t>(reply.size()), 15000);
    }

    sim::CameraControl camera{kCamera};
    sim::ProtocolControl sim{kCamera};
    Link link;
    hooks::TraceCapture trace;

private:
    std::size_t blocksAtStart_ = 0;
};

TEST_F(SimLinkTest, HandshakeConnectsNegotiatesAndShutsDown) {
    // These are the values the camera offers; identification passes them back and the link sends
    // them on.
    sim.update([](sim::CameraState& state) { state.offeredNegotiation = {11, 22, 33, 44}; });

    EXPECT_EQ(link.DKUSB_SendWakeUpRequest(), dkOK);
    // A second wake-up while the link is already connected reports the port as in use.
    EXPECT_EQ(link.DKUSB_SendWakeUpRequest(), dkLLERROR_PORT_IS_IN_USE);
    DeviceIDData id;
    ASSERT_EQ(link.DKUSB_SendGetDeviceIDDataRequest(&id), dkOK);
    EXPECT_EQ(id.remoteApiVersion, 0x00020002u);
    link.m_negotiationData = id.negotiation;
    EXPECT_EQ(link._Negotiation(), dkOK);
    EXPECT_TRUE(
        trace.contains(" == Negotiation is complete in DKUSB_SendSetNegotiationDataRequest(). == "));
    // The camera holds the values it offered, which shows that they went through the link and
    // back.
    EXPECT_EQ(sim.state().negotiation, (std::array<std::uint32_t, 4>{11, 22, 33, 44}));
    NegotiationData current;
    ASSERT_EQ(link.DKUSB_SendGetNegotiationDataRequest(&current), dkOK);
    EXPECT_EQ(current.values[0], 11u);
    EXPECT_EQ(current.values[3], 44u);

    EXPECT_EQ(link.DKUSB_SendResetBulkIn(), dkOK);
    EXPECT_EQ(link.DKUSB_SendResetBulkOut(), dkOK);
    EXPECT_EQ(link.DKUSB_SendShutDownRequest(), dkOK);
    // After shutdown the camera is disconnected, and a fresh wake-up connects again.
    EXPECT_FALSE(sim.connected());
    EXPECT_EQ(link.DKUSB_SendWakeUpRequest(), dkOK);
}

TEST_F(SimLinkTest, NonStreamRequestMakesAFullRoundTrip) {
    connect();
    // The reply buffer starts as 0xEE, so every byte of the 92 must be written.
    Bytes reply(92, 0xEE);
    ASSERT_EQ(nonStream(rapiRequest(0x12000001, 0x1234), reply), dkOK);
    // The 20-byte header has kind 2 and an identifier that changes from 0x12… to 0x22…. The length
    // is 92, the request's tag 0x1234 is echoed, and the error code is 0.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 20), le32({2, 0x22000001, 92, 0x1234, 0}));
    EXPECT_EQ(get32(reply, 20), 0x80000000u);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 28), "Tovik Alpha 10");
}

// The drive strings arrive as raw data in transfers of the camera's block size; one raw read
// gathers them.
TEST_F(SimLinkTest, StreamInAnnouncesDataThatARawReadCollects) {
    sim.update([](sim::CameraState& state) {
        // The two drives are sent as 'A', ':', NUL, 'B', ':', NUL and a final NUL, which makes the
        // 7 bytes announced below.
        state.drives = {"A:", "B:"};
        state.capabilities[0] = 0x80000002;
    });
    connect();
    const Bytes request = rapiRequest(0x1100000A, 3);
    std::uint32_t length = 0;
    ASSERT_EQ(link.DKUSB_SendMessageStreamIn(request.data(), 16, 15000, &length), dkOK);
    ASSERT_EQ(length, 7u);
    Bytes data(7, 0xEE);
    // A final argument of 1 reads raw bytes rather than a frame.
    EXPECT_EQ(link.DKUSB_GetData(data.data(), 7, 30000, 1), dkOK);
    EXPECT_EQ(data, (Bytes{'A', ':', 0, 'B', ':', 0, 0}));
}

TEST_F(SimLinkTest, StreamOutCarriesTheRequestWithItsDataInTheDataFrame) {
    connect();
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    // The request's payload is four words and then the 1,000 bytes; the second word, 42, is the
    // key the camera stores the data under.
    const Bytes request = rapiRequest(0x12000024, 0x77, concat({le32({1, 42, 5, 1000}), data}));
    const auto size = static_cast<std::uint32_t>(request.size());

    std::uint32_t cameraResult = 0xFFFFFFFF;
    // Stream-out first announces the exchange; the camera's result is 0.
    ASSERT_EQ(link.DKUSB_SendMessageStreamOut(size, 15000, &cameraResult), dkOK);
    EXPECT_EQ(cameraResult, 0u);
    Bytes reply(28, 0xEE);
    ASSERT_EQ(link.DKUSB_PutData(request.data(), size, reply.data(), 28, 30000), dkOK);
    // The 28-byte reply is a 20-byte header followed by the key 42 and the length 1000.
    EXPECT_EQ(reply, le32({2, 0x22000024, 28, 0x77, 0, 42, 1000}));
    EXPECT_EQ(sim.state().customize.at(42).data, data);
}

// The library asks again at once while the camera answers 0x49, for 5,000 ms; the clock runs
// slower here so that a busy machine cannot stretch the camera's 200 ms across that window.
TEST_F(SimLinkTest, WakeUpFaultsReachTheirResults) {
    // At speed 20, the 5,000 ms window is 250 ms of real time and the camera's 200 ms pending
    // spell is 10 ms.
    dk::clock::setSpeed(20);
    struct Case {
        const char* name;
        std::uint8_t answer;
        std::optional<std::uint32_t> forMs;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"cannot wake up", 0x45, std::nullopt, dkLLERROR_CANNOT_WAKE_UP},
        {"pending for a while", 0x49, 200, dkOK},
        {"pending for good", 0x49, std::nullopt, dkLLERROR_WAKEUP_FAILED},
        {"an answer of no meaning", 0x30, std::nullopt, dkLLERROR_WAKEUP_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The camera is reset per case, so each wake-up starts from a disconnected camera.
        camera.reset();
        sim.answerWakeUp(c.answer, c.forMs);
        EXPECT_EQ(link.DKUSB_SendWakeUpRequest(), c.result);
        // Only a successful wake-up leaves the camera connected.
        EXPECT_EQ(sim.connected(), c.result == dkOK);
    }
    // The time-out line comes from the case in which 0x49 never stops.
    EXPECT_TRUE(trace.contains("TimeOut for wakeup in DKUSB_SendWakeUpRequest()."));
}

TEST_F(SimLinkTest, HandshakeFaultsReachTheirResults) {
    // Identification accepts this older version too.
    sim.update([](sim::CameraState& state) { state.remoteApiVersion = 0x00020000; });
    ASSERT_EQ(link.DKUSB_SendWakeUpRequest(), dkOK);
    DeviceIDData id;
    ASSERT_EQ(link.DKUSB_SendGetDeviceIDDataRequest(&id), dkOK);
    EXPECT_EQ(id.remoteApiVersion, 0x00020000u);

    sim.setNegotiationStatus(1);
    link.m_negotiationData = id.negotiation;
    // A negotiation status of 1 from the camera becomes dkLLERROR_TRANSFER_FAILED.
    EXPECT_EQ(link._Negotiation(), dkLLERROR_TRANSFER_FAILED);
    EXPECT_TRUE(trace.contains(
        "Negotiation return code is errorCode in DKUSB_SendSetNegotiationDataRequest()."));

    sim.setShutDownStatus(0x102);
    // The shutdown status is returned to the caller as it came.
    EXPECT_EQ(link.DKUSB_SendShutDownRequest(), 0x102u);
}

TEST_F(SimLinkTest, ReplyFaultsAreCommunicationErrorsThatLeaveTheReplyUntouched) {
    connect();
    struct Case {
        const char* name;
        std::function<void()> inject;
        const char* trace;
    };
    const Case cases[] = {
        {"wrong category", [&] { sim.setNextFrameCategory(0x0302); },
         "DkUtl_CheckMessageCategory() error in DKUSB_SendMessageNonStream()."},
        {"four bytes short", [&] { sim.shortenNextFrame(4); },
         "readLength != sizeOfReceiveMsgTotalLength in DKUSB_SendMessageNonStream()."},
        {"register write stalled", [&] { camera.stallNext(sim::Endpoint::Control); },
         "ScanMngrWriteRegistor timeout in DKUSB_SendMessageNonStream()."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        // Each injection affects only the next exchange.
        c.inject();
        Bytes reply(24, 0xEE);
        EXPECT_EQ(nonStream(rapiRequest(0x12000008, 1), reply), dkLLERROR_COMMUNICATION);
        // On failure, the caller's reply buffer still holds its 0xEE bytes.
        EXPECT_EQ(reply, Bytes(24, 0xEE));
        EXPECT_TRUE(trace.contains(c.trace));
        // The next exchange succeeds, so the fault left nothing behind.
        EXPECT_EQ(nonStream(rapiRequest(0x12000008, 1), reply), dkOK);
    }
}

// A reply the host could not read is dropped with a reset of bulk-in, so that it never becomes
// the next command's reply.
TEST_F(SimLinkTest, AnUnreadReplyIsDroppedBeforeTheNextCommand) {
    connect();
    camera.stallNext(sim::Endpoint::BulkIn);
    Bytes reply(24, 0);
    EXPECT_EQ(nonStream(rapiRequest(0x12000008, 1), reply), dkLLERROR_COMMUNICATION);
    // The camera has no reply left queued on bulk-in: the unread reply was dropped.
    EXPECT_EQ(camera.queued(sim::Endpoint::BulkIn), 0u);
    ASSERT_EQ(nonStream(rapiRequest(0x12000008, 2), reply), dkOK);
    // The reply carries tag 2, the tag of the second request, not the first request's tag 1.
    EXPECT_EQ(reply, le32({2, 0x22000008, 24, 2, 0, 1}));
}

}  // namespace
}  // namespace dk
