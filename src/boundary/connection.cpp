// Connection and disconnection: the handshake, the notification threads, and the camera's
// property and function information fetched on connecting.
#include "boundary/comm_object.h"
#include "platform/trace.h"

namespace dk {

namespace {
// The lowest RemoteAPI version a camera may report in its device ID data: 0x00020001 passes,
// 0x00020000 is refused with dkLLERROR_UNSUPPORTED_VERSION.
constexpr std::uint32_t kLowestRemoteApiVersion = 0x00020001;
}  // namespace

std::uint32_t CommObject::connect(std::uint16_t connectKind, NotificationCallback callback,
                                  std::uintptr_t userData) {
    // The callback pair is stored before anything else, so it is set even for a connect that does
    // nothing more.
    setCallbackPair(callback, userData);
    // Any nonzero connect kind only stores the callback and returns dkOK, with no handshake.
    if (connectKind != 0) return dkOK;

    const std::uint32_t handshake = dklUSBConnectCamera();
    // dkLLERROR_PORT_IS_IN_USE still counts as connected: the property fetch goes on, and that
    // code is what the caller finally receives.
    if (handshake != dkOK && handshake != dkLLERROR_PORT_IS_IN_USE) return handshake;

    CameraProperty property;
    // A property that cannot be read, or that lacks the function-info flag, is no error: the
    // handshake result stands.
    if (_rapiGetCameraProperty(&property) != dkOK) return handshake;
    if ((property.propertyFlags & kPropertyHasFunctionInfo) == 0) return handshake;

    // A failed fetch leaves the record and its flag as they were.
    const std::uint32_t fetched = _rapiGetCameraFunctionInfo(&m_functionInfo);
    // Only here does a failure replace the handshake result.
    if (fetched != dkOK) return fetched;
    m_functionInfoValid = 1;

    std::uint32_t followUp = 0;
    // The follow-up goes out only when the function info's capability table has the entry; its
    // result is not checked.
    if (_GetCapabilityEntry(kCapabilityFunctionInfoFollowUp,
                            m_functionInfo.bytes + kCapabilityTableOffset, &followUp)) {
        _rapiSendFunctionInfoFollowUp();
    }
    return handshake;
}

std::uint32_t CommObject::dklUSBConnectCamera() {
    // The mutex is made on the first connect only; when creating it fails, m_mutex stays null and
    // the next connect tries again.
    if (m_mutex == nullptr && !createAccessMutex()) return dkLLERROR_PORT_NOT_OPEN;

    const std::uint32_t wakeUp = DKUSB_SendWakeUpRequest();
    // PORT_IS_IN_USE from the wake-up means another connection already woke the camera; it is not
    // an error here.
    if (wakeUp != dkOK && wakeUp != dkLLERROR_PORT_IS_IN_USE) {
        _TraceMessage("SendWakeUp error in dklUSBConnectCamera().");
        return dkLLERROR_PORT_NOT_OPEN;
    }
    DeviceIDData id;
    if (DKUSB_SendGetDeviceIDDataRequest(&id) != dkOK) {
        _TraceMessage("GetDeveiceID error in dklUSBConnectCamera().");
        return dkLLERROR_COMMUNICATION;
    }
    if (id.remoteApiVersion < kLowestRemoteApiVersion) {
        _TraceMessage("Not supported version of RemoteAPI in dklUSBConnectCamera().");
        return dkLLERROR_UNSUPPORTED_VERSION;
    }
    // Kept from the device ID data unless the in-use branch below replaces it with the values in
    // force.
    m_negotiationData = id.negotiation;

    if (wakeUp == dkLLERROR_PORT_IS_IN_USE) {
        // Someone else connected the camera: take the values in force, start no threads.
        NegotiationData current;
        if (DKUSB_SendGetNegotiationDataRequest(&current) != dkOK) {
            _TraceMessage("Negotiation error in dklUSBConnectCamera().");
            return dkLLERROR_NEGOTIATION;
        }
        m_negotiationData = current;
        _TraceMessage("dkLLERROR_PORT_IS_IN_USE");
        return dkLLERROR_PORT_IS_IN_USE;
    }
    // Only the connection that woke the camera negotiates and starts the notification threads.
    if (_Negotiation() != dkOK) {
        _TraceMessage("Negotiation error in dklUSBConnectCamera().");
        return dkLLERROR_NEGOTIATION;
    }
    _StartNotification(_DispatchNotification, kNotificationCapacity);
    return dkOK;
}

std::uint32_t CommObject::setNotificationCallback(NotificationCallback callback,
                                                  std::uintptr_t userData) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    setCallbackPair(callback, userData);
    releaseAccess();
    return dkOK;
}

std::uint32_t CommObject::disconnect() {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    const std::uint32_t result = dklUSBDisconnectCamera();
    // The callback is cleared whatever the disconnect returned.
    setCallbackPair(nullptr, 0);
    releaseAccess();
    return result;
}

std::uint32_t CommObject::dklUSBDisconnectCamera() {
    // Only a system that reports version 5.1 sends the shutdown request.
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    // Evaluation stops early, so the device is probed only on a system that reports 5.1.
    const bool sendShutDown = GetVersionExA(&version) && version.dwMajorVersion == 5 &&
                              version.dwMinorVersion == 1 && _CanOpenDevice();
    std::uint32_t result = dkOK;
    // A failed shutdown request still stops the notification threads; only the result reports it.
    if (sendShutDown && DKUSB_SendShutDownRequest() != dkOK) {
        _TraceMessage("DKUSB_SendShutDownRequest error in dklUSBDisconnectCamera().");
        result = dkLLERROR_COMMUNICATION;
    }
    _StopNotification();
    return result;
}

bool CommObject::_CanOpenDevice() {
    // The handle is closed again at once: the probe only tests whether the name opens.
    const HANDLE probe =
        CreateFileA(m_deviceName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_SYSTEM, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        _TraceMessage("CreateFile has errors.");
        return false;
    }
    CloseHandle(probe);
    return true;
}

}  // namespace dk
