// The camera's handshake and pipe control requests, and the DKUSBMessage exchanges, on top of
// the port routines.
#pragma once

#include <cstdint>

#include "transport/scan_port.h"
#include "transport/usb_message.h"

namespace dk {

// The connection's four negotiation values; the library never computes or changes them.
struct NegotiationData {
    std::uint32_t values[4] = {};
};

// The camera's identification, as read by the device identification request.
struct DeviceIDData {
    std::uint32_t remoteApiVersion = 0;
    std::uint32_t reserved = 0;
    NegotiationData negotiation;
};

// Wake-up answers.
inline constexpr std::uint8_t kResponceCode = 0x43;
inline constexpr std::uint8_t kAlreadyConnected = 0x41;
inline constexpr std::uint8_t kCannotWakeUp = 0x45;
inline constexpr std::uint8_t kWakeUpPending = 0x49;

// Control request codes (the register offset of a register read or write).
inline constexpr std::uint16_t kRequestWakeUp = 85;
inline constexpr std::uint16_t kRequestDeviceId = 1;
inline constexpr std::uint16_t kRequestGetNegotiation = 4;
inline constexpr std::uint16_t kRequestSetNegotiation = 17;
inline constexpr std::uint16_t kRequestShutDown = 102;
inline constexpr std::uint16_t kRequestResetBulkIn = 5;
inline constexpr std::uint16_t kRequestResetBulkOut = 6;
inline constexpr std::uint16_t kRequestMessage = 16;  // carries a whole outgoing message frame

// Time-outs of the control requests.
inline constexpr std::uint32_t kControlRequestTimeout = 3000;
inline constexpr std::uint32_t kWakeUpWindow = 5000;
inline constexpr std::uint32_t kNegotiationStatusTimeout = 5000;
inline constexpr std::uint32_t kResetBulkInPause = 100;

// What one exchange names in its trace lines and expects of the frame it receives.
struct FrameExchange;

class UsbLink : public ScanPort {
public:
    // ----- control requests -----
    std::uint32_t DKUSB_SendWakeUpRequest();
    std::uint32_t DKUSB_SendGetDeviceIDDataRequest(DeviceIDData* out);
    std::uint32_t DKUSB_SendGetNegotiationDataRequest(NegotiationData* out);
    std::uint32_t DKUSB_SendSetNegotiationDataRequest(const NegotiationData* data);
    std::uint32_t DKUSB_SendShutDownRequest();
    std::uint32_t DKUSB_SendResetBulkIn();
    std::uint32_t DKUSB_SendResetBulkOut();
    // Sends m_negotiationData back to the camera unchanged.
    std::uint32_t _Negotiation();

    // ----- exchanges -----
    std::uint32_t DKUSB_SendMessageNonStream(const void* request, std::uint32_t requestLength,
                                             void* reply, std::uint32_t replyLength,
                                             std::uint32_t timeout);
    std::uint32_t DKUSB_SendMessageStreamIn(const void* request, std::uint32_t requestLength,
                                            std::uint32_t timeout, std::uint32_t* dataLength);
    std::uint32_t DKUSB_SendMessageStreamOut(std::uint32_t requestLength, std::uint32_t timeout,
                                             std::uint32_t* cameraResult);
    std::uint32_t DKUSB_GetData(void* buffer, std::uint32_t length, std::uint32_t timeout,
                                std::uint32_t raw);
    std::uint32_t DKUSB_PutData(const void* data, std::uint32_t dataLength, void* reply,
                                std::uint32_t replyLength, std::uint32_t timeout);

    NegotiationData m_negotiationData;

protected:
    UsbLink() = default;
    ~UsbLink() = default;

private:
    std::uint32_t receiveFrame(const FrameExchange& exchange, void* frame,
                               std::uint32_t frameLength, std::uint32_t timeout);
    std::uint32_t receiveAnswer(const FrameExchange& exchange, void* frame,
                                std::uint32_t frameLength, std::uint32_t timeout);
    std::uint32_t exchangeFrames(const FrameExchange& exchange, const void* payload,
                                 std::uint32_t payloadLength, std::uint16_t category,
                                 std::uint32_t streamParam, std::uint32_t replyPayloadLength,
                                 std::uint32_t timeout, UsbMessagePtr& replyFrame);
    std::uint32_t readControlAnswer(const char* routine, std::uint16_t request, void* payload,
                                    std::uint32_t payloadLength);
    std::uint32_t readControlStatus(const char* routine, std::uint16_t request);
};

}  // namespace dk
