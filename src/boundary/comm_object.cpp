#include "boundary/comm_object.h"

#include <cstring>

#include "platform/trace.h"

namespace dk {

std::uint32_t CommObject::noOperation(std::uint32_t) { return dkOK; }

std::uint32_t CommObject::waitForIdle(std::uint32_t, std::uint32_t, std::uint32_t) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    releaseAccess();
    return dkOK;
}

std::uint32_t CommObject::openPort(const char* deviceName) {
    if (deviceName == nullptr) return dkLLERROR_PORT_NOT_OPEN;
    // A name that does not fit is refused whole rather than cut into another device's name.
    const std::size_t length = strnlen(deviceName, sizeof m_deviceName);
    if (length == sizeof m_deviceName) return dkLLERROR_PORT_NOT_OPEN;
    std::memcpy(m_deviceName, deviceName, length + 1);
    _TraceMessage("PortName(%s).", deviceName);
    return ScanMngrOpenPort(deviceName);
}

std::uint32_t CommObject::closePort() {
    ScanMngrClosePort();
    return dkOK;
}

// Not yet implemented: until connection is built, these fail with dkLLERROR_COMMUNICATION and
// touch nothing.
std::uint32_t CommObject::connect(std::uint16_t, NotificationCallback, std::uintptr_t) {
    return dkLLERROR_COMMUNICATION;
}
std::uint32_t CommObject::disconnect() { return dkLLERROR_COMMUNICATION; }
std::uint32_t CommObject::setNotificationCallback(NotificationCallback, std::uintptr_t) {
    return dkLLERROR_COMMUNICATION;
}

}  // namespace dk
