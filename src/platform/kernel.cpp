// Handles, last error, thread identity and the waits.
#include "platform/kernel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace dk::platform {
namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;
thread_local ThreadId t_threadId = 0;
std::atomic<ThreadId> g_nextThreadId{1};

// How often a waiter retries a lock file that another process holds (real time).
constexpr auto kCrossProcessPoll = std::chrono::milliseconds(1);

constexpr std::uintptr_t kFirstHandle = 0x100;
constexpr std::uintptr_t kHandleStep = 4;

// The handle table; guarded by the kernel lock.
struct HandleTable {
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    std::uintptr_t next = kFirstHandle;
};

struct KernelState {
    KernelState() {
        // Clock changes move deadlines: wake every waiter to re-check its own.
        dk::clock::subscribe([this] {
            std::lock_guard guard(core.mutex);
            core.announceAll();
        });
    }
    Kernel core;
    HandleTable handles;
};

KernelState& state() {
    // Never destroyed: threads may still close handles or abandon mutexes while the process ends.
    static KernelState* const s = new KernelState;
    return *s;
}

// One attempt to satisfy a wait, under the kernel lock. Sets `poll` when only another process
// stands in the way (nothing in this process will announce that it is gone).
std::optional<DWORD> tryToGain(std::span<const std::shared_ptr<Waitable>> objects, bool waitAll,
                               ThreadId self, bool& poll) {
    if (!waitAll) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (!objects[i]->ready(self)) continue;
            if (!objects[i]->reserve(self)) {
                poll = true;
                continue;
            }
            const bool abandoned = objects[i]->take(self);
            return (abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        }
        return std::nullopt;
    }
    for (const auto& object : objects) {
        if (!object->ready(self)) return std::nullopt;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->reserve(self)) continue;
        for (std::size_t j = 0; j < i; ++j) objects[j]->unreserve();
        poll = true;
        return std::nullopt;
    }
    std::optional<DWORD> firstAbandoned;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->take(self) && !firstAbandoned) firstAbandoned = static_cast<DWORD>(i);
    }
    return firstAbandoned ? WAIT_ABANDONED + *firstAbandoned : WAIT_OBJECT_0;
}

DWORD waitForObjects(std::span<const HANDLE> handles, bool waitAll, DWORD milliseconds) {
    const std::uint64_t deadline = dk::clock::deadlineAfter(milliseconds);
    const ThreadId self = currentThreadId();
    // Declared before the lock so that no object is destroyed while it is held.
    std::vector<std::shared_ptr<Waitable>> objects;
    objects.reserve(handles.size());
    Kernel& k = kernel();
    std::unique_lock lock(k.mutex);
    for (const HANDLE handle : handles) {
        auto object = std::dynamic_pointer_cast<Waitable>(objectOfLocked(handle));
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    if (waitAll) {
        // Gaining one object twice at once has no meaning; Windows refuses it as well.
        for (std::size_t i = 0; i < objects.size(); ++i) {
            for (std::size_t j = i + 1; j < objects.size(); ++j) {
                if (objects[i] == objects[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    Waiter waiter{objects, {}};
    bool registered = false;
    for (;;) {
        bool poll = false;
        std::optional<DWORD> result = tryToGain(objects, waitAll, self, poll);
        if (!result && deadline != dk::clock::kForever && dk::clock::now() >= deadline) {
            result = WAIT_TIMEOUT;
        }
        if (result) {
            if (registered) std::erase(k.waiters, &waiter);
            return *result;
        }
        if (!registered) {
            k.waiters.push_back(&waiter);
            registered = true;
        }
        if (deadline == dk::clock::kForever && !poll) {
            // Every change that could end this wait is announced to it (clock changes too): an
            // idle thread waiting for ever does not wake on its own.
            waiter.wake.wait(lock);
            continue;
        }
        auto slice = dk::clock::realTimeUntil(deadline);
        if (poll) slice = std::min<std::chrono::nanoseconds>(slice, kCrossProcessPoll);
        waiter.wake.wait_for(lock, slice);
    }
}

}  // namespace

ThreadId newThreadId() { return g_nextThreadId.fetch_add(1); }

ThreadId currentThreadId() {
    if (t_threadId == 0) t_threadId = newThreadId();
    return t_threadId;
}

void adoptThreadId(ThreadId id) { t_threadId = id; }

Kernel& kernel() { return state().core; }

void Kernel::announce(const KernelObject* object) {
    for (Waiter* waiter : waiters) {
        const bool waitsOnIt = std::any_of(
            waiter->objects.begin(), waiter->objects.end(),
            [object](const std::shared_ptr<Waitable>& candidate) { return candidate.get() == object; });
        if (waitsOnIt) waiter->wake.notify_one();
    }
}

void Kernel::announceAll() {
    for (Waiter* waiter : waiters) waiter->wake.notify_one();
}

HANDLE addHandle(std::shared_ptr<KernelObject> object) {
    KernelState& s = state();
    std::lock_guard guard(s.core.mutex);
    const std::uintptr_t value = s.handles.next;
    s.handles.next += kHandleStep;
    s.handles.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> objectOfLocked(HANDLE handle) {
    const auto& objects = state().handles.objects;
    const auto found = objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == objects.end() ? nullptr : found->second;
}

std::shared_ptr<KernelObject> objectOf(HANDLE handle) {
    std::lock_guard guard(kernel().mutex);
    return objectOfLocked(handle);
}

std::size_t handleCount() {
    std::lock_guard guard(kernel().mutex);
    return state().handles.objects.size();
}

}  // namespace dk::platform

using namespace dk::platform;

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;  // released after the kernel lock
    {
        KernelState& s = state();
        std::lock_guard guard(s.core.mutex);
        const auto found = s.handles.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == s.handles.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(found->second);
        s.handles.objects.erase(found);
    }
    object->handleClosed();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return waitForObjects(std::span(&handle, 1), false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return waitForObjects(std::span(handles, count), waitAll != FALSE, milliseconds);
}
