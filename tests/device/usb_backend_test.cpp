// The usb: backend over a model of libusb and the kernel (fake_libusb.h): its paths, opening and
// the errors a person reads, one handle and claim per device shared by the sessions, reads in
// whole packets and what becomes of their surplus, cancellation, unplugging, and the lifetimes of
// the event thread, the device and the transfers when closes time out or race.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "device/usb_backend.h"
#include "fake_libusb.h"
#include "support/completion_probe.h"

namespace dk::device {
namespace {

using test::Bytes;
using test::FakeLibusb;
using Probe = test::CompletionProbe<Status>;
using Answer = FakeLibusb::ControlAnswer;

// Endpoint addresses the tests give the fake to feed or inspect traffic; bit 7 set marks an IN
// endpoint, so 0x81 and 0x83 carry data to the host and 0x02 carries data from it.
constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kBulkOut = 0x02;
constexpr std::uint8_t kInterruptIn = 0x83;
// Passed as the first field of the backend's Options; the timed-out close test relies on the close
// returning once this bound has run out on dk::clock, even though the fake still holds the
// cancelled transfers.
constexpr std::uint32_t kCancelBoundMs = 2000;
// A vendor IN request (0xC0: device to host, vendor type, device recipient) for one byte; the
// fake's default device stalls it, so a Stalled result shows the request reached a live device.
constexpr SetupPacket kRegisterRead{0xC0, 0x0C, 85, 0, 1};

// Values step up by one from `seed` and wrap as bytes, so the slice of pattern(1300, 0) starting
// at offset 1024 equals pattern(276, 1024 % 256).
Bytes pattern(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

// Each test gets a fresh fake and a backend built on it; TearDown destroys the backend and then
// checks that every context, handle, claim and transfer it made is gone.
class UsbBackendTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Reset before the counts: destroying the backend is what should bring every count back to
        // zero.
        backend_.reset();
        EXPECT_EQ(fake.contexts(), 0) << "a libusb context (and its event thread) was left";
        EXPECT_EQ(fake.handles(), 0) << "a device handle was left open";
        EXPECT_EQ(fake.claims(), 0) << "an interface was left claimed";
        EXPECT_EQ(fake.transfers(), 0) << "a transfer was left allocated";
        dk::clock::reset();
    }

    std::unique_ptr<UsbDevice> open(std::string_view path) { return backend_->open(path); }

    // Returns a copy taken under the lock the report callback also takes, so a test can read while
    // a report arrives from another thread.
    std::vector<std::string> reports() {
        std::lock_guard lock(reportMutex_);
        return reports_;
    }

    // One read of `length` bytes that the device answers from what it has queued.
    struct Read {
        Status status;
        Bytes data;
    };
    // EXPECT rather than ASSERT, so a read that never completes is recorded and the caller still
    // gets a result; exactly one completion is required for each read.
    static Read read(UsbDevice& session, Pipe pipe, std::size_t length) {
        Bytes buffer(length);
        Probe probe;
        session.submit(pipe, buffer, probe.callback());
        EXPECT_TRUE(probe.wait());
        EXPECT_EQ(probe.calls(), 1);
        // Trimmed to the bytes the completion reports, so callers compare only what arrived and
        // not the zero-filled rest.
        buffer.resize(probe.transferred());
        return {probe.status(), buffer};
    }

    // Declared before `backend_`, so the fake is constructed first and destroyed last and outlives
    // the backend that uses it.
    FakeLibusb fake;

private:
    std::mutex reportMutex_;
    std::vector<std::string> reports_;
    // Declared after the mutex and vector its callback uses, so those exist for the backend's
    // whole life; the callback appends every message a failed open reports.
    std::unique_ptr<UsbBackend> backend_ = std::make_unique<UsbBackend>(
        fake, UsbBackend::Options{kCancelBoundMs, [this](const std::string& message) {
                                      std::lock_guard lock(reportMutex_);
                                      reports_.push_back(message);
                                  }});
};

// Accepts VID:PID in one to four hex digits of either case with an optional 1-based index after
// '#', or bus-ports with a bus from 1 to 255 and one to seven non-zero ports; anything else, stray
// spaces included, gives nullopt.
TEST(UsbPath, ParsesTheThreeFormsAndRefusesTheRest) {
    const struct {
        const char* text;
        std::optional<UsbPath> expected;
    } cases[] = {
        {"1209:0001", UsbIdPath{0x1209, 0x0001, 1}},
        {"04B0:a", UsbIdPath{0x04B0, 0x000A, 1}},
        {"1209:0001#3", UsbIdPath{0x1209, 0x0001, 3}},
        {"1-1.2", UsbPortPath{1, {1, 2}}},
        {"255-7.1.2.3.4.5.6", UsbPortPath{255, {7, 1, 2, 3, 4, 5, 6}}},
        {"", std::nullopt},
        {"1209", std::nullopt},
        {"12345:0001", std::nullopt},
        {"g209:0001", std::nullopt},
        {"1209:0001:2", std::nullopt},
        {"1209:-001", std::nullopt},
        {"1209:0001#0", std::nullopt},
        {"1209:0001#", std::nullopt},
        {"1209:0001#1x", std::nullopt},
        {"1-", std::nullopt},
        {"-1", std::nullopt},
        {"0-1", std::nullopt},
        {"256-1", std::nullopt},
        {"1-0", std::nullopt},
        {"1-1..2", std::nullopt},
        {"1-1.", std::nullopt},
        {" 1-1", std::nullopt},
        {"1-1.2.3.4.5.6.7.8", std::nullopt},
    };
    // Streams the input so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(parseUsbPath(c.text), c.expected) << c.text;
}

// Plug order differs from port order: `second` is plugged first but sits on bus 2, so "1209:0001"
// without an index picks the bus 1 device and "#2" picks the bus 2 one.
TEST_F(UsbBackendTest, PathsChooseByIdsInPortOrderOrByPort) {
    auto& second = fake.plug({.bus = 2, .ports = {1}, .address = 5});
    auto& first = fake.plug({.bus = 1, .ports = {3}, .address = 4});
    auto& other = fake.plug({.product = 0x0002, .bus = 1, .ports = {1, 4}, .address = 6});
    const struct {
        const char* path;
        FakeLibusb::Device* device;
    } cases[] = {{"1209:0001", &first},
                 {"1209:0001#2", &second},
                 {"1209:0002", &other},
                 {"1-1.4", &other},
                 {"2-1", &second}};
    for (const auto& c : cases) {
        // The opened device is identified by the setups the fake logged: exactly one new entry
        // must land on the expected device after one control request.
        const std::size_t before = fake.setups(*c.device).size();
        const auto session = open(c.path);
        ASSERT_NE(session, nullptr) << c.path;
        std::array<std::uint8_t, 1> data{};
        session->control(kRegisterRead, data, 1000);
        EXPECT_EQ(fake.setups(*c.device).size(), before + 1) << c.path;
    }
    // A successful open reports nothing.
    EXPECT_TRUE(reports().empty());
}

// Each case starts the one plugged device from the plain model, applies its change, and expects a
// failed open, exactly one new report containing each listed fragment, and no context, handle or
// claim left behind.
TEST_F(UsbBackendTest, FailedOpensTellAPersonWhyAndLeaveNothingBehind) {
    const struct {
        const char* name;
        std::function<void(FakeLibusb::DeviceModel&)> device;
        const char* path;
        std::vector<const char*> told;
    } cases[] = {
        {"not a path", {}, "camera", {"usb:camera: not a USB device path", "usb:VID:PID"}},
        {"no device with the ids", {}, "1209:0002", {"no such device", "1209:0002"}},
        {"fewer devices than the index", {}, "1209:0001#2", {"no such device", "1 USB device"}},
        {"nothing on the port", {}, "1-2", {"no such device", "port 1-2"}},
        {"no permission",
         [](auto& model) { model.openError = LIBUSB_ERROR_ACCESS; },
         "1209:0001",
         {"permission denied", "/dev/bus/usb/001/002", "60-dklink.rules"}},
        {"claimed by another program",
         [](auto& model) { model.claimError = LIBUSB_ERROR_BUSY; },
         "1-1",
         {"busy", "another program", "/dev/bus/usb/001/002"}},
        {"not a camera",
         [](auto& model) { model.interfaces = {{{0x81, LIBUSB_TRANSFER_TYPE_BULK, 512}}}; },
         "1209:0001",
         {"not a camera"}},
    };
    // The only device, with the default model; the messages expect it at /dev/bus/usb/001/002, and
    // paths naming another id, a second index or port 1-2 find nothing.
    auto& device = fake.plug({});
    std::size_t told = 0;
    for (const auto& c : cases) {
        // Assigning the plain model first keeps an earlier case's injected error from carrying
        // into this one.
        const FakeLibusb::DeviceModel plain;
        fake.change(device, [&](FakeLibusb::DeviceModel& model) {
            model = plain;
            if (c.device) c.device(model);
        });
        EXPECT_EQ(open(c.path), nullptr) << c.name;
        const auto messages = reports();
        // Pre-increment: every failed open adds exactly one report, so the count grows by one per
        // case.
        ASSERT_EQ(messages.size(), ++told) << c.name;
        for (const char* part : c.told) {
            EXPECT_NE(messages.back().find(part), std::string::npos)
                << c.name << ": \"" << messages.back() << "\" lacks \"" << part << "\"";
        }
        EXPECT_EQ(fake.contexts(), 0) << c.name;
        EXPECT_EQ(fake.handles(), 0) << c.name;
        EXPECT_EQ(fake.claims(), 0) << c.name;
    }
    // Once the cause is gone, the next try opens.
    fake.change(device, [](FakeLibusb::DeviceModel& model) { model = {}; });
    // With the model cleared the same device opens, so a failure leaves no state that blocks a
    // later open.
    EXPECT_NE(open("1209:0001"), nullptr);
}

// The open detaches the kernel driver so the interface can be claimed, and closing the last
// session must reattach it.
TEST_F(UsbBackendTest, AKernelDriverIsDetachedForTheClaimAndGivenBackAtClose) {
    auto& device = fake.plug({.kernelDriver = true});
    auto session = open("1209:0001");
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(fake.kernelDriverAttached(device));
    EXPECT_EQ(fake.claims(), 1);
    session.reset();
    EXPECT_TRUE(fake.kernelDriverAttached(device));
}

// An id path and a port path to one device yield sessions that share a single handle, claim and
// context.
TEST_F(UsbBackendTest, SessionsShareOneHandleAndClaimUntilTheLastCloses) {
    fake.plug({});
    auto first = open("1209:0001");
    auto second = open("1-1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(fake.handles(), 1);
    EXPECT_EQ(fake.claims(), 1);
    EXPECT_EQ(fake.contexts(), 1);

    first.reset();
    EXPECT_EQ(fake.handles(), 1) << "the second session still holds the device";
    std::array<std::uint8_t, 1> data{};
    // The second session still reaches the device after the first closed; the stall comes from the
    // device itself.
    EXPECT_EQ(second->control(kRegisterRead, data, 1000).status, Status::Stalled);
    second.reset();
    EXPECT_EQ(fake.handles(), 0);
    // The event thread ends with the last device and starts again with the next.
    EXPECT_EQ(fake.contexts(), 0) << "the event thread ends with the last device";

    EXPECT_NE(open("1209:0001"), nullptr) << "and starts again with the next";
}

// The handler dispatches on wValue: 1 answers four bytes, 2 records the OUT data, 3 stalls, and
// any other value is never answered.
TEST_F(UsbBackendTest, ControlTransfersCarryTheSetupAndTheirDataWithinTheirBound) {
    auto& device = fake.plug({});
    Bytes written;
    fake.setControlHandler(device, [&](const SetupPacket& setup, const Bytes& out) -> Answer {
        switch (setup.wValue) {
            case 1: return {Answer::Kind::Data, {0x43, 0x44, 0x45, 0x46}};
            case 2: written = out; return {};
            case 3: return {Answer::Kind::Stall, {}};
            default: return {Answer::Kind::Never, {}};
        }
    });
    const auto session = open("1209:0001");
    ASSERT_NE(session, nullptr);
    const struct {
        const char* name;
        SetupPacket setup;
        std::size_t buffer;
        ControlResult result;
        Bytes data;
    } cases[] = {
        {"read", {0xC0, 0x04, 1, 0, 4}, 4, {Status::Completed, 4}, {0x43, 0x44, 0x45, 0x46}},
        {"read cut to wLength", {0xC0, 0x04, 1, 0, 2}, 4, {Status::Completed, 2}, {0x43, 0x44}},
        {"read cut to the buffer", {0xC0, 0x04, 1, 0, 4}, 3, {Status::Completed, 3},
         {0x43, 0x44, 0x45}},
        {"write", {0x40, 0x04, 2, 7, 3}, 3, {Status::Completed, 3}, {}},
        {"stall", {0xC0, 0x0C, 3, 0, 1}, 1, {Status::Stalled, 0}, {}},
        {"no answer", {0xC0, 0x0C, 4, 0, 1}, 1, {Status::TimedOut, 0}, {}},
    };
    // The "no answer" case waits out its 3000 ms bound on dk::clock, which runs at the speed set
    // here.
    dk::clock::setSpeed(100);
    for (const auto& c : cases) {
        Bytes buffer = c.setup.isIn() ? Bytes(c.buffer) : Bytes{9, 8, 7};
        const ControlResult result = session->control(c.setup, buffer, 3000);
        EXPECT_EQ(result.status, c.result.status) << c.name;
        EXPECT_EQ(result.transferred, c.result.transferred) << c.name;
        if (c.setup.isIn()) {
            buffer.resize(result.transferred);
            EXPECT_EQ(buffer, c.data) << c.name;
        }
        // The fake must have seen the caller's setup packet unchanged, field for field, for every
        // outcome including stall and timeout.
        const SetupPacket seen = fake.setups(device).back();
        EXPECT_EQ(std::tie(seen.bmRequestType, seen.bRequest, seen.wValue, seen.wIndex,
                           seen.wLength),
                  std::tie(c.setup.bmRequestType, c.setup.bRequest, c.setup.wValue,
                           c.setup.wIndex, c.setup.wLength))
            << c.name;
    }
    EXPECT_EQ(written, (Bytes{9, 8, 7}));
    // Endpoint 0 has nothing pending: the timed-out request did not linger on the device.
    EXPECT_EQ(fake.pending(device, 0), 0u) << "the unanswered request was cancelled";
}

// A stalled write reports no bytes transferred.
TEST_F(UsbBackendTest, WritesSendTheCallersBytesAndReportAStall) {
    auto& device = fake.plug({});
    const auto session = open("1209:0001");
    Bytes frame = pattern(1000, 1);
    Probe sent, stalled;
    session->submit(Pipe::BulkOut, frame, sent.callback());
    ASSERT_TRUE(sent.wait());
    EXPECT_EQ(sent.status(), Status::Completed);
    EXPECT_EQ(sent.transferred(), 1000u);
    // Exactly one transfer reached the OUT endpoint, carrying all 1000 bytes.
    EXPECT_EQ(fake.received(device, kBulkOut), std::vector<Bytes>{frame});

    fake.stallNext(device, kBulkOut);
    session->submit(Pipe::BulkOut, frame, stalled.callback());
    ASSERT_TRUE(stalled.wait());
    EXPECT_EQ(stalled.status(), Status::Stalled);
    EXPECT_EQ(stalled.transferred(), 0u);
}

// The device sends what it has in packets; the host reads in pieces that are not packets.
TEST_F(UsbBackendTest, ReadsAskForWholePacketsAndKeepTheSurplusForTheNextRead) {
    // The 1300-byte reply is queued at once; the device serves it to IN requests in order.
    auto& device = fake.plug({});
    const auto session = open("1209:0001");
    const Bytes reply = pattern(1300, 0);
    fake.sendIn(device, kBulkIn, reply);

    // A 1000-byte read asks for 1024, whole packets; the first 1000 go to the caller and 24 are
    // kept.
    const Read a = read(*session, Pipe::BulkIn, 1000);
    const Read b = read(*session, Pipe::BulkIn, 1000);
    const Read c = read(*session, Pipe::BulkIn, 1000);
    EXPECT_EQ(a.data.size(), 1000u);
    // This read is served from the 24 kept bytes alone, without a new request, as the two entries
    // of inLengths show.
    EXPECT_EQ(b.data.size(), 24u) << "the surplus of the first read, alone";
    EXPECT_EQ(c.data.size(), 276u) << "the rest of the device's transfer";
    Bytes all = a.data;
    all.insert(all.end(), b.data.begin(), b.data.end());
    all.insert(all.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(all, reply);
    // Only the first and third reads reached the device, each asking for 1024, and the third got
    // the 276 bytes left.
    EXPECT_EQ(fake.inLengths(device, kBulkIn), (std::vector<int>{1024, 1024}));

    // An empty read asks for a packet too; interrupt reads keep their surplus the same way.
    fake.sendIn(device, kBulkIn, {});
    EXPECT_EQ(read(*session, Pipe::BulkIn, 0).status, Status::Completed);
    fake.sendIn(device, kInterruptIn, pattern(64, 100));
    // The 10-byte read asks for a 64-byte packet; the next read, though larger, gets only the 54
    // kept bytes, with no new request.
    EXPECT_EQ(read(*session, Pipe::InterruptIn, 10).data, pattern(10, 100));
    EXPECT_EQ(read(*session, Pipe::InterruptIn, 100).data, pattern(54, 110));
    EXPECT_EQ(fake.inLengths(device, kInterruptIn), std::vector<int>{64});
    // Requests in whole packets leave the fake no reason to report an overflow.
    EXPECT_EQ(fake.overflows(), 0);
}

// Kept surplus is dropped when any control transfer runs, when a cancel arrives after the read
// finished, and when a session closes.
TEST_F(UsbBackendTest, TheSurplusIsDroppedAtAControlTransferACancelAndAClose) {
    auto& device = fake.plug({});
    auto session = open("1209:0001");
    const auto other = open("1209:0001");
    const Bytes fresh{7, 7, 7};
    // Leaves 24 bytes of surplus, brought by `session`'s read, whose id it returns.
    const auto leaveSurplus = [&] {
        fake.sendIn(device, kBulkIn, pattern(1300, 0));
        Bytes buffer(1000);
        Probe probe;
        const TransferId id = session->submit(Pipe::BulkIn, buffer, probe.callback());
        EXPECT_TRUE(probe.wait());
        fake.sendIn(device, kBulkIn, fresh);
        return id;
    };
    // After a drop the next read gets the device's remaining 276 bytes instead of the 24 kept
    // ones, then `fresh`.
    const auto skipsToFresh = [&](UsbDevice& reader) {
        // The surplus is gone and the device's next packet arrives: 276 bytes, then `fresh`.
        EXPECT_EQ(read(reader, Pipe::BulkIn, 1000).data, pattern(276, 1024 % 256));
        EXPECT_EQ(read(reader, Pipe::BulkIn, 1000).data, fresh);
    };

    leaveSurplus();
    std::array<std::uint8_t, 1> data{};
    // The surplus is held per device rather than per session: another session's control request
    // discards `session`'s surplus.
    other->control(kRegisterRead, data, 1000);  // any session's, any request
    skipsToFresh(*session);

    const TransferId finished = leaveSurplus();
    session->cancel(finished);  // it had finished: the cancel came too late for the read
    skipsToFresh(*session);

    leaveSurplus();
    // Closing the session that brought the surplus drops it for the other session too.
    session.reset();
    skipsToFresh(*other);
}

// Cancels naming another session's id, an unknown id or an already completed id change nothing.
TEST_F(UsbBackendTest, CancelCompletesOnlyItsSessionsTransferAndOnce) {
    auto& device = fake.plug({});
    const auto first = open("1209:0001");
    const auto second = open("1209:0001");
    std::array<std::uint8_t, 64> a{}, b{};
    Probe written, probeA, probeB;
    first->submit(Pipe::BulkOut, a, written.callback());  // ids are per session: idA is 2
    // Ids count per session from 1, so this second submit gets 2 while `second`'s first gets 1.
    const TransferId idA = first->submit(Pipe::InterruptIn, a, probeA.callback());
    const TransferId idB = second->submit(Pipe::InterruptIn, b, probeB.callback());
    ASSERT_NE(idA, idB);

    // The second session has only id 1, so id 2 matches nothing there and `probeA` must stay
    // pending.
    second->cancel(idA);  // not the second session's
    // An id no transfer has is ignored.
    first->cancel(idA + 100);
    first->cancel(idA);
    // Waited for, since the cancelled completion may arrive from the event thread.
    ASSERT_TRUE(probeA.wait());
    EXPECT_EQ(probeA.status(), Status::Cancelled);
    first->cancel(idA);

    fake.sendIn(device, kInterruptIn, {5, 6});
    ASSERT_TRUE(probeB.wait());
    EXPECT_EQ(probeB.status(), Status::Completed);
    EXPECT_EQ(probeB.transferred(), 2u);
    EXPECT_EQ(probeA.calls(), 1);
}

// Both of the listener's reads, the running one and the one queued behind it, are cancelled and
// completed before the close returns; the other session's read survives.
TEST_F(UsbBackendTest, ClosingASessionCancelsOnlyItsTransfersAndWaitsForThem) {
    auto& device = fake.plug({});
    auto listener = open("1209:0001");
    const auto probeSession = open("1209:0001");
    std::array<std::uint8_t, 64> a{}, b{}, c{};
    Probe closedRead, queuedRead, kept;
    listener->submit(Pipe::BulkIn, a, closedRead.callback());
    listener->submit(Pipe::BulkIn, b, queuedRead.callback());  // waits behind the first
    probeSession->submit(Pipe::InterruptIn, c, kept.callback());

    listener.reset();
    EXPECT_EQ(closedRead.calls(), 1) << "close returns after the completions";
    EXPECT_EQ(queuedRead.calls(), 1);
    EXPECT_EQ(closedRead.status(), Status::Cancelled);
    EXPECT_EQ(queuedRead.status(), Status::Cancelled);
    EXPECT_EQ(kept.calls(), 0);
    fake.sendIn(device, kInterruptIn, {9});
    ASSERT_TRUE(kept.wait());
    EXPECT_EQ(kept.status(), Status::Completed);
}

// After an unplug every pending and later call fails with NoDevice without touching the fake, and
// a replug counts as a new device.
TEST_F(UsbBackendTest, UnplugFailsEveryPendingTransferAndEveryLaterCallAtOnce) {
    auto& device = fake.plug({});
    const auto first = open("1209:0001");
    const auto second = open("1209:0001");
    std::array<std::uint8_t, 64> a{}, b{}, c{};
    Probe bulk, queued, interrupt;
    first->submit(Pipe::BulkIn, a, bulk.callback());
    first->submit(Pipe::BulkIn, b, queued.callback());
    second->submit(Pipe::InterruptIn, c, interrupt.callback());

    fake.unplug(device);
    for (Probe* probe : {&bulk, &queued, &interrupt}) {
        ASSERT_TRUE(probe->wait());
        EXPECT_EQ(probe->status(), Status::NoDevice);
    }
    const int submits = fake.submits();
    Probe later;
    second->submit(Pipe::BulkOut, a, later.callback());
    // The failure is delivered on the calling thread before submit returns.
    EXPECT_EQ(later.calls(), 1) << "completed before submit returned";
    EXPECT_EQ(later.status(), Status::NoDevice);
    EXPECT_EQ(first->control(kRegisterRead, a, 1000).status, Status::NoDevice);
    EXPECT_EQ(fake.submits(), submits) << "nothing more reached the device";
    EXPECT_EQ(open("1209:0001"), nullptr);

    // Plugged in again it is a new device: new sessions work, the old ones stay dead.
    fake.plug({.address = 3});
    const auto again = open("1209:0001");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->control(kRegisterRead, a, 1000).status, Status::Stalled);
    EXPECT_EQ(first->control(kRegisterRead, a, 1000).status, Status::NoDevice);
}

// The kernel keeps a cancelled transfer: the close gives the caller its completion after the
// bound, and the device is let go once the transfer comes back.
TEST_F(UsbBackendTest, ATimedOutCloseReturnsAndTheDeviceGoesWhenTheKernelGivesBack) {
    auto& device = fake.plug({});
    fake.setControlHandler(device, [](const SetupPacket&, const Bytes&) {
        return Answer{Answer::Kind::Never, {}};
    });
    dk::clock::setSpeed(100);
    // The fake keeps cancelled transfers until releaseCancels, as the kernel may.
    fake.holdCancels(true);
    auto session = open("1209:0001");
    std::array<std::uint8_t, 64> buffer{};
    // The timed-out request's transfer is cancelled but held, the first of the two the kernel
    // keeps.
    EXPECT_EQ(session->control(kRegisterRead, buffer, 1000).status, Status::TimedOut);
    Probe probe;
    session->submit(Pipe::BulkIn, buffer, probe.callback());
    // The close cancels the read, and since the held cancel never completes, it gives the caller
    // Cancelled once the bound has run out.
    session.reset();
    EXPECT_EQ(probe.calls(), 1);
    EXPECT_EQ(probe.status(), Status::Cancelled);
    // The handle outlives the session while the kernel holds its transfers.
    EXPECT_EQ(fake.handles(), 1) << "the kernel still has two transfers";

    fake.holdCancels(false);
    fake.releaseCancels();
    // Queued while no session is open; the old buffer must not receive it.
    fake.sendIn(device, kBulkIn, {1, 2, 3});  // must not reach the closed session's buffer
    const auto next = open("1209:0001");  // lets the idle device go, and opens it anew
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(read(*next, Pipe::BulkIn, 64).data, (Bytes{1, 2, 3}));
    EXPECT_EQ(probe.calls(), 1);
    // The closed session's buffer was never written after its transfer came back.
    EXPECT_EQ(buffer[0], 0);
}

// A completion may issue the next transfer (the interrupt listener does), from the event thread.
TEST_F(UsbBackendTest, ACompletionMaySubmitTheNextTransfer) {
    // The listener chains reads from its own completion on the event thread until a cancel ends
    // the chain.
    auto& device = fake.plug({});
    const auto session = open("1209:0001");
    std::array<std::uint8_t, 64> buffer{};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Status> seen;
    std::function<void(Status, std::uint32_t)> listen = [&](Status status, std::uint32_t) {
        // Resubmits before recording, so by the time `seen` holds three entries the fourth read
        // has been submitted.
        if (status == Status::Completed) session->submit(Pipe::InterruptIn, buffer, listen);
        // Notified under the lock, and last: once the test sees the fourth, it ends.
        std::lock_guard lock(mutex);
        seen.push_back(status);
        changed.notify_all();
    };
    session->submit(Pipe::InterruptIn, buffer, listen);
    // Each packet completes one read: ids 1 to 3 complete and id 4 is the read left waiting.
    for (std::uint8_t i = 0; i < 3; ++i) fake.sendIn(device, kInterruptIn, {i});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 3; }));
    }
    while (fake.pending(device, kInterruptIn) == 0) std::this_thread::yield();
    // Relies on per-session ids starting at 1 and rising by one per submit.
    session->cancel(4);  // the fourth listens now
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 4; }));
    EXPECT_EQ(seen.back(), Status::Cancelled);
}

// Two hundred rounds of a cancel racing a packet: each must end in exactly one completion, either
// Completed or Cancelled.
TEST_F(UsbBackendTest, ACancelRacingTheDataCompletesOnce) {
    auto& device = fake.plug({});
    const auto session = open("1209:0001");
    for (int i = 0; i < 200; ++i) {
        std::array<std::uint8_t, 64> buffer{};
        Probe probe;
        const TransferId id = session->submit(Pipe::InterruptIn, buffer, probe.callback());
        // The packet is sent from another thread so it lands before, during or after the cancel.
        auto sender = std::async(std::launch::async, [&] { fake.sendIn(device, kInterruptIn, {1}); });
        session->cancel(id);
        sender.get();
        ASSERT_TRUE(probe.wait());
        EXPECT_EQ(probe.calls(), 1);
        ASSERT_TRUE(probe.status() == Status::Completed || probe.status() == Status::Cancelled);
        // A cancel that won left the packet unread on the device, so the next read must get it.
        if (probe.status() == Status::Cancelled) {
            // The packet stays with the device for the next read.
            EXPECT_EQ(read(*session, Pipe::InterruptIn, 64).data, Bytes{1});
        }
    }
}

// Two closes racing each other and an open: one handle at a time, and nothing left at the end.
TEST_F(UsbBackendTest, ClosesRacingEachOtherAndAnOpenLeaveNothingBehind) {
    // Each round closes two sessions on two threads while a third thread opens the same device by
    // its port path.
    fake.plug({});
    for (int round = 0; round < 30; ++round) {
        auto first = open("1209:0001");
        auto second = open("1209:0001");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        std::array<std::uint8_t, 64> a{}, b{};
        Probe probeA, probeB;
        first->submit(Pipe::InterruptIn, a, probeA.callback());
        second->submit(Pipe::BulkIn, b, probeB.callback());
        auto closeFirst = std::async(std::launch::async, [&] { first.reset(); });
        auto closeSecond = std::async(std::launch::async, [&] { second.reset(); });
        auto openThird = std::async(std::launch::async, [&] {
            auto third = open("1-1");
            EXPECT_NE(third, nullptr);
            // The open either joins the existing handle or makes a new one after the last close,
            // never a second handle beside the first.
            EXPECT_LE(fake.handles(), 1);
        });
        closeFirst.get();
        closeSecond.get();
        openThird.get();
        EXPECT_EQ(probeA.calls(), 1);
        EXPECT_EQ(probeB.calls(), 1);
        // The third session is destroyed when its lambda returns, so by now every handle and
        // context is gone.
        EXPECT_EQ(fake.handles(), 0);
        EXPECT_EQ(fake.contexts(), 0);
    }
}

}  // namespace
}  // namespace dk::device
