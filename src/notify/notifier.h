// The notification machinery: the interrupt listener that reassembles camera events, the queue,
// and the dispatcher thread that hands them to the host's callback.
//
// Locks: m_notificationCB and m_userData are one pair guarded by m_callbackLock (never held while
// the callback runs). m_queueHead, m_queueTail and m_queueCount are guarded by the queue mutex.
// The members that hold handles and m_releasedThreads are guarded by m_stopLock: a start and a
// stop, or two stops, of one object never interleave (a callback that disconnects may stop the
// threads while the host deletes the object).
//
// Lifetimes: the threads use only what their NotifyContext holds (the object, the exit event, a
// handle of the queue mutex), and the context lives until its last holder lets go. A thread that
// does not end within the stop's wait (a callback inside an operation that waits for the access
// mutex the stopping thread holds) is let go: its handle moves to m_releasedThreads, and the
// object is not freed before every such thread has ended (awaitReleasedThreads).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dklink/dklink.h"
#include "platform/win32.h"
#include "transport/usb_link.h"

namespace dk {

class Notifier;

// The routine the dispatcher thread hands each message to; the message stays the thread's.
using DispatchRoutine = std::uint32_t (*)(Notifier* object, void* message, std::uint32_t size);
// Finishes the deletion of an object on its own dispatcher thread (see deferDeletionToOwnThread).
using DeletionRoutine = void (*)(Notifier* object);

// One start of the notification machinery, shared by the object and its two threads; the last of
// them to let go closes the handles it holds and frees it.
struct NotifyContext {
    Notifier* object;
    DispatchRoutine dispatchRoutine;
    std::uint32_t interruptBufferSize;
    HANDLE exitEvent;   // the threads' exit event (m_hThreadExit while the start is current)
    HANDLE queueMutex;  // the threads' handle of the queue mutex (m_hQueueMutex likewise)
    HANDLE queued;      // auto-reset: set when the listener has queued a message
    DeletionRoutine deferredDeletion;  // written and run by the dispatcher thread only
    int references;                    // guarded by the context lock (notifier.cpp)
};

// One queued notification message.
struct NotificationNode {
    std::uint32_t size;
    void* message;  // a memory block
    NotificationNode* next;
};

// The queue mutex's fixed name. The name used is this followed by the user's identity: the queue
// belongs to the objects of one process, so one user's objects never switch off another's.
inline constexpr char kQueueMutexName[] = "NotificationAccessObjectName";
std::string queueMutexName();

inline constexpr std::uint32_t kQueueMutexTimeout = 30000;
inline constexpr std::uint32_t kInterruptWaitSlice = 500;
inline constexpr std::uint32_t kDispatchPeriod = 50;
inline constexpr std::uint32_t kThreadStopWait = 5000;
inline constexpr std::uint32_t kDriverVersionTimeout = 10000;
// Pause before a wait request is issued again after an error completion, so that a device that
// keeps failing at once is not asked in a hot loop.
inline constexpr std::uint32_t kInterruptRetryPause = 100;
// A notification is put together in a buffer of this size; a wait request asks for one packet
// of at most this many bytes.
inline constexpr std::uint32_t kNotificationCapacity = 64;
inline constexpr std::uint32_t kNotificationHeaderSize = 12;
// The dispatcher delivers at most one notification per period, so a camera that raises events
// faster would grow the queue for as long as the connection lasts: past this many queued
// messages the newest is dropped.
inline constexpr std::uint32_t kNotificationQueueLimit = 4096;

// The queue mutex: a null handle gives dkLLERROR_COMMUNICATION; a wait that neither gains nor
// inherits (abandoned) the mutex gives dkLLERROR_CANNOT_WAKE_UP.
std::uint32_t _GrabMutexObject(HANDLE mutex, std::uint32_t timeout);
std::uint32_t _ReleaseMutexObject(HANDLE mutex);

// Calls the object's host callback with the message's identifier, payload and length.
std::uint32_t _DispatchNotification(Notifier* pMyObj, void* message, std::uint32_t size);

class Notifier : public UsbLink {
public:
    // Starts the two threads (stopping those of an earlier start first); dkOK or
    // dkLLERROR_COMMUNICATION. Whatever a failed start leaves behind the next stop releases.
    std::uint32_t _StartNotification(DispatchRoutine dispatchRoutine,
                                     std::uint32_t interruptBufferSize);
    // Stops the threads, whether started or not; always dkOK. Waits at most 5,000 ms, and never
    // for the thread it runs on; a thread still running then is let go (see Lifetimes above).
    std::uint32_t _StopNotification();

    // Waits until every thread the stops let go has ended, but the calling thread itself; the
    // object is about to be freed.
    void awaitReleasedThreads();
    // For a deletion that runs in a callback of this object: when the calling thread is one of
    // this object's dispatcher threads, `finish` is left for it to run once the callback has
    // returned (the thread cannot wait for itself), and the result is true.
    bool deferDeletionToOwnThread(DeletionRoutine finish);

    // Takes ownership of a message block and queues it, under `queueMutex`: dkOK (also when the
    // queue mutex could not be had, or the queue is full, and the message was dropped) or
    // dkLLERROR_MEMORY.
    std::uint32_t _PushNotificationMessage(HANDLE queueMutex, void* message);
    // The oldest message (ownership passes to the caller) and its size; null and 0 when none.
    std::uint32_t _PopNotificationMessage(HANDLE queueMutex, void** message);
    // Frees every message still queued (the object is going away).
    void discardQueuedNotifications();
    // Notifications dropped because the queue was full.
    std::uint64_t droppedNotifications() const { return m_droppedNotifications.load(); }

    // The callback pair, written and read as one.
    void setCallbackPair(NotificationCallback callback, std::uintptr_t userData);
    std::pair<NotificationCallback, std::uintptr_t> callbackPair() const;

    NotificationCallback m_notificationCB = nullptr;
    std::uintptr_t m_userData = 0;

    NotifyContext* m_notifyContext = nullptr;
    NotificationNode* m_queueHead = nullptr;
    NotificationNode* m_queueTail = nullptr;
    std::uint32_t m_queueCount = 0;
    HANDLE m_hInterruptThread = INVALID_HANDLE_VALUE;
    HANDLE m_hNotificationThread = INVALID_HANDLE_VALUE;
    HANDLE m_hQueueMutex = nullptr;
    HANDLE m_hThreadExit = INVALID_HANDLE_VALUE;

protected:
    Notifier() = default;
    ~Notifier() = default;

private:
    // A thread that a stop let go, kept until it has ended.
    struct ReleasedThread {
        HANDLE handle;
        const NotifyContext* context;
        bool dispatcher;
    };

    std::uint32_t stopLocked();
    void releaseThreadHandle(HANDLE& member, const NotifyContext* context, bool dispatcher,
                             const char* closeFailure);

    mutable std::mutex m_callbackLock;
    std::mutex m_stopLock;
    std::vector<ReleasedThread> m_releasedThreads;
    std::atomic<std::uint64_t> m_droppedNotifications{0};
};

}  // namespace dk
