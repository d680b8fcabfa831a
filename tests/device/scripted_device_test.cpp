// The scripted device's own rules, where they are not plain from its interface: how reads take
// steps, timing, expectations, and what allConsumed() reports.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "base/clock.h"
#include "support/completion_probe.h"
#include "support/scripted_device.h"

namespace dk::test {
namespace {

using device::Pipe;
using device::TransferId;
using device::UsbDevice;
using Probe = CompletionProbe<Status>;

// The fixture opens a UsbDevice session on the ScriptedDevice through its path. TearDown closes
// the session first, then resets dk::clock, which the tests change with setSpeed and advance.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        session = device::open(device.path());
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        session.reset();
        dk::clock::reset();
    }

    // Reads `size` bytes on `pipe`; expects the read to complete at once.
    Bytes read(std::size_t size, Pipe pipe = Pipe::BulkIn) {
        Bytes buffer(size);
        Probe probe;
        const TransferId id = session->submit(pipe, buffer, probe.callback());
        EXPECT_EQ(probe.calls(), 1);
        session->cancel(id);  // a read left pending must not outlive the probe
        // The buffer is cut to the bytes the read took, so callers compare only what arrived.
        buffer.resize(probe.transferred());
        return buffer;
    }

    ScriptedDevice device{"self"};
    std::unique_ptr<UsbDevice> session;
};

// A 6-byte step read with a 4-byte buffer gives 4 bytes, and the next read gets the remaining 2,
// not the next step. The three reads then ask for 1064, 552 and 40 bytes and get 512, 512 and 40,
// one piece each.
TEST_F(Scripted, ReadsTakeOneStepEachAndLeaveWhatTheyDidNotAskFor) {
    Bytes data(1064);
    std::iota(data.begin(), data.end(), 0);
    device.script({onBulkIn().send({1, 2, 3, 4, 5, 6})});
    device.script(inPieces(data, {512, 512, 40}));
    device.script({onInterrupt().send({9})});

    EXPECT_EQ(read(4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(read(100), (Bytes{5, 6}));  // the rest of the step, not the next one
    Bytes joined;
    for (int i = 0; i < 3; ++i) {
        const Bytes piece = read(1064 - joined.size());
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(read(64, Pipe::InterruptIn), (Bytes{9}));  // pipes have their own steps
    EXPECT_TRUE(device.allConsumed());
}

TEST_F(Scripted, AReadWaitsForAStepAndDelaysCountFromWhenTheStepIsTaken) {
    // At speed 0 the clock moves only through advance, so 1000 ms can pass while the read waits
    // with no step scripted.
    dk::clock::setSpeed(0);
    Bytes buffer(8);
    Probe probe;
    session->submit(Pipe::BulkIn, buffer, probe.callback());
    dk::clock::advance(1000);
    EXPECT_EQ(probe.calls(), 0);
    EXPECT_EQ(device.pending(Kind::BulkIn), 1u);

    // The 100 ms delay starts when the step is scripted and taken, not at the earlier submit:
    // advancing 99 is not enough, and the hundredth millisecond completes the read.
    device.script({onBulkIn(8).send({1}).after(100)});
    dk::clock::advance(99);
    // Waits 20 ms of real time to show that nothing completes early.
    EXPECT_FALSE(probe.wait(std::chrono::milliseconds(20)));
    dk::clock::advance(1);
    ASSERT_TRUE(probe.wait());
    EXPECT_EQ(probe.status(), Status::Completed);
    EXPECT_EQ(probe.transferred(), 1u);
}

TEST_F(Scripted, ControlAnswers) {
    dk::clock::setSpeed(1000);  // time-outs of 3,000 virtual ms take 3 ms
    struct Case {
        const char* name;
        Step step;
        SetupPacket setup;
        Status status;
        Bytes received;
    };
    const SetupPacket wakeUp = registerRead(85, 2);
    // registerRead(85, 2) asks for 2 bytes, so a 3-byte reply arrives as {1, 2}. An answer after
    // 10,000,000 ms misses the 3000 ms bound, while one after 1000 ms meets it.
    const Case cases[] = {
        {"a reply is cut to wLength", onControl(wakeUp).reply({1, 2, 3}), wakeUp,
         Status::Completed, {1, 2}},
        {"a stall", onControl().stall(), wakeUp, Status::Stalled, {}},
        {"a failure", onControl().fail(Status::NoDevice), wakeUp, Status::NoDevice, {}},
        {"no answer runs out the bound", onControl().timeOut(), wakeUp, Status::TimedOut, {}},
        {"an answer later than the bound", onControl().reply({1}).after(10000000), wakeUp,
         Status::TimedOut, {}},
        {"an answer within the bound", onControl().reply({5}).after(1000), wakeUp,
         Status::Completed, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.script({c.step});
        std::array<std::uint8_t, 8> buffer{};
        const device::ControlResult result = session->control(c.setup, buffer, 3000);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + result.transferred), c.received);
    }
    EXPECT_TRUE(device.allConsumed());
}

TEST_F(Scripted, BulkOutAnswersAndTheLog) {
    // The steps answer the three writes in order: the first takes 2 of its 3 bytes, the second
    // stalls, and the third stays pending until cancelled.
    device.script({
        onBulkOut({1, 2, 3}).acceptOnly(2),
        onBulkOut().fail(Status::Stalled),
        onBulkOut().pendForever(),
    });
    Bytes out{1, 2, 3};
    Probe shortWrite, stalled, pending;
    session->submit(Pipe::BulkOut, out, shortWrite.callback());
    session->submit(Pipe::BulkOut, out, stalled.callback());
    const TransferId id = session->submit(Pipe::BulkOut, out, pending.callback());
    EXPECT_EQ(shortWrite.status(), Status::Completed);
    EXPECT_EQ(shortWrite.transferred(), 2u);
    EXPECT_EQ(stalled.status(), Status::Stalled);
    EXPECT_EQ(pending.calls(), 0);
    session->cancel(id);
    EXPECT_EQ(pending.status(), Status::Cancelled);

    std::array<std::uint8_t, 2> stage{7, 8};
    device.script({onControl(registerWrite(16, 2)).data({7, 8}).accept()});
    EXPECT_EQ(session->control(registerWrite(16, 2), stage, 3000).status, Status::Completed);

    const std::vector<Transfer> log = device.transfers();
    // The log has one entry per transfer, including the cancelled write: three bulk-out and one
    // control, so four.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kind, Kind::BulkOut);
    EXPECT_EQ(log[0].data, out);
    EXPECT_EQ(log[0].transferred, 2u);
    EXPECT_EQ(log[2].status, Status::Cancelled);
    EXPECT_EQ(log[3].kind, Kind::Control);
    EXPECT_EQ(log[3].setup.wValue, 16);
    EXPECT_EQ(log[3].data, (Bytes{7, 8}));
    EXPECT_TRUE(device.allConsumed());
}

// A mismatch is reported as a non-fatal failure, yet the step still answers as scripted: a read of
// register 1 gets the 0x43 scripted for register 85.
TEST_F(Scripted, MismatchesFailTheTestAndTheStepStillAnswers) {
    std::array<std::uint8_t, 1> buffer{};
    device.script({onControl(registerRead(85, 1)).reply({0x43})});
    device::ControlResult result;
    EXPECT_NONFATAL_FAILURE(result = session->control(registerRead(1, 1), buffer, 3000),
                            "control step 1: expected setup {bmRequestType 0xC0, bRequest 0x0C, "
                            "wValue 85");
    EXPECT_EQ(result.status, Status::Completed);
    EXPECT_EQ(buffer[0], 0x43);

    Bytes out{1, 2, 4};
    device.script({onBulkOut({1, 2, 3})});
    EXPECT_NONFATAL_FAILURE(session->submit(Pipe::BulkOut, out, [](Status, std::uint32_t) {}),
                            "first difference at offset 2: 0x03 != 0x04");

    device.script({onBulkIn(64).send({1})});
    // The step expects a 64-byte read, but read asks for 84.
    EXPECT_NONFATAL_FAILURE(read(84), "expected a read of 64 bytes, got 84");
}

// The control request has no step and is answered with a stall; allConsumed lists both untaken
// steps, the unscripted bulk-out write, and the control request by its setup.
TEST_F(Scripted, AllConsumedNamesLeftoverStepsAndUnscriptedTransfers) {
    device.script({onBulkIn().send({1}), onInterrupt().send({2})});
    Bytes out{1};
    session->submit(Pipe::BulkOut, out, [](Status, std::uint32_t) {});
    std::array<std::uint8_t, 1> buffer{};
    EXPECT_EQ(session->control(registerRead(85, 1), buffer, 3000).status, Status::Stalled);

    const ::testing::AssertionResult result = device.allConsumed();
    EXPECT_FALSE(result);
    const std::string message = result.message();
    EXPECT_NE(message.find("1 bulk-in step(s) not taken"), std::string::npos) << message;
    EXPECT_NE(message.find("1 interrupt-in step(s) not taken"), std::string::npos) << message;
    EXPECT_NE(message.find("transfer 0 (bulk-out, 1 bytes) was not scripted"), std::string::npos)
        << message;
    EXPECT_NE(message.find("wValue 85"), std::string::npos) << message;
}

TEST_F(Scripted, SessionsAreSeparateAndUnplugEndsThemAll) {
    auto other = device::open(device.path());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(device.openSessions(), 2u);
    Bytes a(4), b(4), c(4);
    Probe probeA, probeB, probeC;
    const TransferId idA = session->submit(Pipe::InterruptIn, a, probeA.callback());
    other->submit(Pipe::InterruptIn, b, probeB.callback());
    other->submit(Pipe::BulkIn, c, probeC.callback());

    // Transfer ids belong to their session, so cancelling session's id through other leaves that
    // read waiting.
    other->cancel(idA);
    EXPECT_EQ(probeA.calls(), 0);
    // Closing other cancels only its own two transfers.
    other.reset();
    EXPECT_EQ(probeB.status(), Status::Cancelled);
    EXPECT_EQ(probeC.status(), Status::Cancelled);
    EXPECT_EQ(probeA.calls(), 0);

    // Unplugging completes session's waiting read with NoDevice, and opening fails until replug.
    device.unplug();
    EXPECT_EQ(probeA.status(), Status::NoDevice);
    EXPECT_EQ(device::open(device.path()), nullptr);
    device.replug();
    EXPECT_NE(device::open(device.path()), nullptr);
    Probe stale;
    // A session opened before the unplug still fails after replug; only new sessions reach the
    // device.
    session->submit(Pipe::BulkIn, a, stale.callback());
    EXPECT_EQ(stale.status(), Status::NoDevice);
}

}  // namespace
}  // namespace dk::test
