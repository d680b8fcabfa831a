// The exchanges and control requests, byte for byte, against the scripted device.
#include "transport/usb_link.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "support/scripted_device.h"
#include "support/wire.h"
#include "util/memory_block.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using test::onBulkIn;
using test::onBulkOut;
using test::onControl;
using test::registerRead;
using test::registerWrite;
using test::ScriptedDevice;
using test::Status;
using test::wire::Bytes;
using test::wire::concat;
using test::wire::le32;
using test::wire::usbFrame;

// Link adds nothing to UsbLink; the tests call its routines and set m_negotiationData through it.
struct Link : UsbLink {};

class UsbLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // At speed 1000, a 15,000 ms bound is 15 ms of real time.
        dk::clock::setSpeed(1000);
        ASSERT_EQ(link.ScanMngrOpenPort(device.path().c_str()), dkOK);
        // Blocks are counted after the open, so only frames allocated by the test's exchanges are
        // checked.
        blocksAtStart_ = memory_block_test::liveBlockCount();
    }
    void TearDown() override {
        link.ScanMngrClosePort();
        dk::clock::reset();
        // Injected allocation failures are cleared, so none carries over into the next test.
        hooks::clearFailures();
        EXPECT_TRUE(device.allConsumed());
        EXPECT_EQ(memory_block_test::liveBlockCount(), blocksAtStart_) << "a frame was leaked";
    }

    ScriptedDevice device{"link"};
    Link link;
    hooks::TraceCapture trace;

private:
    std::size_t blocksAtStart_ = 0;
};

// The length field, 16, matches the request's actual size, and its tag is 7.
const Bytes kRequest16 = le32({2, 0x11000005, 16, 7});
// An answer that did not arrive whole is dropped with a reset of the bulk-in pipe.
const test::Step kResetBulkIn = onControl(registerWrite(5, 64)).accept();

TEST_F(UsbLinkTest, NonStreamWritesAnEightyByteFrameAndReadsExactlyTheReply) {
    const Bytes reply = le32({2, 0x21000005, 20, 7, 0});
    // The 16-byte request goes behind a 64-byte header of category 0x0201, so 80 bytes are written
    // to register 16. The read then asks for exactly 64 + 20 = 84 bytes.
    device.script({
        onControl(registerWrite(16, 80)).data(usbFrame(0x0201, 0, kRequest16)).accept(),
        onBulkIn(84).send(usbFrame(0x0301, 0, reply)),
    });
    Bytes received(20, 0xEE);
    EXPECT_EQ(link.DKUSB_SendMessageNonStream(kRequest16.data(), 16, received.data(), 20, 15000),
              dkOK);
    // The caller receives only the payload, without the frame header.
    EXPECT_EQ(received, reply);
}

// Every failure of a non-stream exchange is dkLLERROR_COMMUNICATION (or MEMORY), with its own
// trace line, and leaves the caller's reply buffer untouched.
TEST_F(UsbLinkTest, NonStreamFailuresAreCommunicationErrorsAndWriteNothing) {
    struct Case {
        const char* name;
        std::vector<test::Step> steps;
        std::uint32_t result;
        const char* trace;
    };
    const Bytes reply = le32({2, 0x21000005, 20, 7, 0});
    // A stalled register write ends the exchange before any read. A wrong category (0x0302 instead
    // of 0x0301) ends it after the read. A reply 4 bytes short leads to a read for the 4 missing
    // bytes, which never answers. Each case with a read ends with the bulk-in reset.
    const Case cases[] = {
        {"register write stalls",
         {onControl(registerWrite(16, 80)).stall()},
         dkLLERROR_COMMUNICATION,
         "ScanMngrWriteRegistor timeout in DKUSB_SendMessageNonStream()."},
        {"reply of the wrong category",
         {onControl(registerWrite(16, 80)).accept(), onBulkIn(84).send(usbFrame(0x0302, 0, reply)),
          kResetBulkIn},
         dkLLERROR_COMMUNICATION,
         "DkUtl_CheckMessageCategory() error in DKUSB_SendMessageNonStream()."},
        {"reply four bytes short",
         {onControl(registerWrite(16, 80)).accept(),
          onBulkIn(84).send(usbFrame(0x0301, 0, Bytes(reply.begin(), reply.end() - 4))),
          onBulkIn(4).pendForever(), kResetBulkIn},
         dkLLERROR_COMMUNICATION,
         "readLength != sizeOfReceiveMsgTotalLength in DKUSB_SendMessageNonStream()."},
        {"reply pipe stalls",
         {onControl(registerWrite(16, 80)).accept(), onBulkIn(84).stall(), kResetBulkIn},
         dkLLERROR_COMMUNICATION,
         "readLength != sizeOfReceiveMsgTotalLength in DKUSB_SendMessageNonStream()."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trace.clear();
        device.script(c.steps);
        Bytes received(20, 0xEE);
        EXPECT_EQ(link.DKUSB_SendMessageNonStream(kRequest16.data(), 16, received.data(), 20,
                                                  15000),
                  c.result);
        // The reply buffer keeps its 0xEE bytes in every case.
        EXPECT_EQ(received, Bytes(20, 0xEE));
        EXPECT_TRUE(trace.contains(c.trace));
    }
}

TEST_F(UsbLinkTest, ExchangesReportAllocationFailuresAsMemoryErrors) {
    struct Case {
        unsigned failingAllocation;
        const char* trace;
    };
    // The first allocation is the outgoing message and the second is the reply, as the trace lines
    // show.
    for (const Case c : {Case{1, "Mem Alloc err (pSendUSBMessage == NULL) in "
                                 "DKUSB_SendMessageNonStream()."},
                         Case{2, "Mem Alloc err (pReceivedUSBMessage == NULL) in "
                                 "DKUSB_SendMessageNonStream()."}}) {
        trace.clear();
        hooks::failNth(hooks::Resource::Allocation, c.failingAllocation);
        Bytes received(20, 0xEE);
        EXPECT_EQ(link.DKUSB_SendMessageNonStream(kRequest16.data(), 16, received.data(), 20,
                                                  15000),
                  dkLLERROR_MEMORY);
        EXPECT_TRUE(trace.contains(c.trace));
        // The failure is cleared per case, so only the chosen allocation fails.
        hooks::clearFailures();
    }
    // Even when the second allocation fails, nothing has been sent: both allocations come before
    // the first transfer.
    EXPECT_TRUE(device.transfers().empty()) << "nothing may reach the camera";
}

// With the port closed, each exchange and request reports a communication error, not the port's
// dkLLERROR_PORT_NOT_OPEN.
TEST_F(UsbLinkTest, ClosedPortIsACommunicationError) {
    link.ScanMngrClosePort();
    Bytes received(20, 0);
    EXPECT_EQ(link.DKUSB_SendMessageNonStream(kRequest16.data(), 16, received.data(), 20, 15000),
              dkLLERROR_COMMUNICATION);
    std::uint32_t length = 0;
    EXPECT_EQ(link.DKUSB_SendMessageStreamIn(kRequest16.data(), 16, 15000, &length),
              dkLLERROR_COMMUNICATION);
    EXPECT_EQ(link.DKUSB_SendWakeUpRequest(), dkLLERROR_COMMUNICATION);
    EXPECT_EQ(link.DKUSB_SendShutDownRequest(), dkLLERROR_COMMUNICATION);
    EXPECT_EQ(link.DKUSB_SendResetBulkIn(), dkLLERROR_COMMUNICATION);
}

TEST_F(UsbLinkTest, StreamInReturnsTheAnnouncedDataLength) {
    for (const std::uint32_t announced : {0u, 1234u}) {
        // The camera answers stream-in with a header only (64 bytes, category 0x0302) whose stream
        // parameter is the announced length.
        device.script({
            onControl(registerWrite(16, 80)).data(usbFrame(0x0202, 0, kRequest16)).accept(),
            onBulkIn(64).send(usbFrame(0x0302, announced)),
        });
        std::uint32_t length = 0xFFFFFFFF;
        EXPECT_EQ(link.DKUSB_SendMessageStreamIn(kRequest16.data(), 16, 10000, &length), dkOK);
        EXPECT_EQ(length, announced);
    }
    // A header of category 0x0301 is rejected, and the bulk-in reset follows it.
    device.script({onControl(registerWrite(16, 80)).accept(),
                   onBulkIn(64).send(usbFrame(0x0301, 99)), kResetBulkIn});
    std::uint32_t length = 7;
    EXPECT_EQ(link.DKUSB_SendMessageStreamIn(kRequest16.data(), 16, 10000, &length),
              dkLLERROR_COMMUNICATION);
    // On failure, the length keeps its old value.
    EXPECT_EQ(length, 7u);
}

TEST_F(UsbLinkTest, StreamOutAnnouncesTheDataFrameThatPutDataThenSends) {
    // A 16-byte header and 984 data bytes make the 1,000 announced.
    const Bytes request = concat({le32({2, 0x11000003, 1000, 9}), Bytes(984, 0x5A)});
    const Bytes reply = concat({le32({2, 0x21000003, 28, 9, 0}), Bytes(8, 0)});
    // The announcement is a bare header of category 0x0203. Its stream parameter is 1064, the size
    // of the data frame that follows (64 + 1000). The camera's answer carries its result, 5, in
    // the stream parameter. PutData then writes the data frame with category 0x0403 and reads 64 +
    // 28 = 92 bytes.
    device.script({
        onControl(registerWrite(16, 64)).data(usbFrame(0x0203, 1064)).accept(),
        onBulkIn(64).send(usbFrame(0x0303, 5)),
        onBulkOut(usbFrame(0x0403, 0, request)).accept(),
        onBulkIn(92).send(usbFrame(0x0303, 0, reply)),
    });
    std::uint32_t cameraResult = 0;
    EXPECT_EQ(link.DKUSB_SendMessageStreamOut(1000, 15000, &cameraResult), dkOK);
    EXPECT_EQ(cameraResult, 5u);
    // A nonzero camera result is traced and handed back, but the call itself is dkOK.
    EXPECT_TRUE(trace.contains("Camera returns Error(5) in DKUSB_SendMessageStreamOut()."));

    Bytes received(28, 0xEE);
    EXPECT_EQ(link.DKUSB_PutData(request.data(), 1000, received.data(), 28, 30000), dkOK);
    EXPECT_EQ(received, reply);
}

TEST_F(UsbLinkTest, PutDataFailsWhenTheDataFrameIsWrittenShortOrAnsweredWrongly) {
    const Bytes request = le32({2, 0x11000003, 16, 9});
    // A short write is already a failed bulk write at the port.
    device.script({onBulkOut().acceptOnly(79)});
    Bytes received(28, 0xEE);
    EXPECT_EQ(link.DKUSB_PutData(request.data(), 16, received.data(), 28, 30000),
              dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains("ScanMngrWriteData timeout in DKUSB_PutData()."));

    // Category 0x0302 is rejected for the PutData reply, where the previous test shows 0x0303
    // accepted.
    device.script({onBulkOut().accept(), onBulkIn(92).send(usbFrame(0x0302, 0, Bytes(28, 1))),
                   kResetBulkIn});
    EXPECT_EQ(link.DKUSB_PutData(request.data(), 16, received.data(), 28, 30000),
              dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains("DkUtl_CheckMessageCategory() error in DKUSB_PutData()."));
    EXPECT_EQ(received, Bytes(28, 0xEE));
}

TEST_F(UsbLinkTest, GetDataReadsRawBytesOrOneFrame) {
    // With the clock frozen, the elapsed time traced by each read is 0.
    dk::clock::setSpeed(0);  // so that the elapsed time it traces is exactly 0
    Bytes data(4096);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // The second read gets a frame of 64 + 4 = 68 bytes.
    device.script({onBulkIn(4096).send(data), onBulkIn(68).send(usbFrame(0x0302, 0, le32({77})))});

    Bytes raw(4096, 0);
    EXPECT_EQ(link.DKUSB_GetData(raw.data(), 4096, 30000, 1), dkOK);
    EXPECT_EQ(raw, data);
    Bytes status(4, 0);
    // A final argument of 0 reads one frame and hands back only its 4-byte payload.
    EXPECT_EQ(link.DKUSB_GetData(status.data(), 4, 5000, 0), dkOK);
    EXPECT_EQ(status, le32({77}));
    EXPECT_TRUE(trace.contains("Time(0) Size(4096)\n\r"));
    EXPECT_TRUE(trace.contains("Time(0) Size(68)\n\r"));

    // Category 0x0303 is refused for this frame.
    device.script({onBulkIn(68).send(usbFrame(0x0303, 0, le32({1})))});
    EXPECT_EQ(link.DKUSB_GetData(status.data(), 4, 5000, 0), dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains("DkUtl_CheckMessageCategory() returns Error in DKUSB_GetData()."));
}

// ----- control requests -----

TEST_F(UsbLinkTest, WakeUpJudgesTheAnswerByte) {
    // Frozen, so that the answers asked again for stay inside the 5,000 ms window however slow
    // the run is.
    dk::clock::setSpeed(0);
    struct Case {
        Bytes answers;
        std::uint32_t result;
        const char* trace;  // null: none of the answer lines
    };
    // The answers are judged as follows: 0x43 connects; 0x49 asks again; 0x41 means already
    // connected; 0x45 means it cannot wake up; any other answer fails.
    const Case cases[] = {
        {{0x43}, dkOK, nullptr},
        {{0x49, 0x49, 0x43}, dkOK, nullptr},
        {{0x41}, dkLLERROR_PORT_IS_IN_USE,
         "wakeupResponceCode(41) = kAlreadyConnected in DKUSB_SendWakeUpRequest()."},
        {{0x45}, dkLLERROR_CANNOT_WAKE_UP,
         "wakeupResponceCode(45) = kCannotWakeUp in DKUSB_SendWakeUpRequest()."},
        {{0x30}, dkLLERROR_WAKEUP_FAILED,
         "wakeupResponceCode(30) != kResponceCode in DKUSB_SendWakeUpRequest()."},
    };
    for (const Case& c : cases) {
        // The trace is labelled with the number of answers scripted for the case.
        SCOPED_TRACE(c.answers.size());
        trace.clear();
        const std::size_t before = device.transfers().size();
        for (const std::uint8_t answer : c.answers) {
            device.script({onControl(registerRead(85, 1)).reply({answer})});
        }
        EXPECT_EQ(link.DKUSB_SendWakeUpRequest(), c.result);
        // Exactly one register read per answer: a new request is made only after 0x49.
        EXPECT_EQ(device.transfers().size() - before, c.answers.size());
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace));
        }
    }
    device.script({onControl(registerRead(85, 1)).stall()});
    // A stalled answer read is a communication error.
    EXPECT_EQ(link.DKUSB_SendWakeUpRequest(), dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains("ScanMngrReadRegistor() error in DKUSB_SendWakeUpRequest()."));
}

// 0x49 asks again at once while no more than 5,000 ms have passed since the first request:
// exactly 5,000 ms still asks again, 5,001 ms gives up. The clock is frozen and moved by hand.
TEST_F(UsbLinkTest, WakeUpPendingWindowIsFiveSecondsInclusive) {
    // The second answer comes at 2,500 ms and the third at 2,500 + last ms, so the last 0x49 lands
    // at 5,000 or 5,001 ms.
    for (const std::uint64_t last : {2500u, 2501u}) {
        SCOPED_TRACE(last);
        trace.clear();
        dk::clock::setSpeed(0);
        const std::size_t before = device.transfers(test::Kind::Control).size();
        device.script({
            onControl(registerRead(85, 1)).reply({0x49}),
            onControl(registerRead(85, 1)).reply({0x49}).after(2500),
            onControl(registerRead(85, 1)).reply({0x49}).after(static_cast<std::uint32_t>(last)),
        });
        // Only the 5,000 ms case asks again, and that fourth request is answered 0x43.
        if (last == 2500) device.script({onControl(registerRead(85, 1)).reply({0x43})});
        // The clock moves only when this thread moves it. Each step waits until the next delayed
        // read has been asked for, then moves the clock to release its answer.
        std::thread mover([&] {
            // An ASSERT here returns only from the lambda, and the join below still runs.
            ASSERT_TRUE(device.waitForTransfers(test::Kind::Control, before + 2));
            dk::clock::advance(2500);
            ASSERT_TRUE(device.waitForTransfers(test::Kind::Control, before + 3));
            dk::clock::advance(last);
        });
        const std::uint32_t result = link.DKUSB_SendWakeUpRequest();
        mover.join();
        if (last == 2500) {
            EXPECT_EQ(result, dkOK);
        } else {
            EXPECT_EQ(result, dkLLERROR_WAKEUP_FAILED);
            EXPECT_TRUE(trace.contains("TimeOut for wakeup in DKUSB_SendWakeUpRequest()."));
        }
    }
}

TEST_F(UsbLinkTest, IdentificationAndNegotiationReadTheirPayloadBehindSixtyFourBytes) {
    // The payload is 24 bytes, so the read asks for 64 + 24 = 88. Its first word is the version,
    // the second is not checked, and the last four are the negotiation values.
    const Bytes idPayload = le32({0x00020001, 0xDEAD, 11, 22, 33, 44});
    device.script({
        onControl(registerRead(1, 88)).reply(concat({Bytes(64, 0xCC), idPayload})),
        onControl(registerRead(4, 80)).reply(concat({Bytes(64, 0xCC), le32({5, 6, 7, 8})})),
    });
    DeviceIDData id;
    ASSERT_EQ(link.DKUSB_SendGetDeviceIDDataRequest(&id), dkOK);
    EXPECT_EQ(id.remoteApiVersion, 0x00020001u);
    EXPECT_EQ(id.negotiation.values[0], 11u);
    EXPECT_EQ(id.negotiation.values[3], 44u);
    NegotiationData negotiation;
    ASSERT_EQ(link.DKUSB_SendGetNegotiationDataRequest(&negotiation), dkOK);
    EXPECT_EQ(negotiation.values[0], 5u);
    EXPECT_EQ(negotiation.values[3], 8u);

    device.script({onControl(registerRead(1, 88)).stall()});
    DeviceIDData untouched;
    untouched.remoteApiVersion = 0x1234;
    EXPECT_EQ(link.DKUSB_SendGetDeviceIDDataRequest(&untouched), dkLLERROR_COMMUNICATION);
    // A failed identification leaves the caller's record untouched.
    EXPECT_EQ(untouched.remoteApiVersion, 0x1234u);
    EXPECT_TRUE(
        trace.contains("ScanMngrReadRegistor() error in DKUSB_SendGetDeviceIDDataRequest()."));

    // The first allocation of the get-negotiation request, its reply buffer, fails.
    hooks::failNth(hooks::Resource::Allocation, 1);
    EXPECT_EQ(link.DKUSB_SendGetNegotiationDataRequest(&negotiation), dkLLERROR_MEMORY);
    EXPECT_TRUE(trace.contains("Mem Alloc err (pReceivedUSBMessage == NULL) in "
                               "DKUSB_SendGetNegotiationDataRequest()."));
}

TEST_F(UsbLinkTest, SetNegotiationSendsTheValuesAndJudgesTheStatusFrame) {
    link.m_negotiationData = NegotiationData{{1, 2, 3, 4}};
    // The frame has category 0 and carries m_negotiationData. It is written as 80 bytes to
    // register 17, and the status is read as 64 + 4 = 68 bytes.
    const Bytes frame = usbFrame(0x0000, 0, le32({1, 2, 3, 4}));
    device.script({
        onControl(registerWrite(17, 80)).data(frame).accept(),
        onBulkIn(68).send(usbFrame(0x0302, 0, le32({0}))),
        onControl(registerWrite(17, 80)).accept(),
        onBulkIn(68).send(usbFrame(0x0302, 0, le32({1}))),
        onControl(registerWrite(17, 80)).accept(),
        onBulkIn(68).send(usbFrame(0x0301, 0, le32({0}))),
    });
    EXPECT_EQ(link._Negotiation(), dkOK);
    EXPECT_TRUE(
        trace.contains(" == Negotiation is complete in DKUSB_SendSetNegotiationDataRequest(). == "));
    // A status word of 1 becomes dkLLERROR_TRANSFER_FAILED.
    EXPECT_EQ(link._Negotiation(), dkLLERROR_TRANSFER_FAILED);
    EXPECT_TRUE(trace.contains(
        "DKUSB_SendSetNegotiationDataRequest has an error code(20000c4) in _Negotiation()."));
    // A status frame of the wrong category is a communication error instead.
    EXPECT_EQ(link._Negotiation(), dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains(
        "DKUSB_GetData has errors(33554434) in DKUSB_SendSetNegotiationDataRequest()."));
}

TEST_F(UsbLinkTest, ShutdownAndResetBulkOutPassTheCameraStatusThrough) {
    // Shutdown reads register 102 and reset bulk-out reads register 6, each 68 bytes. The word
    // behind the 64-byte header is returned as the result.
    device.script({
        onControl(registerRead(102, 68)).reply(concat({Bytes(64, 0), le32({0})})),
        onControl(registerRead(102, 68)).reply(concat({Bytes(64, 0), le32({0x102})})),
        onControl(registerRead(6, 68)).reply(concat({Bytes(64, 0), le32({0})})),
        onControl(registerRead(6, 68)).reply(concat({Bytes(64, 0), le32({7})})),
    });
    EXPECT_EQ(link.DKUSB_SendShutDownRequest(), dkOK);
    EXPECT_EQ(link.DKUSB_SendShutDownRequest(), 0x102u);
    EXPECT_TRUE(trace.contains("returnError(102) in DKUSB_SendShutDownRequest()."));
    EXPECT_EQ(link.DKUSB_SendResetBulkOut(), dkOK);
    EXPECT_EQ(link.DKUSB_SendResetBulkOut(), 7u);
    EXPECT_TRUE(trace.contains("returnError(7) in DKUSB_SendResetBulkOut()."));
}

TEST_F(UsbLinkTest, ResetBulkInWritesAnEmptyFrameAndPausesAfterwards) {
    dk::clock::setSpeed(0);
    // The reset writes 64 zero bytes, a header with no payload, to register 5.
    device.script({onControl(registerWrite(5, 64)).data(Bytes(64, 0)).accept()});
    const std::uint64_t start = dk::clock::now();
    EXPECT_EQ(link.DKUSB_SendResetBulkIn(), dkOK);
    // With the clock frozen, the 100 ms measured here can only be the routine's own pause on the
    // test clock.
    EXPECT_GE(dk::clock::now() - start, 100u);
    // An empty frame is built with no message, and the builder traces that.
    EXPECT_TRUE(trace.contains(" (pSendMessage == NULL) in _CreateDKUSBMessage()."));
}

}  // namespace
}  // namespace dk
