// The notification machinery: the interrupt listener, the queue and the dispatcher thread.
#pragma once

#include <cstdint>

#include "dklink/dklink.h"
#include "platform/win32.h"
#include "transport/usb_link.h"

namespace dk {

struct NotifyContext;
struct NotificationNode;

class Notifier : public UsbLink {
public:
    // Host callback for camera notifications and the value handed back with it.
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
};

}  // namespace dk
