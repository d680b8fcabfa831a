// The notification machinery: the interrupt listener that reassembles camera events, the queue,
// and the dispatcher thread that hands them to the host's callback.
//
// Locks: m_notificationCB and m_userData are one pair guarded by m_callbackLock (never held while
// the callback runs). m_queueHead and m_queueTail are guarded by the named queue mutex
// m_hQueueMutex. The members that hold handles are written only by the start and the stop, which
// the host never runs concurrently with other operations of the object.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "dklink/dklink.h"
#include "platform/win32.h"
#include "transport/usb_link.h"

namespace dk {

class Notifier;

// The routine the dispatcher thread hands each message to; the message stays the thread's.
using DispatchRoutine = std::uint32_t (*)(Notifier* object, void* message, std::uint32_t size);

// Shared by the object and its two notification threads; the last of them to let go frees it.
struct NotifyContext {
    Notifier* object;
    DispatchRoutine dispatchRoutine;
    std::uint32_t interruptBufferSize;
    // The threads' exit event. Normally the stop closes it; a stop that runs on the dispatcher
    // thread itself (a callback that disconnects) leaves it to that thread, which still tests it.
    HANDLE exitEvent;
    bool ownsExitEvent;
    int references;  // guarded by the context lock (notifier.cpp)
};

// One queued notification message.
struct NotificationNode {
    std::uint32_t size;
    void* message;  // a memory block
    NotificationNode* next;
};

inline constexpr char kQueueMutexName[] = "NotificationAccessObjectName";
inline constexpr std::uint32_t kQueueMutexTimeout = 30000;
inline constexpr std::uint32_t kInterruptWaitSlice = 500;
inline constexpr std::uint32_t kDispatchPeriod = 50;
inline constexpr std::uint32_t kThreadStopWait = 5000;
inline constexpr std::uint32_t kDriverVersionTimeout = 10000;
// A notification is put together in a buffer of this size; a wait request asks for one packet
// of at most this many bytes.
inline constexpr std::uint32_t kNotificationCapacity = 64;
inline constexpr std::uint32_t kNotificationHeaderSize = 12;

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
    // Stops the threads, whether started or not; always dkOK. Never waits for the thread it runs
    // on. A thread still running after 5,000 ms (a callback inside an operation that waits for
    // the access mutex the stopping thread holds) is left to end by itself, keeping what it
    // uses; UntilEnded waits for it instead (the object is about to go away).
    enum class StopWait { Bounded, UntilEnded };
    std::uint32_t _StopNotification(StopWait wait = StopWait::Bounded);

    // Takes ownership of a message block: dkOK (also when the queue mutex could not be had and
    // the message was dropped) or dkLLERROR_MEMORY.
    std::uint32_t _PushNotificationMessage(void* message);
    // The oldest message (ownership passes to the caller) and its size; null and 0 when none.
    std::uint32_t _PopNotificationMessage(void** message);
    // Frees every message still queued (the object is going away).
    void discardQueuedNotifications();

    // The callback pair, written and read as one.
    void setCallbackPair(NotificationCallback callback, std::uintptr_t userData);
    std::pair<NotificationCallback, std::uintptr_t> callbackPair() const;

    NotificationCallback m_notificationCB = nullptr;
    std::uintptr_t m_userData = 0;

    NotifyContext* m_notifyContext = nullptr;
    NotificationNode* m_queueHead = nullptr;
    NotificationNode* m_queueTail = nullptr;
    HANDLE m_hInterruptThread = INVALID_HANDLE_VALUE;
    HANDLE m_hNotificationThread = INVALID_HANDLE_VALUE;
    HANDLE m_hQueueMutex = nullptr;  // "NotificationAccessObjectName"
    HANDLE m_hThreadExit = INVALID_HANDLE_VALUE;

protected:
    Notifier() = default;
    ~Notifier() = default;

private:
    mutable std::mutex m_callbackLock;
};

}  // namespace dk
