// The kernel-object model of the platform layer (internal).
//
// Handles are opaque values (multiples of 4 from 0x100, never reused) in one process-wide table
// that maps them to shared objects, so a stale or foreign handle is found out instead of being
// followed. Every waitable state (events, mutexes, threads) is guarded by one kernel lock, which
// makes a wait for all of several objects atomic. A change that may let a wait succeed wakes only
// the threads waiting on the changed object, so that a thread's signals (an event per transfer)
// do not wake every other waiting thread of the process; clock changes wake every waiter, so
// waits see accelerated or advanced time.
//
// Lock order: a device object's lock may be held while the kernel lock is taken (a completion
// signals its event), never the other way round. No object is destroyed under the kernel lock:
// callers keep their shared_ptr locals alive until the lock is released, because a mutex's
// destructor takes the lock of the named-object table.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/win32.h"

namespace dk::platform {

// Identity of a thread for mutex ownership: unique in the process, never reused, never 0.
using ThreadId = std::uint64_t;
ThreadId currentThreadId();
// Gives the calling thread an identity allocated by newThreadId() (a thread the layer starts
// takes the identity its creator already reported).
void adoptThreadId(ThreadId id);
ThreadId newThreadId();

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Called without the kernel lock, after one of the object's handles has been closed.
    virtual void handleClosed() {}
};

// An object a wait can gain. Every member is called with the kernel lock held, by the waiting
// thread `self`.
class Waitable : public KernelObject {
public:
    // Whether `self` could gain the object now, as far as this process can tell.
    virtual bool ready(ThreadId self) const = 0;
    // Takes what lies outside the process (a named mutex's lock file); false when another process
    // holds it, so the waiter must poll. Followed by take() or unreserve().
    virtual bool reserve(ThreadId /*self*/) { return true; }
    virtual void unreserve() {}
    // Gains the object for `self`; true when it was gained abandoned.
    virtual bool take(ThreadId self) = 0;
};

// A thread inside a wait: the objects it waits on, and where it is woken.
struct Waiter {
    std::span<const std::shared_ptr<Waitable>> objects;
    std::condition_variable wake;
};

struct Kernel {
    std::mutex mutex;
    std::vector<Waiter*> waiters;  // guarded by mutex

    // With the mutex held: `object` may now be gained (signalled, released, ended); wakes the
    // threads waiting on it. A change that makes an object unavailable needs no announcement.
    void announce(const KernelObject* object);
    // With the mutex held: wakes every waiter (a clock change moves every deadline).
    void announceAll();
};
Kernel& kernel();

// Adds a handle to `object`.
HANDLE addHandle(std::shared_ptr<KernelObject> object);
// The object of a handle, or null for null, INVALID_HANDLE_VALUE, closed or foreign values.
std::shared_ptr<KernelObject> objectOf(HANDLE handle);
std::shared_ptr<KernelObject> objectOfLocked(HANDLE handle);  // kernel lock held

template <typename T>
std::shared_ptr<T> objectAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(objectOf(handle));
}

std::size_t handleCount();

// Called by a thread that ends: every mutex it still owns becomes abandoned. Runs on its own at
// the exit of any thread that has owned a mutex; threads the layer starts call it before their
// handle is signalled, so a waiter on the thread sees the mutexes already abandoned.
void abandonMutexesOfCurrentThread();

std::size_t runningThreadCount();
std::size_t loadedModuleCount();

}  // namespace dk::platform
