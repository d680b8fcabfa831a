#include "boundary/comm_object.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/trace.h"

namespace dk {

// The object's storage comes from the run-time's heap, whose alignment suits it.
static_assert(alignof(CommObject) <= alignof(std::max_align_t));

CommObject* CommObject::create() {
    void* storage = crt::malloc(sizeof(CommObject));
    if (storage == nullptr) return nullptr;
    return new (storage) CommObject();
}

void CommObject::releaseForDeletion() {
    _StopNotification();
    ScanMngrClosePort();
}

void CommObject::finishDeletion(Notifier* notifier) {
    auto* object = static_cast<CommObject*>(notifier);
    // Threads a stop let go still use the object until they end.
    object->awaitReleasedThreads();
    object->discardQueuedNotifications();
    // An object that never connected has no access mutex, so this close fails and says so.
    if (CloseHandle(object->m_mutex) == FALSE) {
        _TraceMessage("deCloseHandle err in DKLL_DeleteObject");
    }
    object->~CommObject();  // m_security releases the mutex's security objects
    crt::free(object);
}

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
