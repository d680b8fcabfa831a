// Reassembly of notifications, the queue, the dispatcher thread and the listener.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "notify/notification_assembler.h"
#include "notify/notifier.h"
#include "platform/test_hooks.h"
#include "support/notification_recorder.h"
#include "support/platform_fixture.h"
#include "support/scripted_device.h"
#include "support/wire.h"
#include "util/byte_order.h"
#include "util/memory_block.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using test::onInterrupt;
using test::ScriptedDevice;
using test::wire::Bytes;
using test::wire::concat;
using test::wire::le32;

// Builds a notification of `length` bytes: three little-endian words (0, id, length) as a 12-byte
// header, then `fill` up to `length`; e.g. notification(5, 16) is the header plus four bytes of
// 0xAB, so the length counts the header too.
Bytes notification(std::uint32_t id, std::uint32_t length, std::uint8_t fill = 0xAB) {
    Bytes out = le32({0, id, length});
    out.resize(length, fill);
    return out;
}

// Copies `count` bytes starting at `from`; the caller keeps from + count within the input.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Feeds packets to an assembler; returns the messages it completed.
std::vector<Bytes> assemble(const std::vector<Bytes>& packets) {
    // A fresh assembler for each call, so no partly gathered message carries over from one case to
    // the next; it gathers into a block of kNotificationCapacity bytes.
    NotificationAssembler assembler{BlockPtr{DKUTL_AllocMemory(kNotificationCapacity)}};
    std::vector<Bytes> messages;
    for (const Bytes& packet : packets) {
        // Each packet sits at the start of a zeroed buffer of the full capacity, so each packet
        // must fit in kNotificationCapacity bytes.
        Bytes buffer(kNotificationCapacity, 0);
        std::memcpy(buffer.data(), packet.data(), packet.size());
        void* message = nullptr;
        // Only a Complete outcome hands out a message block; its length comes from the block's own
        // size, and the block is freed here, so the caller owns it.
        if (assembler.take(buffer.data(), static_cast<std::uint32_t>(packet.size()), nullptr,
                           &message) == NotificationAssembler::Outcome::Complete) {
            const auto* p = static_cast<const std::uint8_t*>(message);
            messages.emplace_back(p, p + DkUtl_GetMemorySize(message));
            DkUtl_FreeMemory(message);
        }
    }
    return messages;
}

TEST(NotificationAssembler, PutsNotificationsTogetherFromTheirPackets) {
    const Bytes sixteen = notification(5, 16);
    const Bytes twenty = notification(6, 20);
    const Bytes forty = notification(7, 40);
    const Bytes hundred = notification(8, 100);
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        std::vector<Bytes> messages;
    };
    // The short start: an 8-byte packet, then one whose first word is the whole length.
    const Bytes shortSecond = concat({le32({20, 0x99, 0x77}), Bytes(0)});
    // Worked cases: "short start" is 8 bytes of a 20-byte notification plus a 12-byte packet, 20
    // in all; in "every gathered byte" a 40-byte announcement still yields all 64 gathered bytes;
    // a zero-length packet in the middle is skipped and 12 + 8 completes the twenty; 40 + 40 of a
    // 100-byte notification passes 64, so both are lost and only the sixteen that follows arrives.
    const Case cases[] = {
        {"one packet", {sixteen}, {sixteen}},
        {"short start", {slice(twenty, 0, 8), shortSecond},
         {concat({slice(twenty, 0, 8), shortSecond})}},
        {"every gathered byte is delivered",
         {slice(forty, 0, 32), Bytes(32, 0x11)},
         {concat({slice(forty, 0, 32), Bytes(32, 0x11)})}},
        {"a packet announcing nothing is dropped, also mid-way",
         {slice(twenty, 0, 12), le32({1, 2, 0}), slice(twenty, 12, 8)},
         {twenty}},
        {"a notification past 64 bytes is dropped with its overflowing packet",
         {slice(hundred, 0, 40), slice(hundred, 40, 40), sixteen},
         {sixteen}},
        {"a message shorter than its header is never delivered",
         {Bytes{1, 2, 3, 4, 5, 6, 7, 8}, Bytes{2, 0}, sixteen},
         {sixteen}},
    };
    // SCOPED_TRACE names the case in any failure, since one loop checks them all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assemble(c.packets), c.messages);
    }
}

TEST(NotificationAssembler, TracesWhatItWaitsFor) {
    hooks::TraceCapture trace;
    const Bytes twenty = notification(6, 20);
    assemble({slice(twenty, 0, 8)});
    // After 8 of 20 announced bytes the trace shows what is still missing, 20 − 8 = 12, beside the
    // 8 gathered.
    EXPECT_TRUE(trace.contains("msaSize(12) totalCount(8) "));
}

// ----- the dispatcher and the listener, on their threads -----

struct TestNotifier : Notifier {};

// Runs a notifier whose callback is the recorder and holds its own handle to the queue mutex;
// TearDown checks that every memory block allocated during the test has been freed.
class NotifierTest : public test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        dk::clock::setSpeed(50);  // the threads' 5,000 ms stop wait stays 100 ms of real time
        // Taken before anything is allocated, so TearDown can compare the live count against it.
        blocksAtStart_ = memory_block_test::liveBlockCount();
        notifier.setCallbackPair(test::NotificationRecorder::record, recorder.userValue());
        // Opened by the same name the notifier uses, so push locks the very queue the notifier's
        // threads read.
        queueMutex_ = CreateMutexA(nullptr, FALSE, queueMutexName().c_str());
        ASSERT_NE(queueMutex_, nullptr);
    }
    void TearDown() override {
        // Order matters: the threads stop and released ones are awaited before the mutex and port
        // close, and queued messages are discarded last so their blocks count as freed.
        notifier._StopNotification();
        notifier.awaitReleasedThreads();
        CloseHandle(queueMutex_);
        notifier.ScanMngrClosePort();
        notifier.discardQueuedNotifications();
        EXPECT_EQ(memory_block_test::liveBlockCount(), blocksAtStart_);
        PlatformTest::TearDown();
    }

    // Queues a message as the listener does, waking a running dispatcher.
    void push(const Bytes& message) {
        void* block = DKUTL_AllocMemory(static_cast<std::uint32_t>(message.size()));
        std::memcpy(block, message.data(), message.size());
        ASSERT_EQ(notifier._PushNotificationMessage(queueMutex_, block), dkOK);
        // The event is set only once a start has created the context; before that the message just
        // waits in the queue.
        if (notifier.m_notifyContext != nullptr) SetEvent(notifier.m_notifyContext->queued);
    }

    test::NotificationRecorder recorder;
    TestNotifier notifier;

private:
    std::size_t blocksAtStart_ = 0;
    HANDLE queueMutex_ = nullptr;  // the test's own handle of the queue mutex
};

TEST_F(NotifierTest, DeliversQueuedMessagesInOrderAtMostOneEveryFiftyMilliseconds) {
    ASSERT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkOK);
    // The header length includes the header: 16 leaves the 4-byte payload 0xCAFE, 12 leaves none,
    // 14 leaves two bytes.
    push(concat({le32({0, 5, 16}), le32({0xCAFE})}));
    push(le32({0, 6, 12}));
    push(concat({le32({0, 7, 14}), Bytes{1, 2}}));
    ASSERT_TRUE(recorder.waitFor(3));
    // Stopping before reading the recorder keeps the list from growing while it is checked.
    notifier._StopNotification();
    const auto deliveries = recorder.deliveries();

    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].id, 5u);
    EXPECT_EQ(deliveries[0].payload, le32({0xCAFE}));
    EXPECT_EQ(deliveries[0].user, recorder.userValue());
    EXPECT_EQ(deliveries[1].id, 6u);
    EXPECT_TRUE(deliveries[1].payload.empty());
    EXPECT_EQ(deliveries[2].payload, (Bytes{1, 2}));
    for (std::size_t i = 1; i < 3; ++i) {
        // Successive deliveries are at least 50 ms apart on the recorder's timestamps.
        EXPECT_GE(deliveries[i].at - deliveries[i - 1].at, 50u);
    }
}

TEST_F(NotifierTest, MessagesQueuedAtStopAreDeliveredAfterTheNextStart) {
    ASSERT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkOK);
    notifier._StopNotification();
    // The queue outlives the threads; the next start's dispatcher delivers what waits there.
    push(le32({0, 9, 12}));
    ASSERT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkOK);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.deliveries()[0].id, 9u);
}

// With no callback the dispatcher still pops each message and drops it, which only the trace
// shows; the loop polls for up to about 5,000 ms.
TEST_F(NotifierTest, WithoutACallbackMessagesAreTakenOutAndDropped) {
    notifier.setCallbackPair(nullptr, 0);
    hooks::TraceCapture trace;
    ASSERT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkOK);
    push(le32({0, 9, 12}));
    for (int i = 0; i < 5000 && !trace.contains("pMyObj->m_notificationCB = 0."); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(trace.contains("pMyObj->m_notificationCB = 0."));
}

// Each resource fails on its first request; the start then fails with dkLLERROR_COMMUNICATION, and
// a stop still succeeds and leaves neither context nor queue mutex behind.
TEST_F(NotifierTest, StartFailuresLeaveNothingTheNextStopCannotRelease) {
    struct Case {
        hooks::Resource resource;
        const char* trace;
    };
    for (const Case c : {Case{hooks::Resource::Allocation, nullptr},
                         Case{hooks::Resource::Mutex, nullptr},
                         Case{hooks::Resource::Event, "m_hThreadExit\x82\xCC\x83N\x83\x8A\x83G"
                                                      "\x81[\x83g\x8E\xB8\x94s"}}) {
        hooks::TraceCapture trace;
        hooks::failNth(c.resource, 1);
        EXPECT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkLLERROR_COMMUNICATION);
        hooks::clearFailures();
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace));
        }
        EXPECT_EQ(notifier._StopNotification(), dkOK);
        EXPECT_EQ(notifier.m_notifyContext, nullptr);
        EXPECT_EQ(notifier.m_hQueueMutex, nullptr);
    }
    // The interrupt thread cannot start: the dispatcher that did start is stopped by the stop.
    hooks::TraceCapture trace;
    // The first thread request succeeds and the second fails, so one thread is running when the
    // start reports its failure.
    hooks::failNth(hooks::Resource::Thread, 2);
    EXPECT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkLLERROR_COMMUNICATION);
    hooks::clearFailures();
    EXPECT_TRUE(trace.contains("CreateThread error for Interrupt event"));
}

// A second start stops the first start's threads instead of orphaning them.
TEST_F(NotifierTest, ASecondStartStopsTheFirstThreads) {
    ASSERT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkOK);
    ASSERT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkOK);
    // After two starts only two threads run: the first start's pair was stopped.
    EXPECT_EQ(hooks::runningThreadCount(), 2u);
}

TEST_F(NotifierTest, TheListenerReassemblesInterruptPacketsAndCancelsItsWaitAtStop) {
    ScriptedDevice device{"notify"};
    ASSERT_EQ(notifier.ScanMngrOpenPort(device.path().c_str()), dkOK);
    const Bytes twenty = notification(0x77, 20, 0x5C);
    // 0x33 arrives whole with four payload bytes of 0x44; 0x77 comes as 8 bytes, then a packet
    // whose first word is 20 followed by the last 8 bytes of the notification, 20 bytes in all;
    // the empty packet yields nothing.
    device.script({
        onInterrupt(64).send(notification(0x33, 16, 0x44)),
        onInterrupt(64).send(slice(twenty, 0, 8)),
        onInterrupt(64).send(concat({le32({20}), slice(twenty, 12, 8)})),
        onInterrupt(64).send({}),
    });
    ASSERT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkOK);
    ASSERT_TRUE(recorder.waitFor(2));
    // Five transfers: the four scripted ones and a further wait that is still pending when the
    // stop comes.
    ASSERT_TRUE(device.waitForTransfers(test::Kind::InterruptIn, 5));
    notifier._StopNotification();
    EXPECT_EQ(device.pending(test::Kind::InterruptIn), 0u) << "the wait must be cancelled";
    const auto deliveries = recorder.deliveries();
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].id, 0x33u);
    EXPECT_EQ(deliveries[0].payload, Bytes(4, 0x44));
    EXPECT_EQ(deliveries[1].id, 0x77u);
    EXPECT_EQ(deliveries[1].payload.size(), 8u);
    EXPECT_TRUE(device.allConsumed());
}

TEST_F(NotifierTest, AnUnpluggedDeviceEndsTheListener) {
    ScriptedDevice device{"gone"};
    ASSERT_EQ(notifier.ScanMngrOpenPort(device.path().c_str()), dkOK);
    hooks::TraceCapture trace;
    ASSERT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkOK);
    ASSERT_TRUE(device.waitForTransfers(test::Kind::InterruptIn, 1));
    device.unplug();
    // Polls for up to about 5,000 ms until the listener's thread has ended.
    for (int i = 0; i < 5000 && hooks::runningThreadCount() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(hooks::runningThreadCount(), 1u) << "only the dispatcher is left";
    EXPECT_EQ(device.transfers(test::Kind::InterruptIn).size(), 1u) << "no hot loop";
}

// A stall or a transfer error ends one wait request, not the listener: it asks again, after a
// pause, and the next event still arrives. Only a device that is gone ends it.
TEST_F(NotifierTest, TheListenerAsksAgainAfterAnErrorCompletion) {
    ScriptedDevice device{"stalls"};
    ASSERT_EQ(notifier.ScanMngrOpenPort(device.path().c_str()), dkOK);
    // A stall, then an error, then a notification: the listener must reissue its request after
    // each of the first two.
    device.script({
        onInterrupt(64).stall(),
        onInterrupt(64).fail(test::Status::Error),
        onInterrupt(64).send(notification(0x33, 16)),
    });
    ASSERT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkOK);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.deliveries()[0].id, 0x33u);
    // Four requests: the three scripted and the wait that follows the delivery.
    ASSERT_TRUE(device.waitForTransfers(test::Kind::InterruptIn, 4));
    const auto issued = device.transfers(test::Kind::InterruptIn);
    EXPECT_GE(issued[1].at - issued[0].at, kInterruptRetryPause) << "no hot loop";
    EXPECT_GE(issued[2].at - issued[1].at, kInterruptRetryPause);
    notifier._StopNotification();
    EXPECT_TRUE(device.allConsumed());
}

// The queue holds at most kNotificationQueueLimit messages: the newest is dropped past that, and
// counted.
TEST_F(NotifierTest, AFullQueueDropsTheNewestMessage) {
    hooks::TraceCapture trace;
    // Ids run from 0 to limit + 1; the last two find the queue full and are dropped.
    for (std::uint32_t i = 0; i < kNotificationQueueLimit + 2; ++i) push(le32({0, i, 12}));
    EXPECT_EQ(notifier.m_queueCount, kNotificationQueueLimit);
    EXPECT_EQ(notifier.droppedNotifications(), 2u);
    EXPECT_EQ(trace.count("Notification queue full: message dropped"), 2u);
    void* message = nullptr;
    // TEST_F bodies cannot reach the fixture's private handle, so the test opens its own by name.
    const HANDLE queueMutex = CreateMutexA(nullptr, FALSE, queueMutexName().c_str());
    // The pop returns the message's size, 12; the id at offset 4 is 0, so the queue is first in,
    // first out.
    ASSERT_EQ(notifier._PopNotificationMessage(queueMutex, &message), 12u);
    EXPECT_EQ(le::load32(static_cast<const std::uint8_t*>(message) + 4), 0u) << "the oldest stays first";
    DkUtl_FreeMemory(message);
    CloseHandle(queueMutex);
    push(le32({0, 7, 12}));
    EXPECT_EQ(notifier.droppedNotifications(), 2u) << "room again";
}

// A callback that stops the notification threads runs on the dispatcher thread, which the stop
// must not wait for; the thread ends by itself and frees what it used.
TEST_F(NotifierTest, ACallbackMayStopTheThreadsItRunsOn) {
    // Static, because a lambda without captures is the only kind that converts to the callback's
    // function pointer.
    static TestNotifier* target = nullptr;
    static std::atomic<bool> returned{false};
    target = &notifier;
    returned = false;
    notifier.setCallbackPair(
        [](std::uint32_t, const void*, std::uint32_t, std::uintptr_t) -> std::uint32_t {
            target->_StopNotification();
            returned = true;
            return 0;
        },
        0);
    ASSERT_EQ(notifier._StartNotification(_DispatchNotification, 64), dkOK);
    push(le32({0, 1, 12}));
    // Waits until the callback has returned and no thread at all is left, the dispatcher included.
    for (int i = 0; i < 5000 && (!returned || hooks::runningThreadCount() != 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(returned);
    EXPECT_EQ(hooks::runningThreadCount(), 0u);
    // The dispatcher, ending by itself, released the context as well.
    EXPECT_EQ(notifier.m_notifyContext, nullptr);
}

}  // namespace
}  // namespace dk
