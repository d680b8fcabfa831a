// The simulated camera's USB model: how its endpoints move data, how the protocol plugs in,
// faults, unplugging, and the registry.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <future>
#include <thread>

#include "base/clock.h"
#include "sim/camera.h"
#include "sim/control.h"
#include "sim/wire.h"
#include "support/completion_probe.h"

namespace dk::sim {
namespace {

using Probe = test::CompletionProbe<Status>;

// A protocol whose answers show which hook ran: control OUT request 1 echoes its data stage on
// bulk-in; control IN request 2 answers "hello"; anything else stalls. Bulk-OUT takes at most
// three bytes and raises an interrupt packet carrying how many it was offered.
class EchoProtocol : public Protocol {
public:
    ControlReply control(Endpoints& endpoints, const Setup& setup,
                         std::span<const std::uint8_t> data) override {
        if (!setup.isIn() && setup.request == 1) {
            endpoints.sendBulkIn(Bytes(data.begin(), data.end()), 0);
            return ControlReply::ok();
        }
        if (setup.isIn() && setup.request == 2) return ControlReply::ok({'h', 'e', 'l', 'l', 'o'});
        return ControlReply::stalled();
    }

    std::optional<std::uint32_t> bulkOut(Endpoints& endpoints,
                                         std::span<const std::uint8_t> data) override {
        // The packet's single byte is the size offered, cast to 8 bits.
        endpoints.raiseInterrupt({static_cast<std::uint8_t>(data.size())}, 0);
        // The hook reports 3 bytes taken whatever the size offered, which the tests check as the
        // transferred count.
        return 3;
    }

    void unplugged() override { ++*unplugs; }

    // The counter is shared so that a test can still read it, or watch it expire, after the camera
    // owns the protocol.
    std::shared_ptr<int> unplugs = std::make_shared<int>(0);
};

// 0x40 and 0xC0 are the standard USB request types for vendor requests from and to the host. The
// last field is the data stage length.
constexpr Setup kEchoOut{0x40, 1, 0, 0, 3};
constexpr Setup kHelloIn{0xC0, 2, 0, 0, 8};

class SimCamera : public ::testing::Test {
protected:
    // Each test gets a fresh protocol so that faults and counts do not carry over.
    void SetUp() override { control.setProtocol(std::make_unique<EchoProtocol>()); }
    // Tests change the clock's speed and time, so it is put back after each test.
    void TearDown() override { dk::clock::reset(); }

    // Reads once from `endpoint` into a buffer of `size` bytes; expects an immediate completion.
    Bytes readNow(Port& port, Endpoint endpoint, std::size_t size, Status expected = Status::Ok) {
        Bytes buffer(size);
        Probe probe;
        const std::uint64_t id = port.submit(endpoint, buffer, probe.callback());
        // Data is already queued in every use, so the completion must run inside submit.
        EXPECT_EQ(probe.calls(), 1);
        port.cancel(id);  // a read left pending must not outlive the probe
        EXPECT_EQ(probe.status(), expected);
        // The buffer is cut to the bytes actually delivered.
        buffer.resize(probe.transferred());
        return buffer;
    }

    Camera camera{"model"};
    CameraControl control{camera};
};

TEST_F(SimCamera, BulkInReadsTakeFromTheFrontTransferOnly) {
    struct Case {
        const char* name;
        std::vector<Bytes> sent;
        std::vector<std::size_t> reads;
        std::vector<Bytes> received;
    };
    const Case cases[] = {
        {"a short read leaves the rest in front", {{1, 2, 3, 4, 5}}, {2, 2, 2},
         {{1, 2}, {3, 4}, {5}}},
        {"a long read completes short, never spanning two transfers", {{1, 2, 3}, {4, 5}},
         {10, 10}, {{1, 2, 3}, {4, 5}}},
        {"a zero-length transfer completes a read with nothing", {{}, {7}}, {8, 8}, {{}, {7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own camera so that leftover transfers cannot leak into the next case.
        Camera fresh{"rules"};
        CameraControl freshControl{fresh};
        // Data is queued on the camera before any port exists, so a session reads what was sent
        // before it opened.
        for (const Bytes& transfer : c.sent) freshControl.sendBulkIn(transfer);
        const auto port = fresh.open();
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            EXPECT_EQ(readNow(*port, Endpoint::BulkIn, c.reads[i]), c.received[i]) << "read " << i;
        }
        EXPECT_EQ(freshControl.queued(Endpoint::BulkIn), 0u);
    }
}

TEST_F(SimCamera, PendingReadsWaitForDataAndAreServedOldestFirstAcrossSessions) {
    const auto first = camera.open();
    const auto second = camera.open();
    Bytes a(8), b(8);
    Probe probeA, probeB;
    first->submit(Endpoint::BulkIn, a, probeA.callback());
    second->submit(Endpoint::BulkIn, b, probeB.callback());
    // Neither read completes while bulk-in is empty.
    EXPECT_EQ(probeA.calls() + probeB.calls(), 0);
    EXPECT_EQ(control.pendingTransfers(Endpoint::BulkIn), 2u);

    control.sendBulkIn({'a', 'b'});
    control.sendBulkIn({'c', 'd'});
    // The reads are served in submission order across sessions, so the first one gets "ab".
    ASSERT_TRUE(probeA.wait());
    ASSERT_TRUE(probeB.wait());
    EXPECT_EQ(Bytes(a.begin(), a.begin() + probeA.transferred()), (Bytes{'a', 'b'}));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + probeB.transferred()), (Bytes{'c', 'd'}));
}

// A producer's transfers are made one at a time as reads reach them, each read taking from
// one transfer only; a producer that stalls fails the read that reaches the stall.
TEST_F(SimCamera, ProducedTransfersAreMadeAsReadsReachThem) {
    struct Counting : TransferProducer {
        explicit Counting(std::shared_ptr<int> count) : made(std::move(count)) {}
        std::size_t remainingTransfers() const override {
            // Before any transfer is made this reports 3, so the queue counts three producer
            // transfers plus the {9} behind them, four in all.
            return 3 - static_cast<std::size_t>(*made);
        }
        std::optional<Bytes> next() override {
            const int n = ++*made;
            // The third transfer is a stall, and that ends the producer.
            if (n == 3) return std::nullopt;
            return Bytes(4, static_cast<std::uint8_t>(n));
        }
        std::shared_ptr<int> made;
    };
    const auto made = std::make_shared<int>(0);
    // Producers can only be queued through Endpoints, which withProtocol hands over.
    control.withProtocol([&](Protocol&, Endpoints& endpoints) {
        endpoints.sendBulkIn(std::make_unique<Counting>(made), 0);
    });
    control.sendBulkIn({9});
    // Nothing is made until a read reaches the producer.
    EXPECT_EQ(*made, 0);
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 4u);

    const auto port = camera.open();
    // Reading 3 bytes makes {1,1,1,1} and takes three of them, leaving {1} in front.
    EXPECT_EQ(readNow(*port, Endpoint::BulkIn, 3), (Bytes{1, 1, 1}));
    EXPECT_EQ(*made, 1);
    // An 8-byte read gets only the leftover {1} and does not run on into the next transfer.
    EXPECT_EQ(readNow(*port, Endpoint::BulkIn, 8), (Bytes{1}));
    EXPECT_EQ(readNow(*port, Endpoint::BulkIn, 8), (Bytes{2, 2, 2, 2}));
    EXPECT_EQ(readNow(*port, Endpoint::BulkIn, 8, Status::Stalled), Bytes{});
    // The stall ended the producer; what was queued behind it follows.
    EXPECT_EQ(readNow(*port, Endpoint::BulkIn, 8), (Bytes{9}));
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);
}

TEST_F(SimCamera, InterruptReadsTakeOnePacketEach) {
    control.raiseInterrupt(Bytes(12, 0x11));
    control.raiseInterrupt(Bytes(8, 0x22));
    const auto port = camera.open();
    EXPECT_EQ(readNow(*port, Endpoint::InterruptIn, 64), Bytes(12, 0x11));
    EXPECT_EQ(readNow(*port, Endpoint::InterruptIn, 64), Bytes(8, 0x22));
    // Interrupt packets and bulk-in transfers are separate queues.
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);
}

TEST_F(SimCamera, ProtocolHooksAnswerControlAndBulkOutAndSendThroughTheEndpoints) {
    control.setRecording(true);
    const auto port = camera.open();

    std::array<std::uint8_t, 3> out{9, 8, 7};
    // The echo hook puts the three OUT bytes onto bulk-in.
    EXPECT_EQ(port->control(kEchoOut, out, 3000).status, Status::Ok);
    EXPECT_EQ(readNow(*port, Endpoint::BulkIn, 64), (Bytes{9, 8, 7}));

    // The IN data stage is cut to wLength and to the buffer.
    std::array<std::uint8_t, 8> in{};
    sim::Setup shortHello = kHelloIn;
    // wLength 3 is less than the five bytes of "hello" and the 8-byte buffer, so 3 bytes arrive
    // and byte 3 keeps its zero.
    shortHello.length = 3;
    const ControlOutcome hello = port->control(shortHello, in, 3000);
    EXPECT_EQ(hello.status, Status::Ok);
    EXPECT_EQ(hello.transferred, 3u);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 4), (Bytes{'h', 'e', 'l', 0}));
    // Request 99 stalls, but the next checks show that it was still recorded.
    EXPECT_EQ(port->control(sim::Setup{0xC0, 99, 0, 0, 1}, in, 3000).status, Status::Stalled);

    Bytes write{1, 2, 3, 4, 5};
    Probe written;
    port->submit(Endpoint::BulkOut, write, written.callback());
    EXPECT_EQ(written.status(), Status::Ok);
    EXPECT_EQ(written.transferred(), 3u);  // the protocol took three bytes
    EXPECT_EQ(readNow(*port, Endpoint::InterruptIn, 64), (Bytes{5}));

    const std::vector<Received> received = control.takeReceived();
    // Four entries are recorded: the echo, the short hello, the stalled request 99 and the
    // bulk-out. Reads from bulk-in and interrupt-in are not among them.
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].endpoint, Endpoint::Control);
    EXPECT_EQ(received[0].setup.request, 1);
    EXPECT_EQ(received[0].data, (Bytes{9, 8, 7}));
    EXPECT_TRUE(received[1].data.empty());  // IN transfers carry no data to the camera
    EXPECT_EQ(received[3].endpoint, Endpoint::BulkOut);
    EXPECT_EQ(received[3].data, write);
    // takeReceived empties the record, so a second call returns nothing.
    EXPECT_TRUE(control.takeReceived().empty());
}

TEST_F(SimCamera, ACompletionRunByAControlTransferMayMakeTheNextOne) {
    // Speed 1000 runs virtual time quickly, so the inner 1000 ms bound would pass at once if the
    // pipe were held.
    dk::clock::setSpeed(1000);  // a control pipe left busy would time the inner transfer out
    const auto first = camera.open();
    const auto second = camera.open();
    Bytes buffer(8);
    std::array<std::uint8_t, 8> hello{};
    // Starting from Stalled, the check fails if the callback never ran.
    Status inner = Status::Stalled;
    first->submit(Endpoint::BulkIn, buffer, [&](Status, std::uint32_t) {
        // This runs inside the completion of a bulk-in read, while the first session's control
        // transfer is still in progress.
        inner = second->control(kHelloIn, hello, 1000).status;
    });
    std::array<std::uint8_t, 3> out{1, 2, 3};
    EXPECT_EQ(first->control(kEchoOut, out, 3000).status, Status::Ok);  // echoes onto bulk-in
    EXPECT_EQ(inner, Status::Ok);
}

TEST_F(SimCamera, StallFaultsHitTheNextTransferOnTheirEndpointOnly) {
    control.setRecording(true);
    const auto port = camera.open();
    std::array<std::uint8_t, 3> out{1, 2, 3};

    control.stallNext(Endpoint::Control);
    EXPECT_EQ(port->control(kEchoOut, out, 3000).status, Status::Stalled);
    EXPECT_EQ(port->control(kEchoOut, out, 3000).status, Status::Ok);
    // Only the second transfer was recorded, because the faulted one never reached the protocol.
    EXPECT_EQ(control.takeReceived().size(), 1u);  // the stalled one never reached the protocol

    control.stallNext(Endpoint::BulkIn);
    EXPECT_TRUE(readNow(*port, Endpoint::BulkIn, 8, Status::Stalled).empty());
    // The stalled read left the echoed bytes in place for the next read.
    EXPECT_EQ(readNow(*port, Endpoint::BulkIn, 8), (Bytes{1, 2, 3}));  // the data was kept

    control.stallNext(Endpoint::BulkOut);
    Bytes write{4};
    Probe stalled;
    port->submit(Endpoint::BulkOut, write, stalled.callback());
    EXPECT_EQ(stalled.status(), Status::Stalled);
    EXPECT_TRUE(control.takeReceived().empty());

    control.stallNext(Endpoint::InterruptIn);
    control.raiseInterrupt({6});
    // The stall fails the read but keeps the packet for the one after.
    EXPECT_TRUE(readNow(*port, Endpoint::InterruptIn, 8, Status::Stalled).empty());
    EXPECT_EQ(readNow(*port, Endpoint::InterruptIn, 8), (Bytes{6}));
}

// Runs `call` on its own thread while moving the frozen clock on in `step` ms strides, until it
// returns; the call sees virtual time pass in steps no larger than `step`.
template <typename F>
auto whileClockAdvances(F call, std::uint64_t step) {
    auto result = std::async(std::launch::async, call);
    // At most 100000 rounds of a 1 ms real wait put a real-time bound on a call that never
    // returns.
    for (int i = 0; i < 100000; ++i) {
        // Readiness is checked before each advance, so the clock moves no further once the call
        // has returned.
        if (result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
        dk::clock::advance(step);
    }
    return result.get();
}

TEST_F(SimCamera, ADelayedControlAnswerTimesOutWhenTheBoundIsShorter) {
    dk::clock::setSpeed(0);
    control.setRecording(true);
    const auto port = camera.open();
    std::array<std::uint8_t, 3> out{1, 2, 3};

    control.delayNext(Endpoint::Control, 30000);
    // A 30000 ms delay against a 3000 ms bound times out in 500 ms steps.
    EXPECT_EQ(whileClockAdvances([&] { return port->control(kEchoOut, out, 3000).status; }, 500),
              Status::TimedOut);
    // A transfer that timed out was never delivered, so nothing is recorded.
    EXPECT_TRUE(control.takeReceived().empty());  // the camera never saw it

    control.delayNext(Endpoint::Control, 2000);
    const std::uint64_t start = dk::clock::now();
    EXPECT_EQ(whileClockAdvances([&] { return port->control(kEchoOut, out, 30000).status; }, 500),
              Status::Ok);
    // The answer came only after at least the 2000 ms delay had passed in virtual time.
    EXPECT_GE(dk::clock::now() - start, 2000u);
    EXPECT_EQ(control.takeReceived().size(), 1u);
}

TEST_F(SimCamera, DelayedInDataAndDelayedReadsCompleteWhenVirtualTimeComes) {
    dk::clock::setSpeed(0);
    const auto port = camera.open();
    struct Case {
        const char* name;
        void (*arrange)(CameraControl&);
    };
    const Case cases[] = {
        {"data sent with a delay",
         [](CameraControl& c) { c.sendBulkIn({1}, 300); }},
        {"a read delayed by a fault",
         [](CameraControl& c) {
             c.delayNext(Endpoint::BulkIn, 300);
             c.sendBulkIn({1});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(control);
        Bytes buffer(4);
        Probe probe;
        port->submit(Endpoint::BulkIn, buffer, probe.callback());
        dk::clock::advance(299);
        // 299 ms is one short of the 300 ms delay. The 20 ms real wait checks that nothing
        // completes early.
        EXPECT_FALSE(probe.wait(std::chrono::milliseconds(20)));
        dk::clock::advance(1);
        // The last millisecond makes the read due.
        ASSERT_TRUE(probe.wait());
        EXPECT_EQ(probe.status(), Status::Ok);
        EXPECT_EQ(probe.transferred(), 1u);
    }
}

TEST_F(SimCamera, ADelayedBulkOutReachesTheProtocolWhenDueAndCanBeCancelledBefore) {
    dk::clock::setSpeed(0);
    control.setRecording(true);
    const auto port = camera.open();
    Bytes write{1, 2};

    control.delayNext(Endpoint::BulkOut, 200);
    Probe cancelled;
    const std::uint64_t id = port->submit(Endpoint::BulkOut, write, cancelled.callback());
    port->cancel(id);
    EXPECT_EQ(cancelled.status(), Status::Cancelled);
    // Moving past the due time shows that the cancelled write never reaches the protocol.
    dk::clock::advance(500);

    control.delayNext(Endpoint::BulkOut, 200);
    Probe taken;
    port->submit(Endpoint::BulkOut, write, taken.callback());
    EXPECT_EQ(taken.calls(), 0);
    dk::clock::advance(200);
    ASSERT_TRUE(taken.wait());
    EXPECT_EQ(taken.status(), Status::Ok);
    EXPECT_EQ(taken.transferred(), 2u);
    EXPECT_EQ(control.takeReceived().size(), 1u);  // only the one that was not cancelled
    // The cancelled write completed once only, with Cancelled, and did not complete again when it
    // fell due.
    EXPECT_EQ(cancelled.calls(), 1);
}

TEST_F(SimCamera, UnplugFailsEverythingRefusesOpensAndLeavesOldSessionsDead) {
    // The raw pointer is kept to reach the counter before ownership passes to the camera.
    auto* protocol = new EchoProtocol;
    const std::shared_ptr<int> unplugs = protocol->unplugs;
    control.setProtocol(std::unique_ptr<Protocol>(protocol));
    const auto port = camera.open();
    Bytes buffer(8);
    Probe pending;
    port->submit(Endpoint::InterruptIn, buffer, pending.callback());
    control.sendBulkIn({1, 2});

    control.unplug();
    EXPECT_EQ(pending.calls(), 1);
    // A pending read completes with NoDevice when the camera is unplugged.
    EXPECT_EQ(pending.status(), Status::NoDevice);
    EXPECT_EQ(*unplugs, 1);
    EXPECT_FALSE(control.plugged());
    // Opens are refused while the camera is unplugged.
    EXPECT_EQ(camera.open(), nullptr);
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);  // a replugged camera starts empty

    control.replug();
    const auto fresh = camera.open();
    ASSERT_NE(fresh, nullptr);
    std::array<std::uint8_t, 3> out{1, 2, 3};
    // Replugging does not revive a port opened before the unplug, while the fresh port works.
    EXPECT_EQ(port->control(kEchoOut, out, 3000).status, Status::NoDevice);
    EXPECT_TRUE(readNow(*port, Endpoint::BulkIn, 8, Status::NoDevice).empty());
    EXPECT_EQ(fresh->control(kEchoOut, out, 3000).status, Status::Ok);
}

TEST_F(SimCamera, ResetPutsTheCameraBackAsNew) {
    auto* protocol = new EchoProtocol;
    // A weak pointer shows whether the protocol object has been destroyed.
    const std::weak_ptr<int> alive = protocol->unplugs;
    control.setProtocol(std::unique_ptr<Protocol>(protocol));
    control.unplug();
    control.stallNext(Endpoint::BulkIn);
    control.sendBulkIn({1});
    control.setRecording(true);
    // The reset undoes each of the changes made above: the unplug, the pending stall, the queued
    // data, recording and the test's protocol.
    control.reset();

    EXPECT_TRUE(alive.expired());  // a fresh default protocol took the test's one's place
    EXPECT_TRUE(control.plugged());
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);
    const auto port = camera.open();
    ASSERT_NE(port, nullptr);
    control.sendBulkIn({2});
    EXPECT_EQ(readNow(*port, Endpoint::BulkIn, 8), (Bytes{2}));  // no stall left over
    Bytes write{3};
    port->submit(Endpoint::BulkOut, write, [](Status, std::uint32_t) {});
    EXPECT_TRUE(control.takeReceived().empty());  // recording is off again
}

TEST(SimRegistry, ACameraKeepsItsStateAcrossOpensAndCloses) {
    // The registry returns the same camera for the same name each time.
    Camera& cam = camera("registry-cam");
    EXPECT_EQ(&cam, &camera("registry-cam"));
    CameraControl byName("registry-cam");
    // Registry cameras are shared across the process, so state left by other tests is cleared
    // first.
    byName.reset();
    byName.sendBulkIn({42});
    byName.sendBulkIn({43});
    {
        const auto port = cam.open();
        Bytes buffer(1);
        Probe probe;
        port->submit(Endpoint::BulkIn, buffer, probe.callback());
        // The data was already queued, so the read completed inside submit and no wait is needed.
        EXPECT_EQ(buffer, (Bytes{42}));
    }
    // Leaving the scope destroyed the port, which closed it.
    EXPECT_EQ(byName.openPorts(), 0u);
    const auto again = camera("registry-cam").open();
    Bytes buffer(1);
    Probe probe;
    again->submit(Endpoint::BulkIn, buffer, probe.callback());
    // The second byte stayed on the camera across the close, ready for the next session.
    EXPECT_EQ(buffer, (Bytes{43}));
}

TEST(SimWire, LittleEndianFieldsAtAnyOffset) {
    std::array<std::uint8_t, 7> bytes{};
    // store32 at offset 1 writes bytes 1 to 4 low byte first, and store16 at offset 5 writes bytes
    // 5 and 6.
    wire::store32(bytes, 1, 0x04030201);
    wire::store16(bytes, 5, 0x0605);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 7>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(wire::load32(bytes, 1), 0x04030201u);
    EXPECT_EQ(wire::load16(bytes, 5), 0x0605u);
    // A load at offset 3 spans both fields and reads bytes 3 to 6 as 0x06050403.
    EXPECT_EQ(wire::load32(bytes, 3), 0x06050403u);
}

}  // namespace
}  // namespace dk::sim
