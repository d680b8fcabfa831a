#include "base/clock.h"

#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace dk::clock {
namespace {

using RealClock = std::chrono::steady_clock;

// Virtual time is anchored: at real instant `realAnchor` it was `virtualAnchor`, and it advances
// `speed` virtual ms per real ms from there. Every change re-anchors, so now() never goes back.
// A subscriber's wake runs under its own lock, so that unsubscribe can wait for a wake in
// progress: once unsubscribe has returned, the wake is never called again (sleep() subscribes a
// wake that reaches its own locals).
struct Subscription {
    explicit Subscription(std::function<void()> w) : wake(std::move(w)) {}
    std::mutex mutex;
    bool active = true;  // guarded by mutex
    const std::function<void()> wake;
};

struct State {
    std::mutex mutex;
    RealClock::time_point realAnchor = RealClock::now();
    double virtualAnchor = 0.0;
    double speed = 1.0;
    std::uint32_t origin = 0;
    int nextSubscriber = 1;
    std::map<int, std::shared_ptr<Subscription>> subscribers;
};

State& state() {
    static State s;
    return s;
}

double virtualNowLocked(State& s) {
    const double realMs =
        std::chrono::duration<double, std::milli>(RealClock::now() - s.realAnchor).count();
    return s.virtualAnchor + realMs * s.speed;
}

void reanchorLocked(State& s) {
    s.virtualAnchor = virtualNowLocked(s);
    s.realAnchor = RealClock::now();
}

void notifySubscribers() {
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    {
        State& s = state();
        std::lock_guard guard(s.mutex);
        for (auto& entry : s.subscribers) subscriptions.push_back(entry.second);
    }
    for (auto& subscription : subscriptions) {
        std::lock_guard guard(subscription->mutex);
        if (subscription->active) subscription->wake();
    }
}

}  // namespace

std::uint64_t now() {
    State& s = state();
    std::lock_guard guard(s.mutex);
    return static_cast<std::uint64_t>(virtualNowLocked(s));
}

std::uint32_t ticks() {
    State& s = state();
    std::lock_guard guard(s.mutex);
    return s.origin + static_cast<std::uint32_t>(static_cast<std::uint64_t>(virtualNowLocked(s)));
}

std::uint64_t deadlineAfter(std::uint32_t ms) {
    if (ms == 0xFFFFFFFFu) return kForever;
    return now() + ms;
}

std::chrono::nanoseconds realTimeUntil(std::uint64_t deadline) {
    // A frozen clock (or an endless wait) moves only when someone changes it, and every change
    // wakes the waiters; the long slice merely bounds a wait nobody wakes.
    constexpr std::chrono::nanoseconds kLongSlice = std::chrono::milliseconds(200);
    if (deadline == kForever) return kLongSlice;
    State& s = state();
    std::lock_guard guard(s.mutex);
    const double remaining = static_cast<double>(deadline) - virtualNowLocked(s);
    if (remaining <= 0) return std::chrono::nanoseconds(0);
    if (s.speed <= 0) return kLongSlice;
    const double realNs = remaining / s.speed * 1e6;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(realNs, 1e18))) +
           std::chrono::nanoseconds(1);
}

bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::uint64_t deadline, const std::function<bool()>& ready) {
    for (;;) {
        if (ready()) return true;
        if (deadline != kForever && now() >= deadline) return false;
        cv.wait_for(lock, realTimeUntil(deadline));
    }
}

void sleep(std::uint32_t ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    bool frozen = false;
    {
        State& s = state();
        std::lock_guard guard(s.mutex);
        frozen = s.speed <= 0;
        if (frozen) s.virtualAnchor += ms;
    }
    if (frozen) {
        notifySubscribers();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    const int id = subscribe([&] {
        std::lock_guard g(m);
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        waitUntil(lock, cv, deadlineAfter(ms), [] { return false; });
    }
    unsubscribe(id);
}

int subscribe(std::function<void()> wake) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    const int id = s.nextSubscriber++;
    s.subscribers.emplace(id, std::make_shared<Subscription>(std::move(wake)));
    return id;
}

void unsubscribe(int id) {
    std::shared_ptr<Subscription> subscription;
    {
        State& s = state();
        std::lock_guard guard(s.mutex);
        const auto found = s.subscribers.find(id);
        if (found == s.subscribers.end()) return;
        subscription = std::move(found->second);
        s.subscribers.erase(found);
    }
    std::lock_guard guard(subscription->mutex);  // waits for a wake in progress
    subscription->active = false;
}

void setSpeed(double virtualPerReal) {
    {
        State& s = state();
        std::lock_guard guard(s.mutex);
        reanchorLocked(s);
        s.speed = std::max(0.0, virtualPerReal);
    }
    notifySubscribers();
}

double speed() {
    State& s = state();
    std::lock_guard guard(s.mutex);
    return s.speed;
}

void advance(std::uint64_t ms) {
    {
        State& s = state();
        std::lock_guard guard(s.mutex);
        reanchorLocked(s);
        s.virtualAnchor += static_cast<double>(ms);
    }
    notifySubscribers();
}

void setTicks(std::uint32_t tickCount) {
    {
        State& s = state();
        std::lock_guard guard(s.mutex);
        s.origin = tickCount - static_cast<std::uint32_t>(
                                   static_cast<std::uint64_t>(virtualNowLocked(s)));
    }
    notifySubscribers();
}

void reset() {
    {
        State& s = state();
        std::lock_guard guard(s.mutex);
        reanchorLocked(s);
        s.speed = 1.0;
        s.origin = 0;
    }
    notifySubscribers();
}

}  // namespace dk::clock
