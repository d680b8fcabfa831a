// Handles, events, waits, threads, time and failure injection.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "support/platform_fixture.h"

namespace {

using dk::platform::test::Repeat;
using dk::platform::test::Resource;

class KernelTest : public dk::test::PlatformTest {};

HANDLE manualEvent(bool signalled = false) {
    return CreateEventA(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
}

HANDLE autoEvent(bool signalled = false) {
    return CreateEventA(nullptr, FALSE, signalled ? TRUE : FALSE, nullptr);
}

// Runs `wait` on another thread and lets the test look at its result later.
std::future<DWORD> waitElsewhere(std::function<DWORD()> wait) {
    // std::launch::async always starts a new thread, and the future it returns blocks in its
    // destructor until `wait` returns, so each test must signal whatever its waiter waits on
    // before that future goes out of scope.
    return std::async(std::launch::async, std::move(wait));
}

bool stillWaiting(std::future<DWORD>& result) {
    // True when no result arrived within 30 ms of real time; this suggests the other thread is
    // blocked but does not prove it.
    return result.wait_for(std::chrono::milliseconds(30)) == std::future_status::timeout;
}

TEST_F(KernelTest, NoHandleAndStaleHandlesFailWithoutEffect) {
    // A handle that was valid once and is closed before the loop, so every call below sees a stale
    // value.
    const HANDLE closed = manualEvent();
    ASSERT_TRUE(CloseHandle(closed));
    // A made-up value that no creation call here returned.
    const HANDLE foreign = reinterpret_cast<HANDLE>(std::uintptr_t{0x1234567});
    for (const HANDLE bad : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, closed, foreign}) {
        // Cleared first, so the ERROR_INVALID_HANDLE checked next can only have come from
        // CloseHandle itself.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_FALSE(ReleaseMutex(bad));
        // An endless wait on no handle fails at once.
        EXPECT_EQ(WaitForSingleObject(bad, INFINITE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(KernelTest, CallsOnTheWrongKindOfHandleFail) {
    const HANDLE event = manualEvent();
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    // Each call checks the kind of its object: a mutex cannot be set as an event, and an event
    // cannot be released as a mutex.
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // the mutex is unchanged
    // The mutex was created unowned, so the wait above gained it; releasing that ownership leaves
    // it free before it is closed.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST_F(KernelTest, HandlesAreNotReused) {
    const HANDLE first = manualEvent();
    ASSERT_TRUE(CloseHandle(first));
    const HANDLE second = manualEvent();
    // The next handle gets a new value, and the stale `first` stays invalid rather than reaching
    // the new event.
    EXPECT_NE(first, second);
    EXPECT_FALSE(SetEvent(first));
    EXPECT_TRUE(CloseHandle(second));
}

TEST_F(KernelTest, ManualEventStaysSignalledAutoEventReleasesOneWait) {
    // `secondWait` is what a second zero-timeout wait returns after one SetEvent: a manual event
    // is still signalled, while an auto event was cleared by the first wait.
    struct Case {
        bool manual;
        DWORD secondWait;
    };
    for (const Case c : {Case{true, WAIT_OBJECT_0}, Case{false, WAIT_TIMEOUT}}) {
        SCOPED_TRACE(c.manual ? "manual" : "auto");
        const HANDLE event = c.manual ? manualEvent() : autoEvent();
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
        // Set and then reset: ResetEvent clears either kind without any wait.
        EXPECT_TRUE(SetEvent(event));
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(event));
    }
    // An auto event created signalled satisfies the first wait at once.
    const HANDLE initiallySet = autoEvent(true);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(initiallySet));
}

TEST_F(KernelTest, AutoEventWakesExactlyOneOfTwoWaiters) {
    const HANDLE event = autoEvent();
    // Both threads block on the same unsignalled auto event.
    auto first = waitElsewhere([event] { return WaitForSingleObject(event, INFINITE); });
    auto second = waitElsewhere([event] { return WaitForSingleObject(event, INFINITE); });
    ASSERT_TRUE(stillWaiting(first));
    SetEvent(event);
    // One waiter is released; the other is released by the next SetEvent only.
    const auto woken = [&] {
        // Counts the futures that already hold a result, without blocking.
        return int{first.wait_for(std::chrono::seconds(0)) == std::future_status::ready} +
               int{second.wait_for(std::chrono::seconds(0)) == std::future_status::ready};
    };
    // Spins for up to 10 s of real time until one waiter wakes, then allows 30 ms more for a wrong
    // second wake to show before counting.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (woken() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(woken(), 1);
    SetEvent(event);
    // The second SetEvent released the other waiter, so both results arrive, and that wake
    // consumed the auto event again.
    EXPECT_EQ(first.get(), WAIT_OBJECT_0);
    EXPECT_EQ(second.get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_F(KernelTest, WaitAnyGainsTheLowestSignalledObject) {
    // Index 0 is clear; indexes 1 and 2 are signalled.
    std::array<HANDLE, 3> events = {autoEvent(), autoEvent(true), autoEvent(true)};
    // Wait-any returns WAIT_OBJECT_0 plus the lowest signalled index and, because these are auto
    // events, consumes only that one: the calls return 1, then 2, then time out.
    EXPECT_EQ(WaitForMultipleObjects(3, events.data(), FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events.data(), FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events.data(), FALSE, 0), WAIT_TIMEOUT);
    for (const HANDLE event : events) CloseHandle(event);
}

TEST_F(KernelTest, WaitAllGainsEverythingAtOnceOrNothing) {
    std::array<HANDLE, 2> events = {autoEvent(true), autoEvent()};
    // The second is not signalled: the first must not be consumed by the failed wait.
    EXPECT_EQ(WaitForMultipleObjects(2, events.data(), TRUE, 0), WAIT_TIMEOUT);
    // Blocks because events[1] is still clear, and events[0] stays signalled meanwhile.
    auto all = waitElsewhere(
        [&events] { return WaitForMultipleObjects(2, events.data(), TRUE, INFINITE); });
    ASSERT_TRUE(stillWaiting(all));
    SetEvent(events[1]);
    // Once events[1] is set, the wait gains both together and, because both are auto events,
    // clears both.
    EXPECT_EQ(all.get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_TIMEOUT);
    for (const HANDLE event : events) CloseHandle(event);
}

TEST_F(KernelTest, WaitArgumentsThatNameNothingFail) {
    const HANDLE event = manualEvent(true);
    // A null entry fails the whole wait even though `event` is signalled.
    std::array<HANDLE, 2> withBad = {event, nullptr};
    EXPECT_EQ(WaitForMultipleObjects(2, withBad.data(), FALSE, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    std::array<HANDLE, 2> twice = {event, event};
    // The same handle twice is refused for wait-all with ERROR_INVALID_PARAMETER, but accepted for
    // wait-any, which gains index 0.
    EXPECT_EQ(WaitForMultipleObjects(2, twice.data(), TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(2, twice.data(), FALSE, 0), WAIT_OBJECT_0);
    std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, event);
    // A count of zero and a count above MAXIMUM_WAIT_OBJECTS both fail; only the error of the
    // second is checked.
    EXPECT_EQ(WaitForMultipleObjects(0, tooMany.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, tooMany.data(), FALSE, 0),
              WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(event);
}

TEST_F(KernelTest, TimeOutEndsExactlyAtItsVirtualDeadline) {
    // Speed 0 freezes the virtual clock, so the 30000 ms timeout can run out only through the
    // advances below.
    dk::clock::setSpeed(0);
    const HANDLE event = manualEvent();
    std::atomic<bool> started = false;
    auto wait = waitElsewhere([event, &started] {
        started = true;
        return WaitForSingleObject(event, 30000);
    });
    // The frozen clock stands still until the waiter has taken its deadline from it.
    while (!started) std::this_thread::yield();
    // Real time for the waiter to get from setting `started` into the wait itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One millisecond short of the deadline, so the waiter must still be blocked.
    dk::clock::advance(29999);
    EXPECT_TRUE(stillWaiting(wait));
    // The last millisecond reaches the deadline exactly; the waiter then has 20 s of real time to
    // return.
    dk::clock::advance(1);
    const bool ended = wait.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    SetEvent(event);  // never leave the waiter behind, whatever happened
    EXPECT_TRUE(ended);
    // If the timeout never fired, the SetEvent above woke the waiter with WAIT_OBJECT_0, so `get`
    // returns instead of hanging and the expectation fails visibly.
    EXPECT_EQ(wait.get(), ended ? WAIT_TIMEOUT : WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_F(KernelTest, LongTimeOutsPassQuicklyOnTheAcceleratedClock) {
    // At speed 10000 the two 30 s virtual timeouts must together take under 5 s of real time.
    dk::clock::setSpeed(10000);
    const HANDLE event = manualEvent();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 30000), WAIT_TIMEOUT);
    // Duplicate handles are accepted for wait-any.
    std::array<HANDLE, 2> both = {event, event};
    EXPECT_EQ(WaitForMultipleObjects(2, both.data(), FALSE, 30000), WAIT_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    CloseHandle(event);
}

TEST_F(KernelTest, SleepAndTickCountRunOnTheClock) {
    dk::clock::setSpeed(0);
    // Starts 16 ticks before the 32-bit counter wraps.
    dk::clock::setTicks(0xFFFFFFF0u);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x10 is 2^32, which a 32-bit DWORD holds as 0.
    dk::clock::advance(0x10);
    EXPECT_EQ(GetTickCount(), 0u);  // wraps
    Sleep(30000);  // a frozen clock is moved by the sleep itself
    // 0 plus the 30000 ms slept.
    EXPECT_EQ(GetTickCount(), 30000u);
}

// Thread procedure that signals the event passed as its argument and then returns.
unsigned setEventAndReturn(void* argument) {
    SetEvent(static_cast<HANDLE>(argument));
    return 7;
}

TEST_F(KernelTest, ThreadHandleIsSignalledWhenTheThreadHasEnded) {
    const HANDLE release = manualEvent();
    // Filled in by _beginthreadex with the id of the new thread.
    unsigned id = 0;
    auto proc = [](void* argument) -> unsigned {
        WaitForSingleObject(static_cast<HANDLE>(argument), INFINITE);
        return 0;
    };
    const auto thread =
        reinterpret_cast<HANDLE>(crt::_beginthreadex(nullptr, 0, proc, release, 0, &id));
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // The new thread runs, blocked on `release`, and is the only thread counted.
    EXPECT_EQ(dk::platform::test::runningThreadCount(), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(release);
    // Returns once the procedure of the thread has returned.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    // By the time the handle is signalled, the thread no longer counts as running.
    EXPECT_EQ(dk::platform::test::runningThreadCount(), 0u);
    CloseHandle(thread);
    CloseHandle(release);
}

TEST_F(KernelTest, ThreadRunsOnAfterItsHandleIsClosed) {
    const HANDLE done = manualEvent();
    const auto thread = crt::_beginthreadex(nullptr, 0, setEventAndReturn, done, 0, nullptr);
    ASSERT_NE(thread, 0u);
    // Closed at once; the thread keeps running and still sets `done`.
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    while (dk::platform::test::runningThreadCount() != 0) std::this_thread::yield();
    CloseHandle(done);
}

// Creates one object of the kind and returns it (null on failure).
HANDLE create(Resource resource) {
    switch (resource) {
        case Resource::Event: return manualEvent();
        case Resource::Mutex: return CreateMutexA(nullptr, FALSE, nullptr);
        case Resource::Thread:
            return reinterpret_cast<HANDLE>(
                crt::_beginthreadex(nullptr, 0, [](void*) { return 0u; }, nullptr, 0, nullptr));
        // LPTR gives 16 zeroed bytes, and the pointer is returned as a HANDLE that must be freed
        // with LocalFree, not closed.
        case Resource::Allocation: return LocalAlloc(LPTR, 16);
    }
    // Every enumerator returns from the switch, so this covers only values outside the
    // enumeration.
    return nullptr;
}

void destroy(Resource resource, HANDLE object) {
    if (resource == Resource::Allocation) {
        LocalFree(object);
        return;
    }
    // Waits for the thread to end so that it is no longer counted as running when the next case
    // starts.
    if (resource == Resource::Thread) WaitForSingleObject(object, INFINITE);
    CloseHandle(object);
}

TEST_F(KernelTest, InjectionFailsTheNthCallOnceOrFromThenOn) {
    struct Case {
        Repeat repeat;
        std::array<bool, 4> succeeds;  // calls 1..4 with n = 2
    };
    // With n = 2, Once fails only call 2, while FromThenOn fails call 2 and every later call.
    const Case cases[] = {{Repeat::Once, {true, false, true, true}},
                          {Repeat::FromThenOn, {true, false, false, false}}};
    for (const Resource resource :
         {Resource::Event, Resource::Mutex, Resource::Thread, Resource::Allocation}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "resource " << static_cast<int>(resource)
                                            << " repeat " << static_cast<int>(c.repeat));
            // Arms the second call for `resource` on this thread to fail, once or from then on as
            // `c.repeat` says.
            dk::platform::test::failNth(resource, 2, c.repeat);
            for (std::size_t call = 0; call < c.succeeds.size(); ++call) {
                // injectionHit turns true once the armed call has been made: it is false before
                // calls 1 and 2 and true before calls 3 and 4.
                EXPECT_EQ(dk::platform::test::injectionHit(resource), call >= 2);
                SetLastError(ERROR_SUCCESS);
                const HANDLE object = create(resource);
                EXPECT_EQ(object != nullptr, c.succeeds[call]) << "call " << call + 1;
                if (object == nullptr) {
                    // An injected failure reports ERROR_NOT_ENOUGH_MEMORY for each of the four
                    // kinds, threads and events included.
                    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
                } else {
                    destroy(resource, object);
                }
            }
            // Disarms the failure and resets the hit flag before the next case.
            dk::platform::test::clearFailures();
            EXPECT_FALSE(dk::platform::test::injectionHit(resource));
        }
    }
}

TEST_F(KernelTest, InjectionCountsOnlyTheCallingThreadsCalls) {
    // Both are armed on this thread with n = 1, so every call fails from the first one on.
    dk::platform::test::failNth(Resource::Allocation, 1, Repeat::FromThenOn);
    dk::platform::test::failNth(Resource::Event, 1, Repeat::FromThenOn);
    std::thread other([] {
        // crt::malloc counts as an Allocation call, as the failure on this thread below shows.
        void* memory = crt::malloc(8);
        EXPECT_NE(memory, nullptr);
        crt::free(memory);
        const HANDLE event = manualEvent();
        EXPECT_NE(event, nullptr);
        CloseHandle(event);
    });
    other.join();
    // The calls of the other thread neither failed nor counted toward the failure armed on this
    // thread.
    EXPECT_FALSE(dk::platform::test::injectionHit(Resource::Event));
    // The first calls of this thread do fail.
    EXPECT_EQ(crt::malloc(8), nullptr);
    EXPECT_EQ(manualEvent(), nullptr);
    EXPECT_TRUE(dk::platform::test::injectionHit(Resource::Allocation));
}

}  // namespace
