// The handshake and pipe control requests: each is one register read or write.
#include "dklink/dklink.h"
#include "platform/trace.h"
#include "platform/win32.h"
#include "transport/usb_link.h"
#include "transport/usb_message.h"
#include "util/byte_order.h"

namespace dk {
namespace {

// Four 32-bit little-endian values, as storeNegotiation and loadNegotiation lay them out.
constexpr std::uint32_t kNegotiationDataSize = 16;
// A 4-byte version, a 4-byte reserved word, then the 16 negotiation bytes, as
// DKUSB_SendGetDeviceIDDataRequest reads them.
constexpr std::uint32_t kDeviceIdDataSize = 24;
constexpr std::uint32_t kStatusSize = 4;

void storeNegotiation(std::uint8_t* at, const NegotiationData& data) {
    // The values sit at byte offsets 0, 4, 8 and 12, least significant byte first.
    for (std::uint32_t i = 0; i < 4; ++i) le::store32(at + 4 * i, data.values[i]);
}

NegotiationData loadNegotiation(const std::uint8_t* at) {
    NegotiationData data;
    for (std::uint32_t i = 0; i < 4; ++i) data.values[i] = le::load32(at + 4 * i);
    return data;
}

}  // namespace

// A register read whose answer is 64 bytes (not interpreted) followed by payloadLength bytes,
// which are copied to `payload` on success.
std::uint32_t UsbLink::readControlAnswer(const char* routine, std::uint16_t request, void* payload,
                                         std::uint32_t payloadLength) {
    std::uint32_t total = 0;
    // total receives the full message size, header included, and the register read asks for all of
    // it.
    const UsbMessagePtr answer{_AllocateDKUSBMessage(payloadLength, &total)};
    if (!answer) {
        _TraceMessage("Mem Alloc err (pReceivedUSBMessage == NULL) in %s().", routine);
        return dkLLERROR_MEMORY;
    }
    // Any failure of the register read becomes a communication error; its own code is not passed
    // on.
    if (ScanMngrReadRegistor(request, answer.get(), total, kControlRequestTimeout) != dkOK) {
        _TraceMessage("ScanMngrReadRegistor() error in %s().", routine);
        return dkLLERROR_COMMUNICATION;
    }
    // The payload is copied only after a successful read, so on failure the caller's buffer keeps
    // its zeros.
    _CopyUSBMessageData(answer.get(), payload, payloadLength);
    return dkOK;
}

// A register read answered by a u32 status: 0 is dkOK, any other value is the result itself.
std::uint32_t UsbLink::readControlStatus(const char* routine, std::uint16_t request) {
    std::uint8_t status[kStatusSize] = {};
    // A failed read returns its own error; the status word is only read on success.
    const std::uint32_t result = readControlAnswer(routine, request, status, kStatusSize);
    if (result != dkOK) return result;
    const std::uint32_t value = le::load32(status);
    if (value != 0) {
        _TraceMessage("returnError(%lx) in %s().", static_cast<unsigned long>(value), routine);
    }
    // A nonzero status is returned as the result itself, so the caller receives the camera's code
    // in place of a dkLLERROR value.
    return value;
}

std::uint32_t UsbLink::DKUSB_SendWakeUpRequest() {
    const DWORD start = GetTickCount();
    for (;;) {
        std::uint8_t answer = 0;
        // Each poll reads one byte and may itself wait up to kWakeUpWindow, so the whole call can
        // run longer than one window.
        if (ScanMngrReadRegistor(kRequestWakeUp, &answer, 1, kWakeUpWindow) != dkOK) {
            _TraceMessage("ScanMngrReadRegistor() error in DKUSB_SendWakeUpRequest().");
            return dkLLERROR_COMMUNICATION;
        }
        switch (answer) {
            case kResponceCode:
                return dkOK;
            case kAlreadyConnected:
                _TraceMessage(
                    "wakeupResponceCode(%x) = kAlreadyConnected in DKUSB_SendWakeUpRequest().",
                    answer);
                return dkLLERROR_PORT_IS_IN_USE;
            case kCannotWakeUp:
                _TraceMessage(
                    "wakeupResponceCode(%x) = kCannotWakeUp in DKUSB_SendWakeUpRequest().",
                    answer);
                return dkLLERROR_CANNOT_WAKE_UP;
            case kWakeUpPending:
                // Ask again at once while the window lasts; the unsigned difference survives the
                // wrap of the tick count.
                if (GetTickCount() - start > kWakeUpWindow) {
                    _TraceMessage("TimeOut for wakeup in DKUSB_SendWakeUpRequest().");
                    return dkLLERROR_WAKEUP_FAILED;
                }
                break;
            // Any answer byte not listed above ends the wake-up as failed, with no retry.
            default:
                _TraceMessage(
                    "wakeupResponceCode(%x) != kResponceCode in DKUSB_SendWakeUpRequest().",
                    answer);
                return dkLLERROR_WAKEUP_FAILED;
        }
    }
}

std::uint32_t UsbLink::DKUSB_SendGetDeviceIDDataRequest(DeviceIDData* out) {
    std::uint8_t payload[kDeviceIdDataSize] = {};
    const std::uint32_t result = readControlAnswer("DKUSB_SendGetDeviceIDDataRequest",
                                                   kRequestDeviceId, payload, kDeviceIdDataSize);
    if (result != dkOK) return result;
    // The 24-byte answer is read at offset 0 for the version, 4 for the reserved word and 8 onward
    // for the negotiation values.
    out->remoteApiVersion = le::load32(payload);
    out->reserved = le::load32(payload + 4);
    out->negotiation = loadNegotiation(payload + 8);
    return dkOK;
}

std::uint32_t UsbLink::DKUSB_SendGetNegotiationDataRequest(NegotiationData* out) {
    std::uint8_t payload[kNegotiationDataSize] = {};
    const std::uint32_t result =
        readControlAnswer("DKUSB_SendGetNegotiationDataRequest", kRequestGetNegotiation, payload,
                          kNegotiationDataSize);
    if (result != dkOK) return result;
    *out = loadNegotiation(payload);
    return dkOK;
}

std::uint32_t UsbLink::DKUSB_SendSetNegotiationDataRequest(const NegotiationData* data) {
    std::uint8_t payload[kNegotiationDataSize] = {};
    // The four values are packed little-endian and sent as a control-category message.
    storeNegotiation(payload, *data);
    std::uint32_t total = 0;
    const UsbMessagePtr message{
        _CreateDKUSBMessage(payload, kNegotiationDataSize, kCategoryControl, 0, &total)};
    if (!message) {
        _TraceMessage(
            "Mem Alloc err (pSendUSBMessage == NULL) in DKUSB_SendSetNegotiationDataRequest().");
        return dkLLERROR_MEMORY;
    }
    if (ScanMngrWriteRegistor(kRequestSetNegotiation, message.get(), total,
                              kControlRequestTimeout) != dkOK) {
        _TraceMessage("ScanMngrWriteRegistor() error in DKUSB_SendSetNegotiationDataRequest().");
        return dkLLERROR_COMMUNICATION;
    }
    std::uint8_t status[kStatusSize] = {};
    // The camera's verdict comes back afterwards as a separate 4-byte status read, which only
    // happens once the register write has succeeded.
    const std::uint32_t result = DKUSB_GetData(status, kStatusSize, kNegotiationStatusTimeout, 0);
    if (result != dkOK) {
        _TraceMessage("DKUSB_GetData has errors(%ld) in DKUSB_SendSetNegotiationDataRequest().",
                      static_cast<long>(result));
        return result;
    }
    // Any nonzero status word is reported as a transfer failure; the status value itself is not
    // returned.
    if (le::load32(status) != 0) {
        _TraceMessage(
            "Negotiation return code is errorCode in DKUSB_SendSetNegotiationDataRequest().");
        return dkLLERROR_TRANSFER_FAILED;
    }
    _TraceMessage(" == Negotiation is complete in DKUSB_SendSetNegotiationDataRequest(). == ");
    return dkOK;
}

std::uint32_t UsbLink::DKUSB_SendShutDownRequest() {
    // The shutdown request is answered with a status word, and a nonzero value comes back as the
    // result.
    return readControlStatus("DKUSB_SendShutDownRequest", kRequestShutDown);
}

std::uint32_t UsbLink::DKUSB_SendResetBulkOut() {
    return readControlStatus("DKUSB_SendResetBulkOut", kRequestResetBulkOut);
}

std::uint32_t UsbLink::DKUSB_SendResetBulkIn() {
    std::uint32_t total = 0;
    // The reset carries an empty control message: no payload, only what _CreateDKUSBMessage builds
    // around it.
    const UsbMessagePtr message{_CreateDKUSBMessage(nullptr, 0, kCategoryControl, 0, &total)};
    if (!message) {
        _TraceMessage("Mem Alloc err (pSendUSBMessage == NULL) in DKUSB_SendResetBulkIn().");
        return dkLLERROR_MEMORY;
    }
    if (ScanMngrWriteRegistor(kRequestResetBulkIn, message.get(), total, kControlRequestTimeout) !=
        dkOK) {
        _TraceMessage("ScanMngrWriteRegistor() error in DKUSB_SendResetBulkIn().");
        return dkLLERROR_COMMUNICATION;
    }
    // The camera needs a moment to settle its bulk-in pipe before the next transfer.
    Sleep(kResetBulkInPause);
    return dkOK;
}

std::uint32_t UsbLink::_Negotiation() {
    // The member is copied, and the copy is what is sent; any error is traced and returned
    // unchanged.
    const NegotiationData data = m_negotiationData;
    const std::uint32_t result = DKUSB_SendSetNegotiationDataRequest(&data);
    if (result != dkOK) {
        _TraceMessage(
            "DKUSB_SendSetNegotiationDataRequest has an error code(%x) in _Negotiation().",
            static_cast<unsigned>(result));
    }
    return result;
}

}  // namespace dk
