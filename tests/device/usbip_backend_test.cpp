// The "usbip:" backend: what it adds to the device interface's contract (which the session tests
// of sim_backend_test.cpp check over both backends): paths, opening, unlink races, a dropped
// connection, and stand-in servers that misbehave.
#include "device/usbip_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "sim/control.h"
#include "sim/usbip/server.h"
#include "support/completion_probe.h"
#include "support/usbip_peer.h"

namespace dk::device {
namespace {

using Probe = test::CompletionProbe<Status>;
using test::eventually;
using test::usbip::Bytes;
using test::usbip::getBig;
using test::usbip::Peer;

// The same name ties the simulated camera's control handle to the export, so the server serves
// exactly the camera these tests unplug, reset and raise interrupts on.
constexpr const char* kCamera = "usbip-device-tests";
// A one-byte vendor IN control request (0xC0 is device-to-host, vendor, device in the USB setup
// layout), used where any request that needs a live connection will do.
constexpr SetupPacket kWakeUp{0xC0, 0x0C, 85, 0, 1};

TEST(UsbipPath, NamesAHostAPortAndABusId) {
    struct Case {
        const char* rest;
        std::optional<UsbipAddress> address;
    };
    // Accepted paths have a bracketed IPv6 or plain host, a decimal port from 1 to 65535 and a
    // non-empty bus id; a missing port, a missing or spaced bus id, a bare IPv6 address and a
    // 34-character bus id are all refused.
    const Case cases[] = {
        {"127.0.0.1:3240/1-1", UsbipAddress{"127.0.0.1", 3240, "1-1"}},
        {"[::1]:3240/1-1", UsbipAddress{"::1", 3240, "1-1"}},
        {"camhost:1/2-1.4", UsbipAddress{"camhost", 1, "2-1.4"}},
        {"127.0.0.1/1-1", std::nullopt},
        {"127.0.0.1:3240", std::nullopt},
        {"127.0.0.1:3240/", std::nullopt},
        {":3240/1-1", std::nullopt},
        {"::1:3240/1-1", std::nullopt},
        {"[::1]3240/1-1", std::nullopt},
        {"127.0.0.1:0/1-1", std::nullopt},
        {"127.0.0.1:65536/1-1", std::nullopt},
        {"127.0.0.1:32a0/1-1", std::nullopt},
        {"127.0.0.1:3240/1 1", std::nullopt},
        {"127.0.0.1:3240/0123456789012345678901234567890123", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        const auto parsed = parseUsbipPath(c.rest);
        // Asserting presence first keeps the field comparisons below from dereferencing an empty
        // optional.
        ASSERT_EQ(parsed.has_value(), c.address.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, c.address->host);
        EXPECT_EQ(parsed->port, c.address->port);
        EXPECT_EQ(parsed->busid, c.address->busid);
    }
}

class UsbipBackend : public ::testing::Test {
protected:
    // The bare device: these tests are about sessions, not about what the camera means.
    void SetUp() override {
        // Clears state a previous test may have left in the shared simulated camera before its
        // protocol is installed.
        camera.reset();
        camera.setProtocol(std::make_unique<sim::Protocol>());
        // The first export gets bus id "1-1", which path_ below hardcodes.
        ASSERT_EQ(server.exportCamera(kCamera), "1-1");
        std::string error;
        // Port 0 lets the system pick a free port; address() reports the one chosen.
        ASSERT_TRUE(server.start({"127.0.0.1", 0}, error)) << error;
        path_ = "usbip:127.0.0.1:" + std::to_string(server.address().port) + "/1-1";
    }
    void TearDown() override {
        // The server stops before the camera is reset, so no session is still using it; the clock
        // reset undoes any setSpeed a test made.
        server.stop();
        camera.reset();
        dk::clock::reset();
    }

    std::unique_ptr<UsbDevice> openCamera() const { return open(path_); }

    sim::CameraControl camera{kCamera};
    sim::usbip::Server server;

private:
    std::string path_;
};

TEST_F(UsbipBackend, OpensOnlyACameraThatIsThere) {
    const std::string port = std::to_string(server.address().port);
    EXPECT_EQ(open("usbip:127.0.0.1:" + port + "/1-9"), nullptr) << "no such bus id";
    camera.unplug();
    EXPECT_EQ(openCamera(), nullptr) << "unplugged";
    camera.replug();
    EXPECT_NE(openCamera(), nullptr);
    // The listener lives only in this scope, so its port is known but no longer listened on when
    // the open below tries it.
    std::uint16_t unserved = 0;
    {
        const test::usbip::Listener gone;
        unserved = gone.port();
    }
    EXPECT_EQ(open("usbip:127.0.0.1:" + std::to_string(unserved) + "/1-1"), nullptr)
        << "nothing listens";
}

// The camera completes a read while the host cancels it: whichever wins, the transfer completes
// once, and the late answers of the other (RET_SUBMIT of an unlinked URB, RET_UNLINK) keep the
// connection healthy.
TEST_F(UsbipBackend, CancelRacingACompletionCompletesOnce) {
    const auto device = openCamera();
    ASSERT_NE(device, nullptr);
    int completed = 0;
    // Even rounds sleep 200 microseconds before cancelling, giving the interrupt a head start, so
    // over 100 rounds both the cancel-first and the completion-first orders occur.
    for (int round = 0; round < 100; ++round) {
        std::array<std::uint8_t, 8> buffer{};
        Probe probe;
        const TransferId id = device->submit(Pipe::InterruptIn, buffer, probe.callback());
        auto raiser = std::async(std::launch::async, [&] { camera.raiseInterrupt({1}); });
        if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        device->cancel(id);
        // Joining the raiser first means the camera's answer has been produced before the probe's
        // single completion is checked.
        raiser.get();
        ASSERT_TRUE(probe.wait());
        EXPECT_EQ(probe.calls(), 1);
        const Status status = probe.status();
        EXPECT_TRUE(status == Status::Completed || status == Status::Cancelled)
            << statusName(status);
        // The count of reads that won is only reported in the message below; either outcome
        // passes.
        completed += status == Status::Completed ? 1 : 0;
    }
    std::array<std::uint8_t, 64> descriptor{};
    // A standard 18-byte GET_DESCRIPTOR(device) succeeding after all the rounds shows no late
    // RET_SUBMIT or RET_UNLINK left the stream out of step.
    EXPECT_EQ(device->control({0x80, 6, 0x0100, 0, 18}, descriptor, 3000).status, Status::Completed)
        << "the connection survived the races (" << completed << " reads won)";
}

TEST_F(UsbipBackend, ADroppedConnectionFailsEverythingWithNoDevice) {
    const auto device = openCamera();
    ASSERT_NE(device, nullptr);
    std::array<std::uint8_t, 8> buffer{};
    Probe pending;
    device->submit(Pipe::BulkIn, buffer, pending.callback());
    // Waits until the read is really pending in the camera, so stopping the server cuts an
    // in-flight transfer rather than one never sent.
    ASSERT_TRUE(eventually([&] { return camera.pendingTransfers(sim::Endpoint::BulkIn) == 1; }));

    server.stop();
    ASSERT_TRUE(pending.wait());
    EXPECT_EQ(pending.status(), Status::NoDevice);
    EXPECT_EQ(device->control(kWakeUp, buffer, 3000).status, Status::NoDevice);
    Probe later;
    device->submit(Pipe::BulkOut, buffer, later.callback());
    // A submit on a dead session calls its callback before returning, so no wait is needed.
    EXPECT_EQ(later.calls(), 1) << "fails at once";
    EXPECT_EQ(later.status(), Status::NoDevice);
}

// ----- stand-in servers -----

// One connection of a stand-in server: answers the import of "1-1" and the two configuration
// requests of an open, then runs the test's script, then keeps the connection until destroyed.
class StandIn {
public:
    using Script = std::function<void(const Peer&)>;

    // The thread accepts one connection; with answerImport false it skips the import and open
    // replies, leaving the client waiting on a silent server.
    explicit StandIn(Script script, bool answerImport = true) {
        thread_ = std::thread([this, script = std::move(script), answerImport] {
            peer_ = listener_.accept();
            if (answerImport && open()) script(peer_);
            // Blocks until the destructor releases it, so the connection stays open for as long as
            // the object lives.
            done_.wait();
        });
    }
    ~StandIn() {
        // The value must be set before the join, since the thread is parked in done_.wait() and
        // would never return otherwise.
        release_.set_value();
        thread_.join();
    }

    std::string path() const {
        return "usbip:127.0.0.1:" + std::to_string(listener_.port()) + "/1-1";
    }

    // The header of the next command, with its data when it is an OUT submit.
    static std::optional<Bytes> command(const Peer& peer) {
        auto header = peer.receive(48);
        if (!header) return std::nullopt;
        // Command 1 (CMD_SUBMIT) with direction 0 at offset 12 is an OUT submit, whose transfer
        // length at offset 24 gives the data bytes that follow the header and must also be
        // consumed.
        if (getBig(*header, 0) == 1 && getBig(*header, 12) == 0) {
            const auto data = peer.receive(getBig(*header, 24));
            if (!data) return std::nullopt;
        }
        return header;
    }

private:
    bool open() {
        // The client's import request is 40 bytes: an 8-byte header and the 32-byte bus id field.
        if (!peer_.receive(40)) return false;
        Bytes reply;
        // Version 0x0111 with OP_REP_IMPORT (code 3), then a zero status word.
        test::usbip::putBig(reply, 0x01110003);
        test::usbip::putBig(reply, 0);
        // The 312-byte device record keeps the bus id at 0x100, and busnum and devnum in the low
        // bytes of big-endian words, giving devid 0x00010002.
        Bytes record(312, 0);
        record[0x100] = '1';
        record[0x101] = '-';
        record[0x102] = '1';
        record[0x123] = 1;  // busnum
        record[0x127] = 2;  // devnum
        record[0x12B] = 3;  // high speed
        record[0x135] = 1;  // configured
        reply.insert(reply.end(), record.begin(), record.end());
        if (!peer_.send(reply)) return false;
        // Another camera's layout: bulk-IN 2, bulk-OUT 1, interrupt-IN 5 (every 2^(5-1)
        // microframes).
        // clang-format off
        const Bytes configuration = {9, 2, 39, 0, 1, 1, 0, 0x80, 50,
                                     9, 4, 0, 0, 3, 0xFF, 0, 0, 0,
                                     7, 5, 0x82, 2, 0, 2, 0,
                                     7, 5, 0x01, 2, 0, 2, 0,
                                     7, 5, 0x85, 3, 8, 0, 5};
        // clang-format on
        for (int request = 0; request < 2; ++request) {
            const auto header = command(peer_);
            if (!header) return false;
            // wLength is the last two setup bytes, little-endian, at 0x2E-0x2F of the header; a
            // request for 9 gets the 9-byte configuration header, one for 255 gets all 39 bytes.
            const std::size_t length =
                std::min<std::size_t>(configuration.size(), (*header)[0x2E] | (*header)[0x2F] << 8);
            const Bytes part(configuration.begin(),
                             configuration.begin() + static_cast<std::ptrdiff_t>(length));
            // The answer echoes the request's seqnum from offset 4.
            if (!peer_.send(test::usbip::retSubmit(getBig(*header, 4), 0,
                                                   static_cast<std::uint32_t>(length), part))) {
                return false;
            }
        }
        return true;
    }

    test::usbip::Listener listener_;
    Peer peer_;
    std::promise<void> release_;
    // Shared so the worker thread can wait on the future while the destructor fulfils release_.
    std::shared_future<void> done_ = release_.get_future().share();
    std::thread thread_;
};

TEST(UsbipStandIn, MalformedAnswersDropTheConnectionAndAllocateNothing) {
    struct Case {
        const char* name;
        Bytes answer;  // to the read, a 64-byte interrupt-IN URB whose seqnum is 3
        bool thenClose = false;
    };
    using test::usbip::retSubmit;
    // Byte 3 is the low byte of the big-endian command word, so 9 turns the answer into a command
    // code USB/IP does not define.
    Bytes unknown = retSubmit(3, 0, 0);
    unknown[3] = 9;
    // Each answer but the last two leaves the connection open: a client that took it would
    // leave the read pending (or complete it wrongly), and the case would fail.
    const Case cases[] = {
        {"unknown answer", unknown},
        {"an answer for no URB", retSubmit(10, 0, 0)},
        {"more than the transfer asked", retSubmit(3, 0, 65, Bytes(65, 1))},
        {"a length above the cap, nothing behind it", retSubmit(3, 0, 0x7FFFFFFF)},
        {"a negative length", retSubmit(3, 0, 0xFFFFFFFF)},
        {"an unlink answer for no unlink", test::usbip::retUnlink(3, 0)},
        {"the device reported gone", retSubmit(3, -108, 0)},
        {"data cut short by a close", retSubmit(3, 0, 10, Bytes(3, 1)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn server([&](const Peer& peer) {
            const auto submit = StandIn::command(peer);
            ASSERT_TRUE(submit);
            // The open's two configuration reads took seqnums 1 and 2, so the read is 3.
            ASSERT_EQ(getBig(*submit, 4), 3u) << "after the open's two requests";
            EXPECT_EQ(getBig(*submit, 16), 5u) << "the endpoint the configuration names";
            // Interrupt bInterval 5 at high speed means 2^(5-1) = 16 microframes.
            EXPECT_EQ(getBig(*submit, 36), 16u) << "its interval in microframes";
            peer.send(c.answer);
            // Closing the write side after 3 of the promised 10 bytes makes the client hit
            // end-of-stream mid-payload; every other case leaves the socket open.
            if (c.thenClose) ::shutdown(peer.fd(), SHUT_WR);
        });
        const auto device = open(server.path());
        ASSERT_NE(device, nullptr);
        std::array<std::uint8_t, 64> buffer{};
        Probe read;
        device->submit(Pipe::InterruptIn, buffer, read.callback());
        ASSERT_TRUE(read.wait());
        // Each answer must make the client fail the read with NoDevice on its own, without the
        // server closing.
        EXPECT_EQ(read.status(), Status::NoDevice);
        EXPECT_EQ(read.calls(), 1);
        Probe later;
        device->submit(Pipe::InterruptIn, buffer, later.callback());
        EXPECT_EQ(later.calls(), 1) << "fails at once";
        EXPECT_EQ(later.status(), Status::NoDevice) << "the session stays dead";
    }
}

// A server that stops answering cannot hold a caller beyond its own bound.
TEST(UsbipStandIn, ASilentServerIsBoundedByTheCallers) {
    {
        // Accepts, then says nothing: the open gives up after its bound.
        dk::clock::setSpeed(1000);
        StandIn mute([](const Peer&) {}, false);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(open(mute.path()), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        dk::clock::reset();
    }

    std::promise<Bytes> unlinked;
    StandIn silent([&](const Peer& peer) {
        // Reads the control transfer and the unlink after its time-out, and answers nothing.
        const auto submit = StandIn::command(peer);
        const auto unlink = StandIn::command(peer);
        if (submit && unlink) {
            Bytes both = *submit;
            both.insert(both.end(), unlink->begin(), unlink->end());
            // The control transfer is IN, so command() read only its 48-byte header, and the
            // unlink header starts at offset 48.
            unlinked.set_value(both);
        }
    });
    auto device = open(silent.path());
    ASSERT_NE(device, nullptr);
    // Speeds the clock so the 3000 time-out of the control below expires quickly in real time.
    dk::clock::setSpeed(100);
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(device->control(kWakeUp, buffer, 3000).status, Status::TimedOut);
    auto sent = unlinked.get_future();
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Bytes both = sent.get();
    EXPECT_EQ(getBig(both, 48), 2u) << "CMD_UNLINK";
    // The unlink's victim seqnum sits at offset 20 of its header and must equal the submit's
    // seqnum at offset 4.
    EXPECT_EQ(getBig(both, 48 + 20), getBig(both, 4)) << "of the control transfer";

    Probe read;
    const TransferId id = device->submit(Pipe::BulkIn, buffer, read.callback());
    // Cancelling with a silent server still completes the read at once with Cancelled.
    device->cancel(id);
    EXPECT_EQ(read.calls(), 1);
    EXPECT_EQ(read.status(), Status::Cancelled);
    Probe pending;
    device->submit(Pipe::BulkIn, buffer, pending.callback());
    const auto start = std::chrono::steady_clock::now();
    // Destroying the device with a read still pending must return within 5 seconds and complete
    // that read as Cancelled.
    device.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(pending.status(), Status::Cancelled) << "closing does not wait for the server";
    dk::clock::reset();
}

}  // namespace
}  // namespace dk::device
