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

}  // namespace dk
