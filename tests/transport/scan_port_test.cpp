// The port routines against the scripted device: what reaches the pipes, what the callers get
// back, and that no call leaves an event or a transfer behind.
#include "transport/scan_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "support/scripted_device.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using test::Bytes;
using test::Kind;
using test::onBulkIn;
using test::onBulkOut;
using test::onControl;
using test::registerRead;
using test::registerWrite;
using test::ScriptedDevice;
using test::Status;

// Port adds nothing to ScanPort; the tests call its routines and read m_hDevice and m_portName
// through it.
struct Port : ScanPort {};

// Byte i is seed + 7·i, kept to its low eight bits, so seed 1 gives 1, 8, 15, 22, … Because 7 and
// 256 share no factor, any 256 consecutive bytes are all different, and a misplaced or repeated
// byte shows up in a comparison.
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// The bound for routines that are expected to finish or to run out quickly; at the speed set in
// SetUp, 1,000 ms on the test clock is about 50 ms of real time.
constexpr std::uint32_t kTimeout = 1000;

class ScanPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Handles already open before the test are recorded, so TearDown can check that the test's
        // own calls released every handle they opened.
        handlesAtStart_ = hooks::openHandleCount();
        // A 10,000 ms transfer bound stays half a second of real time, which a loaded sanitizer
        // build still meets; the few provoked time-outs take no longer than that.
        dk::clock::setSpeed(20);
    }
    // The port is closed before the checks, so its handle counts as released. The clock and the
    // injected failures are reset here, so a test that sets them cannot affect the next test.
    void TearDown() override {
        // This also runs for tests that never opened the port, which is harmless because closing a
        // closed port returns dkOK and changes nothing.
        port.ScanMngrClosePort();
        dk::clock::reset();
        hooks::clearFailures();
        // Every step a test scripted must have been used, so a routine that skips an expected
        // transfer fails the test even when its result looks right.
        EXPECT_TRUE(device.allConsumed());
        EXPECT_EQ(device.pending(Kind::BulkIn) + device.pending(Kind::BulkOut), 0u)
            << "a transfer was left running";
        EXPECT_EQ(hooks::openHandleCount(), handlesAtStart_) << "a handle was left open";
    }
    // An ASSERT inside a void helper returns only from the helper, so a failed open is reported
    // but the calling test keeps running.
    void open() { ASSERT_EQ(port.ScanMngrOpenPort(device.path().c_str()), dkOK); }

    // The device is named "port", so its path is "script:port", as the trace checked in the
    // version test shows.
    ScriptedDevice device{"port"};
    Port port;
    hooks::TraceCapture trace;

private:
    std::size_t handlesAtStart_ = 0;
};

// ----- open and close ---------------------------------------------------------------------------

TEST_F(ScanPortTest, RoutinesOnAClosedPortFailAndTouchNothing) {
    // Each output starts with a marker value, so any write by a routine on a closed port shows up
    // in the checks below.
    UsbScanDrvVersion version{7, 8, 9};
    Bytes buffer(16, 0xAA);
    std::uint32_t count = 0xC0FFEE;
    // The routines are wrapped as callables, so one loop can check that each returns the same
    // result.
    const std::vector<std::pair<const char*, std::function<std::uint32_t()>>> routines = {
        {"version", [&] { return port.ScanMngrGetUSBScanDrvVersion(&version, kTimeout); }},
        {"register read",
         [&] { return port.ScanMngrReadRegistor(1, buffer.data(), 16, kTimeout); }},
        {"register write",
         [&] { return port.ScanMngrWriteRegistor(17, buffer.data(), 16, kTimeout); }},
        {"bulk read", [&] { return port.ScanMngrReadData(buffer.data(), 16, &count, kTimeout); }},
        {"bulk write",
         [&] { return port.ScanMngrWriteData(buffer.data(), 16, &count, kTimeout); }},
    };
    for (const auto& [name, routine] : routines) {
        SCOPED_TRACE(name);
        // Every routine must report dkLLERROR_PORT_NOT_OPEN, not a communication error.
        EXPECT_EQ(routine(), dkLLERROR_PORT_NOT_OPEN);
    }
    EXPECT_EQ(version.major, 7);
    EXPECT_EQ(version.minor, 8);
    EXPECT_EQ(version.internal, 9);
    EXPECT_EQ(buffer, Bytes(16, 0xAA));
    EXPECT_EQ(count, 0xC0FFEEu);
    // No trace line at all: the closed-port check comes before any tracing, unlike open, which
    // traces its path first.
    EXPECT_TRUE(trace.texts().empty());
    EXPECT_TRUE(device.transfers().empty());
}

TEST_F(ScanPortTest, OpenRecordsThePathAndAFailedOpenLeavesThePortClosed) {
    // No scripted device has this path, so the open fails.
    EXPECT_EQ(port.ScanMngrOpenPort("script:nobody"), dkLLERROR_PORT_NOT_OPEN);
    EXPECT_EQ(port.m_hDevice.load(), INVALID_HANDLE_VALUE);
    // The path is stored even though the open failed.
    EXPECT_STREQ(port.m_portName, "script:nobody");
    // The open traces its argument first, then a separate line for the failed create.
    EXPECT_EQ(trace.texts(),
              (std::vector<std::string>{"ScanMngrOpenPort(script:nobody)", "CreateFile has errors."}));

    open();
    EXPECT_NE(port.m_hDevice.load(), INVALID_HANDLE_VALUE);
    EXPECT_STREQ(port.m_portName, device.path().c_str());
    // The device counts exactly one session for the successful open.
    EXPECT_EQ(device.openSessions(), 1u);
}

TEST_F(ScanPortTest, CloseClosesOnceAndClosingAClosedPortDoesNothing) {
    // A close before any open is accepted.
    EXPECT_EQ(port.ScanMngrClosePort(), dkOK);
    open();
    const std::size_t handlesOpen = hooks::openHandleCount();
    EXPECT_EQ(port.ScanMngrClosePort(), dkOK);
    EXPECT_EQ(port.m_hDevice.load(), INVALID_HANDLE_VALUE);
    // Closing releases exactly one handle.
    EXPECT_EQ(hooks::openHandleCount(), handlesOpen - 1);
    EXPECT_EQ(device.openSessions(), 0u);
    // A second close returns dkOK and leaves the handle count as it was.
    EXPECT_EQ(port.ScanMngrClosePort(), dkOK);
    EXPECT_EQ(hooks::openHandleCount(), handlesOpen - 1);
}

TEST_F(ScanPortTest, OpeningAgainClosesTheHandleStillOpen) {
    open();
    const std::size_t handlesOpen = hooks::openHandleCount();
    // The port is opened a second time on the same path.
    open();
    // Still one session and no extra handle, so the first handle was closed when the port was
    // opened again.
    EXPECT_EQ(device.openSessions(), 1u);
    EXPECT_EQ(hooks::openHandleCount(), handlesOpen);
}

TEST_F(ScanPortTest, APathLongerThan127CharactersIsRefusedAndChangesNothing) {
    open();
    const HANDLE device_handle = port.m_hDevice;
    // "script:" is 7 characters, so 7 + 121 gives 128, one more than m_portName can hold.
    const std::string tooLong = "script:" + std::string(121, 'x');  // 128 characters
    EXPECT_EQ(port.ScanMngrOpenPort(tooLong.c_str()), dkLLERROR_PORT_NOT_OPEN);
    // The refused path leaves both the open handle and the stored name as they were.
    EXPECT_EQ(port.m_hDevice.load(), device_handle);
    EXPECT_STREQ(port.m_portName, device.path().c_str());

    // Dropping the first character leaves 127 characters beginning "cript:". That names no
    // scripted device, so the open still fails, but the name must be stored in full.
    const std::string longest = tooLong.substr(1);  // 127 characters: fits
    EXPECT_EQ(port.ScanMngrOpenPort(longest.c_str()), dkLLERROR_PORT_NOT_OPEN);
    EXPECT_EQ(port.m_portName, longest);
}

// ----- driver version -----------------------------------------------------------------------------

TEST_F(ScanPortTest, VersionQueryFillsTheRecordAndTraces) {
    open();
    // Each field starts at 0xAAAA, so every field the query fails to fill shows up in the checks.
    UsbScanDrvVersion version{0xAAAA, 0xAAAA, 0xAAAA};
    EXPECT_EQ(port.ScanMngrGetUSBScanDrvVersion(&version, 10000), dkOK);
    // The driver stand-in reports itself as 1.0.1.
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 0);
    EXPECT_EQ(version.internal, 1);
    // The query goes to the driver and waits for it; the trace shows the open, the control code
    // and the wait.
    EXPECT_EQ(trace.texts(), (std::vector<std::string>{"ScanMngrOpenPort(script:port)",
                                                       "IOCTL_GET_VERSION", "WaitForSingleObject"}));
    // No pipe transfer is made; the version comes from the driver alone.
    EXPECT_TRUE(device.transfers().empty());
}

// ----- register requests --------------------------------------------------------------------------

TEST_F(ScanPortTest, RequestCodesTravelAsTheirLowEightBits) {
    open();
    struct Case {
        std::uint16_t request;
        bool read;
        std::uint8_t onTheWire;
    };
    // Six reads and four writes, matching the trace counts at the end. The last two cases carry
    // bits above the low eight: 0x155 travels as 0x55, and 0x1F10 travels as 0x10.
    const Case cases[] = {{85, true, 85},   {1, true, 1},     {4, true, 4},     {102, true, 102},
                          {6, true, 6},     {17, false, 17},  {5, false, 5},    {16, false, 16},
                          {0x155, true, 0x55}, {0x1F10, false, 0x10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Bytes buffer(1, 0);
        if (c.read) {
            // The step matches only a register read whose request byte is the low eight bits; its
            // one-byte answer is 0x43.
            device.script({onControl(registerRead(c.onTheWire, 1)).reply({0x43})});
            EXPECT_EQ(port.ScanMngrReadRegistor(c.request, buffer.data(), 1, kTimeout), dkOK);
            EXPECT_EQ(buffer[0], 0x43);
        } else {
            // The write step also checks the data byte, 0x5A, which the buffer is set to just
            // below.
            device.script({onControl(registerWrite(c.onTheWire, 1)).data({0x5A}).accept()});
            buffer[0] = 0x5A;
            EXPECT_EQ(port.ScanMngrWriteRegistor(c.request, buffer.data(), 1, kTimeout), dkOK);
        }
    }
    // Each successful register read and write leaves one trace line, so the counts confirm that
    // every case reached the driver.
    EXPECT_EQ(trace.count("bRet == TRUE in ScanMngrReadRegistor()"), 6u);
    EXPECT_EQ(trace.count("bRet == TRUE in ScanMngrWriteRegistor()"), 4u);
}

TEST_F(ScanPortTest, RegisterReadOf88BytesAsksFor88AndDeliversThemAll) {
    open();
    const Bytes identification = pattern(88);
    device.script({onControl(registerRead(1, 88)).reply(identification)});
    Bytes buffer(88, 0);
    EXPECT_EQ(port.ScanMngrReadRegistor(1, buffer.data(), 88, kTimeout), dkOK);
    EXPECT_EQ(buffer, identification);
    ASSERT_EQ(device.transfers(Kind::Control).size(), 1u);
    // The setup packet asks for the full 88 bytes, and wValue carries the request code, 1.
    EXPECT_EQ(device.transfers(Kind::Control)[0].setup.wLength, 88);
    EXPECT_EQ(device.transfers(Kind::Control)[0].setup.wValue, 1);
}

// The caller takes the buffer as filled; what the device did not send reads as zero, never as
// what the buffer held before.
TEST_F(ScanPortTest, RegisterReadLeavesNoStaleBytesInTheBuffer) {
    open();
    struct Case {
        const char* name;
        std::uint32_t length;
        // A length of 300 is asked for as 300 & 0xFF = 44, so only 44 bytes come back and the last
        // 256 bytes of the buffer must read as zero.
        std::uint16_t wLength;  // only the low 8 bits of the length are asked for
        std::size_t sent;
    };
    // In the first case the device sends 10 of the 88 bytes asked for; in the second it sends 44
    // of a 300-byte buffer.
    const Case cases[] = {{"short answer", 88, 88, 10}, {"longer than 255", 300, 44, 44}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sent = pattern(c.sent, 3);
        device.script({onControl(registerRead(4, c.wLength)).reply(sent)});
        // The buffer starts as 0xAA, so any byte the routine did not clear or fill shows up.
        Bytes buffer(c.length, 0xAA);
        EXPECT_EQ(port.ScanMngrReadRegistor(4, buffer.data(), c.length, kTimeout), dkOK);
        Bytes expected(c.length, 0);
        std::copy(sent.begin(), sent.end(), expected.begin());
        EXPECT_EQ(buffer, expected);
    }
    // A read the device refuses fails, and still leaves nothing of the buffer's old bytes: the
    // routine clears it before asking, whatever the driver does.
    device.script({onControl(registerRead(4, 16)).stall()});
    Bytes buffer(16, 0xAA);
    EXPECT_EQ(port.ScanMngrReadRegistor(4, buffer.data(), 16, kTimeout), dkLLERROR_COMMUNICATION);
    EXPECT_EQ(buffer, Bytes(16, 0));
}

TEST_F(ScanPortTest, RegisterWriteOf1000BytesCarriesThemAll) {
    open();
    const Bytes message = pattern(1000);
    // Unlike a read, a write carries its full length, 1000, in wLength, not its low eight bits.
    device.script({onControl(registerWrite(16, 1000)).data(message).accept()});
    EXPECT_EQ(port.ScanMngrWriteRegistor(16, message.data(), 1000, kTimeout), dkOK);
    ASSERT_EQ(device.transfers(Kind::Control).size(), 1u);
    EXPECT_EQ(device.transfers(Kind::Control)[0].setup.wLength, 1000);
}

TEST_F(ScanPortTest, RegisterRequestsThatFailAreCommunicationErrors) {
    open();
    struct Case {
        const char* name;
        // Each step is built in advance and scripted inside the loop, one per case.
        test::Step step;
        bool read;
        const char* trace;
    };
    const Case cases[] = {
        {"read stalled", onControl(registerRead(85, 1)).stall(), true,
         "return FALSE in ScanMngrReadRegistor()"},
        {"read unanswered", onControl(registerRead(85, 1)).timeOut(), true,
         "return FALSE in ScanMngrReadRegistor()"},
        {"write stalled", onControl(registerWrite(17, 16)).stall(), false,
         "return FALSE in ScanMngrWriteRegistor()"},
        {"write failed", onControl(registerWrite(17, 16)).fail(Status::Error), false,
         "return FALSE in ScanMngrWriteRegistor()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace is cleared per case, so each failure must leave exactly its own single line.
        trace.clear();
        device.script({c.step});
        // The buffer sizes match the scripted steps: 1 byte for a read, 16 for a write.
        Bytes buffer(c.read ? 1 : 16, 0xAA);
        const std::uint32_t result =
            c.read ? port.ScanMngrReadRegistor(85, buffer.data(), 1, kTimeout)
                   : port.ScanMngrWriteRegistor(17, buffer.data(), 16, kTimeout);
        EXPECT_EQ(result, dkLLERROR_COMMUNICATION);
        EXPECT_EQ(trace.texts(), std::vector<std::string>{c.trace});
        // A caller that reads the buffer all the same finds no stale bytes there.
        if (c.read) {
            EXPECT_EQ(buffer, Bytes(1, 0));
        }
    }
}

// The routine's time-out bounds the request, not the stand-in's default.
TEST_F(ScanPortTest, RegisterRequestRunsForTheRoutinesTimeOut) {
    open();
    // A bound 20,000 ms longer than the default gives the late reply below plenty of room.
    const std::uint32_t longerThanTheDefault = kDefaultRegisterTimeout + 20000;
    // The reply comes 1,000 ms after the default bound, so the read succeeds only if the routine
    // waits for the time-out passed to it.
    device.script({onControl(registerRead(85, 1)).reply({0x43}).after(kDefaultRegisterTimeout + 1000)});
    Bytes answer(1, 0);
    EXPECT_EQ(port.ScanMngrReadRegistor(85, answer.data(), 1, longerThanTheDefault), dkOK);
    EXPECT_EQ(answer[0], 0x43);
}

TEST_F(ScanPortTest, AnEventThatCannotBeCreatedFailsTheCallWithoutTheDriver) {
    open();
    Bytes buffer(8, 0);
    std::uint32_t count = 99;
    UsbScanDrvVersion version;
    // Only the next event creation fails; the failure is set again before each call.
    hooks::failNth(hooks::Resource::Event, 1);
    EXPECT_EQ(port.ScanMngrReadRegistor(1, buffer.data(), 8, kTimeout), dkLLERROR_COMMUNICATION);
    hooks::failNth(hooks::Resource::Event, 1);
    EXPECT_EQ(port.ScanMngrWriteRegistor(17, buffer.data(), 8, kTimeout), dkLLERROR_COMMUNICATION);
    hooks::failNth(hooks::Resource::Event, 1);
    // Register and version calls fail with a communication error when they cannot get an event.
    EXPECT_EQ(port.ScanMngrGetUSBScanDrvVersion(&version, kTimeout), dkLLERROR_COMMUNICATION);
    hooks::failNth(hooks::Resource::Event, 1);
    // Bulk reads and writes return dkOK in the same case and set the count from 99 to 0.
    EXPECT_EQ(port.ScanMngrReadData(buffer.data(), 8, &count, kTimeout), dkOK);
    EXPECT_EQ(count, 0u);
    count = 99;
    hooks::failNth(hooks::Resource::Event, 1);
    EXPECT_EQ(port.ScanMngrWriteData(buffer.data(), 8, &count, kTimeout), dkOK);
    EXPECT_EQ(count, 0u);
    // No call reached the device, so each check comes before any transfer starts.
    EXPECT_TRUE(device.transfers().empty());
}

// ----- bulk reads -------------------------------------------------------------------------------

TEST_F(ScanPortTest, ReadOfNothingCallsNoDriverFunction) {
    open();
    const std::size_t handlesOpen = hooks::openHandleCount();
    std::uint32_t count = 99;
    // From now on every event creation fails, so injectionHit reports whether the zero-length read
    // tried to create one.
    hooks::failNth(hooks::Resource::Event, 1, hooks::Repeat::FromThenOn);
    // A null buffer is accepted when the length is zero.
    EXPECT_EQ(port.ScanMngrReadData(nullptr, 0, &count, kTimeout), dkOK);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(hooks::injectionHit(hooks::Resource::Event));
    EXPECT_EQ(hooks::openHandleCount(), handlesOpen);
    EXPECT_TRUE(device.transfers().empty());
}

// A completion that comes with the call and one that comes after the wait count alike, and a
// read answered in pieces asks each time for what is still missing.
TEST_F(ScanPortTest, ReadCollectsPiecesUntilTheLengthIsComplete) {
    open();
    const Bytes data = pattern(1064);
    struct Case {
        const char* name;
        std::uint32_t delayMs;
    };
    // A delay of 0 has the piece complete with the call; a delay of 50 ms has it complete during
    // the wait.
    for (const Case c : {Case{"completed at once", 0}, Case{"completed after the wait", 50}}) {
        SCOPED_TRACE(c.name);
        // Transfers accumulate across cases, so the count is taken first and the new reads are
        // indexed from it.
        const std::size_t before = device.transfers(Kind::BulkIn).size();
        // The 1,064 bytes are scripted as three pieces: 512, 512 and 40 bytes.
        for (test::Step piece : test::inPieces(data, {512, 512, 40})) {
            device.script({piece.after(c.delayMs)});
        }
        Bytes buffer(1064, 0);
        std::uint32_t count = 0;
        EXPECT_EQ(port.ScanMngrReadData(buffer.data(), 1064, &count, 10000), dkOK);
        EXPECT_EQ(count, 1064u);
        EXPECT_EQ(buffer, data);
        const auto reads = device.transfers(Kind::BulkIn);
        ASSERT_EQ(reads.size(), before + 3);
        // Each request asks for what is still missing: 1064, then 1064 − 512 = 552, then 552 − 512
        // = 40.
        EXPECT_EQ(reads[before].length, 1064u);
        EXPECT_EQ(reads[before + 1].length, 552u);
        EXPECT_EQ(reads[before + 2].length, 40u);
    }
}

TEST_F(ScanPortTest, ReadOnWhichNothingArrivesWaitsOnceAndCancels) {
    open();
    // Nothing ever answers this read.
    device.script({onBulkIn(64).pendForever()});
    Bytes buffer(64, 0xAA);
    std::uint32_t count = 99;
    const std::uint64_t start = dk::clock::now();
    EXPECT_EQ(port.ScanMngrReadData(buffer.data(), 64, &count, kTimeout), dkOK);
    // The call returns only after its full time-out has passed on the test clock.
    EXPECT_GE(dk::clock::now() - start, kTimeout);
    EXPECT_EQ(count, 0u);
    // The wait that ran for the full time is traced with its result value.
    EXPECT_TRUE(trace.contains("FAIL, ReadData WaitForMultipleObjects() dwIndex = 258"));
    const auto reads = device.transfers(Kind::BulkIn);
    ASSERT_EQ(reads.size(), 1u);
    // By the time the routine returns, the transfer has already completed with status Cancelled,
    // so no read is left pending.
    EXPECT_TRUE(reads[0].completed) << "the transfer outlived the call";
    EXPECT_EQ(reads[0].status, Status::Cancelled);
}

// A piece that has arrived is no longer reported once the deadline has passed, also when the
// 32-bit tick count wraps during the read. The clock stands still and moves only when the test
// moves it, so each piece arrives 6,000 ms into its attempt, well within one wait, however slowly
// the threads run: two of them outlast the deadline.
TEST_F(ScanPortTest, ReadWhoseDeadlinePassesBeforeAnAttemptFails) {
    open();
    // The clock is frozen, so the pieces arrive only when the loop below moves the clock.
    dk::clock::setSpeed(0);
    // From 0xFFFFFFFF − 8000, the 10,000 ms deadline wraps round to tick 1999. The first piece
    // arrives at 6,000 ms, before the wrap; the second arrives at 12,000 ms, after the wrap and
    // past the deadline.
    for (const std::uint32_t startTicks : {1000u, 0xFFFFFFFFu - 8000}) {
        SCOPED_TRACE(startTicks);
        dk::clock::setTicks(startTicks);
        const std::size_t before = device.transfers(Kind::BulkIn).size();
        device.script({onBulkIn().send(pattern(100)).after(6000),
                       onBulkIn().send(pattern(100)).after(6000)});
        // The buffer asks for 300 bytes, more than the 200 scripted, so the read cannot finish by
        // reaching its length.
        Bytes buffer(300, 0);
        std::uint32_t count = 99;
        std::uint32_t result = 0;
        // The read runs on its own thread, because it waits on a clock that only this thread
        // moves.
        std::thread reader(
            [&] { result = port.ScanMngrReadData(buffer.data(), 300, &count, 10000); });
        for (std::size_t piece = 1; piece <= 2; ++piece) {
            // The loop waits until the read for this piece has been asked for; only then does
            // moving the clock let the piece arrive within that attempt.
            const bool asked = device.waitForTransfers(Kind::BulkIn, before + piece);
            EXPECT_TRUE(asked) << "no read for piece " << piece;
            // If the read was never asked for, the loop stops without moving the clock.
            if (!asked) break;
            dk::clock::advance(6000);
        }
        dk::clock::setSpeed(1000);  // lets a reader that went astray run out
        reader.join();
        dk::clock::setSpeed(0);
        EXPECT_EQ(result, dkLLERROR_TRANSFER_FAILED);
        // The first 100 bytes arrived in time, yet the count stays 0, because the read failed.
        EXPECT_EQ(count, 0u);
        // Exactly two reads: once the deadline has passed, no third attempt is made.
        EXPECT_EQ(device.transfers(Kind::BulkIn).size(), before + 2);
    }
}

TEST_F(ScanPortTest, ReadAcrossTheTickCountWrapCompletes) {
    open();
    // The count wraps 500 ms into the read. The pieces arrive at about 400, 800 and 1,200 ms, so
    // the last two come after the wrap, long before the 10,000 ms bound is spent.
    dk::clock::setTicks(0xFFFFFFFFu - 500);
    const Bytes data = pattern(300);
    for (test::Step piece : test::inPieces(data, {100, 100, 100})) {
        device.script({piece.after(400)});
    }
    Bytes buffer(300, 0);
    std::uint32_t count = 0;
    EXPECT_EQ(port.ScanMngrReadData(buffer.data(), 300, &count, 10000), dkOK);
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(buffer, data);
}

// A completion with an error status ends the read with what earlier pieces delivered; asking
// again would only repeat the error until the deadline.
TEST_F(ScanPortTest, ReadEndsAtACompletionWithAnError) {
    open();
    struct Case {
        const char* name;
        Status status;
        std::uint32_t delayMs;
    };
    // The error case runs both on a completion that comes with the call and on one that comes
    // after the wait.
    const Case cases[] = {{"stall at once", Status::Stalled, 0},
                          {"stall after the wait", Status::Stalled, 50},
                          {"unplug after the wait", Status::NoDevice, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = device.transfers(Kind::BulkIn).size();
        // The first request asks for 200 and gets 100 bytes; the second asks for the 100 still
        // missing and ends with the error.
        device.script({onBulkIn(200).send(pattern(100)), onBulkIn(100).fail(c.status).after(c.delayMs)});
        Bytes buffer(200, 0);
        std::uint32_t count = 0;
        // The read returns dkOK with the 100 bytes the first piece delivered.
        EXPECT_EQ(port.ScanMngrReadData(buffer.data(), 200, &count, 10000), dkOK);
        EXPECT_EQ(count, 100u);
        // Exactly two reads, so nothing is asked for after the error.
        EXPECT_EQ(device.transfers(Kind::BulkIn).size(), before + 2);
    }
}

// ----- bulk writes ------------------------------------------------------------------------------

TEST_F(ScanPortTest, WriteReportsTheWholeBlockOrNothing) {
    open();
    const Bytes data = pattern(200);
    struct Case {
        const char* name;
        test::Step step;
        std::uint32_t result;
        std::uint32_t count;
    };
    // A write accepted only in part fails and reports a count of 0, never the 100 bytes taken. A
    // write refused when it starts returns dkOK with a count of 0, as a failed event creation
    // does.
    const Case cases[] = {
        {"accepted at once", onBulkOut(data).accept(), dkOK, 200},
        {"accepted after the wait", onBulkOut(data).accept().after(50), dkOK, 200},
        {"short at once", onBulkOut(data).acceptOnly(100), dkLLERROR_TRANSFER_FAILED, 0},
        {"short after the wait", onBulkOut(data).acceptOnly(100).after(50),
         dkLLERROR_TRANSFER_FAILED, 0},
        {"stalled after the wait", onBulkOut(data).stall().after(50), dkLLERROR_TRANSFER_FAILED,
         0},
        {"refused at once", onBulkOut(data).fail(Status::Error), dkOK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.script({c.step});
        // The count starts at 99, so each case must set it to its own value.
        std::uint32_t count = 99;
        EXPECT_EQ(port.ScanMngrWriteData(data.data(), 200, &count, 10000), c.result);
        EXPECT_EQ(count, c.count);
    }
    // No case adds a trace line, whatever its result.
    EXPECT_TRUE(trace.texts().size() == 1) << "only the open is traced";
}

TEST_F(ScanPortTest, WriteThatDoesNotCompleteIsCancelled) {
    open();
    device.script({onBulkOut().pendForever()});
    const Bytes data = pattern(64);
    std::uint32_t count = 99;
    // The write that never completes returns dkOK with a count of 0, after the full kTimeout.
    EXPECT_EQ(port.ScanMngrWriteData(data.data(), 64, &count, kTimeout), dkOK);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(trace.contains("FAIL, WriteData WaitForMultipleObjects() dwIndex = 258"));
    const auto writes = device.transfers(Kind::BulkOut);
    ASSERT_EQ(writes.size(), 1u);
    // The write is cancelled and has finished before the call returns, as in the read case.
    EXPECT_TRUE(writes[0].completed) << "the transfer outlived the call";
    EXPECT_EQ(writes[0].status, Status::Cancelled);
}

}  // namespace
}  // namespace dk
