// The communication object a host receives from DKLL_GetObject: the boundary layer's members and
// operations (connection, port, idle wait) on top of the RemoteAPI layer.
#pragma once

#include <cstdint>

#include "boundary/security_attrib.h"
#include "platform/win32.h"
#include "rapi/rapi_object.h"

namespace dk {

class CommObject final : public RapiObject {
public:
    CommObject() = default;
    ~CommObject() = default;

    std::uint32_t connect(std::uint16_t connectKind, NotificationCallback callback,
                          std::uintptr_t userData) override;
    std::uint32_t disconnect() override;
    std::uint32_t noOperation(std::uint32_t unused) override;
    std::uint32_t waitForIdle(std::uint32_t unused1, std::uint32_t unused2,
                              std::uint32_t unused3) override;
    std::uint32_t setNotificationCallback(NotificationCallback callback,
                                          std::uintptr_t userData) override;
    std::uint32_t openPort(const char* deviceName) override;
    std::uint32_t closePort() override;

    // ----- connection -----
    std::uint32_t dklUSBConnectCamera();
    std::uint32_t dklUSBDisconnectCamera();
    // Whether m_deviceName can be opened at this moment.
    bool _CanOpenDevice();
    // Creates m_mutex, named after the device, with security attributes that let every user
    // open it; false when it cannot be created.
    bool createAccessMutex();
    // A new object from the run-time's heap, or null.
    static CommObject* create();
    // The first step of deleting the object: stops the notification threads (as a disconnect
    // does) and closes the port.
    void releaseForDeletion();
    // The last step: waits for every thread still using the object, frees what is left, closes
    // the access mutex and returns the object's storage. Runs on the deleting thread, or, for a
    // callback that deletes its own object, on the dispatcher thread once the callback returned.
    static void finishDeletion(Notifier* object);

    char m_deviceName[128] = {};  // device name last given to openPort, at most 127 characters
    SecurityAttrib m_security;
    SECURITY_ATTRIBUTES m_securityAttributes = {};
};

}  // namespace dk
