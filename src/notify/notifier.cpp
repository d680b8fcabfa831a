// The start and stop of the notification machinery, the queue, the dispatcher thread and the
// interrupt listener thread.
#include "notify/notifier.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "notify/notification_assembler.h"
#include "platform/trace.h"
#include "platform/user.h"
#include "util/byte_order.h"
#include "util/memory_block.h"

namespace dk {
namespace {

// Guards the reference counts of every context.
std::mutex& contextLock() {
    static std::mutex lock;
    return lock;
}

// The context of the dispatcher thread this code runs on, if it runs on one.
thread_local NotifyContext* tlRunningContext = nullptr;

bool holdsHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool isSignalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

void retainContext(NotifyContext* context) {
    std::lock_guard guard(contextLock());
    ++context->references;
}

// The last holder closes the context's handles and frees it.
void releaseContext(NotifyContext* context) {
    {
        std::lock_guard guard(contextLock());
        if (--context->references > 0) return;
    }
    if (holdsHandle(context->exitEvent) && !CloseHandle(context->exitEvent)) {
        _TraceMessage("m_hThreadExit\x82\xCC" "CloseHandle()\x82\xC9\x8E\xB8\x94s");
    }
    if (context->queueMutex != nullptr) CloseHandle(context->queueMutex);
    if (context->queued != nullptr) CloseHandle(context->queued);
    context->~NotifyContext();
    crt::free(context);
}

// ----- the dispatcher thread -----

unsigned NotificationThread(void* argument) {
    auto* context = static_cast<NotifyContext*>(argument);
    tlRunningContext = context;
    const HANDLE wakeUps[] = {context->exitEvent, context->queued};
    for (;;) {
        void* message = nullptr;
        const std::uint32_t size =
            context->object->_PopNotificationMessage(context->queueMutex, &message);
        if (message == nullptr) {
            // Nothing to deliver: sleep until the listener queues a message or a stop comes,
            // rather than looking every period.
            const DWORD woken = WaitForMultipleObjects(2, wakeUps, FALSE, INFINITE);
            if (woken == WAIT_OBJECT_0) break;
            if (woken == WAIT_OBJECT_0 + 1) continue;
            Sleep(kDispatchPeriod);  // a wait that failed: never spin
        } else {
            context->dispatchRoutine(context->object, message, size);
            DkUtl_FreeMemory(message);
            // A callback that deleted its object left the deletion to this thread; after it the
            // exit event is set and only the context is touched.
            if (const DeletionRoutine finish = std::exchange(context->deferredDeletion, nullptr)) {
                finish(context->object);
            }
            // Deliveries stay at least one period apart.
            Sleep(kDispatchPeriod);
        }
        if (isSignalled(context->exitEvent)) break;
    }
    tlRunningContext = nullptr;
    releaseContext(context);
    return 0;
}

// ----- the interrupt listener -----

// One wait-on-device-event request at a time, with its own completion record and event.
class EventWait {
public:
    explicit EventWait(HANDLE event) : event_(event) {}

    // Issues the request; false when the driver refused it (GetLastError tells why).
    bool issue(HANDLE device, std::uint8_t* packet) {
        ResetEvent(event_);
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_;
        device_ = device;
        DWORD returned = 0;
        if (DeviceIoControl(device, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, packet,
                            kNotificationCapacity, &returned, &overlapped_) ||
            GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
            return true;
        }
        return false;
    }

    bool pending() const { return pending_; }
    OVERLAPPED* overlapped() { return &overlapped_; }
    void completed() { pending_ = false; }

    // A request still in the driver is cancelled, and its completion awaited, before the
    // packet buffer or the completion record can go or another request is issued. Every
    // completion signals the event once, also after the handle was closed under it.
    void cancelAndAwait() {
        if (!pending_) return;
        CancelIoEx(device_, &overlapped_);
        WaitForSingleObject(event_, INFINITE);
        pending_ = false;
    }

private:
    HANDLE event_;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
};

// The errors a wait request ends with as a transfer (a stall, a transfer error, a time-out, an
// abort), as opposed to the driver refusing the request itself.
bool isTransferOutcome(DWORD error) {
    return error == ERROR_GEN_FAILURE || error == ERROR_SEM_TIMEOUT ||
           error == ERROR_OPERATION_ABORTED;
}

// The pause before a failed wait request is issued again, so that a device failing at once is
// never asked in a hot loop; false when a stop came meanwhile.
bool pauseBeforeRetry(const NotifyContext* context) {
    return WaitForSingleObject(context->exitEvent, kInterruptRetryPause) != WAIT_OBJECT_0;
}

struct PacketBufferDeleter {
    void operator()(std::uint8_t* buffer) const { crt::free(buffer); }
};

unsigned InterruptThread(void* argument) {
    auto* context = static_cast<NotifyContext*>(argument);
    Notifier& object = *context->object;
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        releaseContext(context);
        return dkLLERROR_COMMUNICATION;
    }
    // Zeroed, so that the length trace never reads bytes no packet wrote.
    const std::uint32_t bufferSize = std::max(context->interruptBufferSize, kNotificationCapacity);
    std::unique_ptr<std::uint8_t, PacketBufferDeleter> packet{
        static_cast<std::uint8_t*>(crt::malloc(bufferSize))};
    BlockPtr accumulation{packet ? DKUTL_AllocMemory(kNotificationCapacity) : nullptr};
    if (!packet || !accumulation) {
        _TraceMessage("Memory alloc failed.");
        CloseHandle(event);
        releaseContext(context);
        return dkLLERROR_MEMORY;
    }
    std::memset(packet.get(), 0, bufferSize);
    NotificationAssembler assembler{std::move(accumulation)};
    EventWait wait{event};

    for (;;) {
        if (isSignalled(context->exitEvent)) break;
        const HANDLE device = object.m_hDevice.load();
        if (device != INVALID_HANDLE_VALUE && !wait.issue(device, packet.get())) {
            // A request the driver refuses (or one for a device that is gone) would be refused
            // again for ever; one that ended at once as a transfer does ends only itself.
            const DWORD error = GetLastError();
            _TraceMessage("FAIL, DeviceIoControl() Error code : 0x%X",
                          static_cast<unsigned>(error));
            if (!isTransferOutcome(error) || !pauseBeforeRetry(context)) break;
            continue;
        }
        // Wait in slices for the request or a stop; a stop is noticed at once, so that a
        // disconnect does not wait out a slice.
        const HANDLE waits[] = {event, context->exitEvent};
        DWORD waited = WAIT_TIMEOUT;
        while ((waited = WaitForMultipleObjects(2, waits, FALSE, kInterruptWaitSlice)) ==
               WAIT_TIMEOUT) {
        }
        if (waited == WAIT_OBJECT_0 + 1) break;
        if (waited != WAIT_OBJECT_0) {
            wait.cancelAndAwait();
            continue;
        }
        if (object.m_hDevice.load() == INVALID_HANDLE_VALUE) {
            // The port was closed under the request: idle until stopped.
            _TraceMessage("This Event does not have a valid device handle");
            wait.completed();
            ResetEvent(event);
            continue;
        }
        DWORD n = 0;
        const BOOL transferred = GetOverlappedResult(device, wait.overlapped(), &n, FALSE);
        wait.completed();
        if (!transferred) {
            // A device that is gone would fail every later request at once. Any other error
            // (a stall, a transfer error) ends only this request.
            const DWORD error = GetLastError();
            _TraceMessage("FAIL, DeviceIoControl() Error code : 0x%X",
                          static_cast<unsigned>(error));
            if (error == ERROR_DEVICE_NOT_CONNECTED || !pauseBeforeRetry(context)) break;
            continue;
        }
        if (n != 0) {
            void* message = nullptr;
            const auto outcome = assembler.take(packet.get(), n, device, &message);
            if (outcome == NotificationAssembler::Outcome::OutOfMemory) break;
            if (outcome == NotificationAssembler::Outcome::Complete) {
                if (object._PushNotificationMessage(context->queueMutex, message) != dkOK) {
                    _TraceMessage("_PushNotificationMessage error.");
                }
                SetEvent(context->queued);
            }
            std::memset(packet.get(), 0, n);
        }
        ResetEvent(event);
    }
    wait.cancelAndAwait();
    CloseHandle(event);
    releaseContext(context);
    return dkOK;
}

// Starts one notification thread holding a reference to the context; INVALID_HANDLE_VALUE when
// it cannot be started.
HANDLE startThread(crt::ThreadProc procedure, NotifyContext* context) {
    retainContext(context);
    const std::uintptr_t thread = crt::_beginthreadex(nullptr, 0, procedure, context, 0, nullptr);
    if (thread == 0) {
        releaseContext(context);
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(thread);
}

}  // namespace

std::string queueMutexName() { return kQueueMutexName + platform::currentUserIdentity(); }

// ----- queue mutex -----

std::uint32_t _GrabMutexObject(HANDLE mutex, std::uint32_t timeout) {
    if (mutex == nullptr) return dkLLERROR_COMMUNICATION;
    const DWORD result = WaitForSingleObject(mutex, timeout);
    // An abandoned mutex is gained all the same: refusing it would keep it owned, and one
    // crashed process would stop the notifications of every object for good.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return dkOK;
    _TraceMessage("WaitForSingleObject return error(%lx) in _GrabMutexObject().",
                  static_cast<unsigned long>(result));
    return dkLLERROR_CANNOT_WAKE_UP;
}

std::uint32_t _ReleaseMutexObject(HANDLE mutex) {
    if (mutex == nullptr) return dkLLERROR_COMMUNICATION;
    ReleaseMutex(mutex);
    return dkOK;
}

// ----- queue -----

std::uint32_t Notifier::_PushNotificationMessage(HANDLE queueMutex, void* message) {
    if (_GrabMutexObject(queueMutex, kQueueMutexTimeout) != dkOK) {
        _TraceMessage("_GrabMutexObject return error in _PushNotificationMessage().");
        DkUtl_FreeMemory(message);
        return dkOK;
    }
    if (m_queueCount >= kNotificationQueueLimit) {
        _TraceMessage("Notification queue full: message dropped");
        m_droppedNotifications.fetch_add(1);
        _ReleaseMutexObject(queueMutex);
        DkUtl_FreeMemory(message);
        return dkOK;
    }
    const std::uint32_t size = DkUtl_GetMemorySize(message);
    auto* node = static_cast<NotificationNode*>(crt::malloc(sizeof(NotificationNode)));
    if (node == nullptr) {
        _TraceMessage("pNotifyMessage == NULL.");
        _ReleaseMutexObject(queueMutex);
        DkUtl_FreeMemory(message);
        return dkLLERROR_MEMORY;
    }
    *node = NotificationNode{size, message, nullptr};
    if (m_queueTail != nullptr) {
        m_queueTail->next = node;
    } else {
        m_queueHead = node;
    }
    m_queueTail = node;
    ++m_queueCount;
    _ReleaseMutexObject(queueMutex);
    return dkOK;
}

std::uint32_t Notifier::_PopNotificationMessage(HANDLE queueMutex, void** message) {
    *message = nullptr;
    if (_GrabMutexObject(queueMutex, kQueueMutexTimeout) != dkOK) {
        _TraceMessage("_GrabMutexObject return error in _PopNotificationMessage().");
        return 0;
    }
    NotificationNode* node = m_queueHead;
    if (node == nullptr) {
        _ReleaseMutexObject(queueMutex);
        return 0;
    }
    m_queueHead = node->next;
    if (m_queueHead == nullptr) m_queueTail = nullptr;
    --m_queueCount;
    *message = node->message;
    const std::uint32_t size = node->size;
    _TraceMessage("pNotificationMessage %ld, %ld ",
                  static_cast<long>(reinterpret_cast<std::intptr_t>(node->message)),
                  static_cast<long>(size));
    crt::free(node);
    _ReleaseMutexObject(queueMutex);
    return size;
}

void Notifier::discardQueuedNotifications() {
    while (m_queueHead != nullptr) {
        NotificationNode* node = m_queueHead;
        m_queueHead = node->next;
        DkUtl_FreeMemory(node->message);
        crt::free(node);
    }
    m_queueTail = nullptr;
    m_queueCount = 0;
}

// ----- callback -----

void Notifier::setCallbackPair(NotificationCallback callback, std::uintptr_t userData) {
    std::lock_guard guard(m_callbackLock);
    m_notificationCB = callback;
    m_userData = userData;
}

std::pair<NotificationCallback, std::uintptr_t> Notifier::callbackPair() const {
    std::lock_guard guard(m_callbackLock);
    return {m_notificationCB, m_userData};
}

std::uint32_t _DispatchNotification(Notifier* pMyObj, void* message, std::uint32_t size) {
    const auto [callback, userData] = pMyObj->callbackPair();
    if (callback == nullptr) {
        _TraceMessage("pMyObj->m_notificationCB = 0.");
        return 0;
    }
    // The listener never queues a message shorter than its header; a length must never wrap.
    if (size < kNotificationHeaderSize) return 0;
    _TraceMessage(" call pMyObj->m_notificationCB.");
    const auto* bytesOf = static_cast<const std::uint8_t*>(message);
    callback(le::load32(bytesOf + 4), bytesOf + kNotificationHeaderSize,
             size - kNotificationHeaderSize, userData);
    return 0;
}

// ----- start and stop -----

std::uint32_t Notifier::_StartNotification(DispatchRoutine dispatchRoutine,
                                           std::uint32_t interruptBufferSize) {
    std::lock_guard guard(m_stopLock);
    // Threads of an earlier connection are stopped, never orphaned (the stop does nothing
    // where nothing was started).
    stopLocked();
    void* storage = crt::malloc(sizeof(NotifyContext));
    if (storage == nullptr) return dkLLERROR_COMMUNICATION;
    m_notifyContext = new (storage) NotifyContext{this,    dispatchRoutine, interruptBufferSize,
                                                  nullptr, nullptr,         nullptr,
                                                  nullptr, 1};

    UsbScanDrvVersion version;
    ScanMngrGetUSBScanDrvVersion(&version, kDriverVersionTimeout);

    m_hQueueMutex = CreateMutexA(nullptr, FALSE, queueMutexName().c_str());
    if (m_hQueueMutex == nullptr) return dkLLERROR_COMMUNICATION;
    m_notifyContext->queueMutex = m_hQueueMutex;

    m_hThreadExit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_hThreadExit == nullptr) {
        m_hThreadExit = INVALID_HANDLE_VALUE;
        _TraceMessage("m_hThreadExit\x82\xCC\x83N\x83\x8A\x83G\x81[\x83g\x8E\xB8\x94s");
        return dkLLERROR_COMMUNICATION;
    }
    m_notifyContext->exitEvent = m_hThreadExit;
    // Messages queued before this start are delivered first: the dispatcher looks at once.
    m_notifyContext->queued = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    if (m_notifyContext->queued == nullptr) return dkLLERROR_COMMUNICATION;

    m_hNotificationThread = startThread(NotificationThread, m_notifyContext);
    if (m_hNotificationThread == INVALID_HANDLE_VALUE) {
        _TraceMessage("CreateThread error for NotificationThread");
    }
    m_hInterruptThread = startThread(InterruptThread, m_notifyContext);
    if (m_hInterruptThread == INVALID_HANDLE_VALUE) {
        _TraceMessage("CreateThread error for Interrupt event");
        return dkLLERROR_COMMUNICATION;
    }
    return dkOK;
}

std::uint32_t Notifier::_StopNotification() {
    std::lock_guard guard(m_stopLock);
    return stopLocked();
}

void Notifier::releaseThreadHandle(HANDLE& member, const NotifyContext* context, bool dispatcher,
                                   const char* closeFailure) {
    if (member == INVALID_HANDLE_VALUE) return;
    if (WaitForSingleObject(member, 0) != WAIT_OBJECT_0) {
        m_releasedThreads.push_back({member, context, dispatcher});
        member = INVALID_HANDLE_VALUE;
    } else if (CloseHandle(member)) {
        member = INVALID_HANDLE_VALUE;
    } else {
        _TraceMessage("%s", closeFailure);
    }
}

std::uint32_t Notifier::stopLocked() {
    NotifyContext* context = m_notifyContext;
    if (holdsHandle(m_hThreadExit)) {
        SetEvent(m_hThreadExit);
        // A callback that disconnects runs on the dispatcher thread: that thread is not waited
        // for; it ends by itself once its callback has returned.
        const bool onOwnThread = context != nullptr && tlRunningContext == context;
        HANDLE threads[2];
        DWORD count = 0;
        if (m_hNotificationThread != INVALID_HANDLE_VALUE && !onOwnThread) {
            threads[count++] = m_hNotificationThread;
        }
        if (m_hInterruptThread != INVALID_HANDLE_VALUE) threads[count++] = m_hInterruptThread;
        if (count != 0 &&
            WaitForMultipleObjects(count, threads, TRUE, kThreadStopWait) >= WAIT_OBJECT_0 + count) {
            _TraceMessage("m_hEventCheckThread\x83X\x83\x8C\x83" "b\x83h\x82\xF0\x8FI\x97\xB9"
                          "\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD");
        }
        // Threads that ended are closed; the others are let go, with the context keeping what
        // they use.
        releaseThreadHandle(m_hNotificationThread, context, true,
                            "m_hNotificationThread\x82\xCC" "CloseHandle()\x82\xC9\x8E\xB8\x94s");
        releaseThreadHandle(m_hInterruptThread, context, false,
                            "m_hInterruptThread\x82\xCC" "CloseHandle()\x82\xC9\x8E\xB8\x94s");
        m_hThreadExit = INVALID_HANDLE_VALUE;
    }
    // The exit event and the queue mutex belong to the context, which closes them with its last
    // holder: now, unless a thread was let go.
    m_hQueueMutex = nullptr;
    if (context != nullptr) {
        m_notifyContext = nullptr;
        releaseContext(context);
    }
    // Threads let go by earlier stops that have ended since are forgotten.
    std::erase_if(m_releasedThreads, [](const ReleasedThread& thread) {
        if (WaitForSingleObject(thread.handle, 0) != WAIT_OBJECT_0) return false;
        CloseHandle(thread.handle);
        return true;
    });
    return dkOK;
}

void Notifier::awaitReleasedThreads() {
    std::vector<ReleasedThread> threads;
    {
        std::lock_guard guard(m_stopLock);
        threads.swap(m_releasedThreads);
    }
    for (const ReleasedThread& thread : threads) {
        const bool own = thread.dispatcher && thread.context == tlRunningContext;
        if (!own) WaitForSingleObject(thread.handle, INFINITE);
        CloseHandle(thread.handle);
    }
}

bool Notifier::deferDeletionToOwnThread(DeletionRoutine finish) {
    NotifyContext* own = tlRunningContext;
    if (own == nullptr || own->object != this) return false;
    own->deferredDeletion = finish;
    return true;
}

}  // namespace dk
