// The five exchanges that move DKUSBMessage frames and raw data.
#include <limits>

#include "dklink/dklink.h"
#include "platform/trace.h"
#include "platform/win32.h"
#include "transport/usb_link.h"
#include "transport/usb_message.h"

namespace dk {

// Sends DKUSBMessage frames to the camera and receives its reply frames, using the ScanMngr port
// routines. Each exchange builds its outgoing frame and allocates its reply frame before anything
// is written. The request goes out as register request 16, or over the data pipe for
// DKUSB_PutData. The reply is then read from bulk-in at its exact total length and checked against
// the category named by one of the FrameExchange constants below. Frames are held in
// UsbMessagePtr, so every return path frees them. Only answers read through receiveAnswer reset
// bulk-in on failure.
struct FrameExchange {
    const char* routine;
    std::uint16_t replyCategory;
    // The wording of the category failure line ("error" or "returns Error"); null: raw data,
    // no category to check.
    const char* categoryFailure;
};

namespace {

// The two failure wordings ("error", "returns Error") are kept per routine so each routine's trace
// text stays as it is.
constexpr FrameExchange kNonStream{"DKUSB_SendMessageNonStream", kCategoryNonStreamReply,
                                            "error"};
constexpr FrameExchange kStreamIn{"DKUSB_SendMessageStreamIn", kCategoryStreamInReply,
                                           "error"};
constexpr FrameExchange kStreamOut{"DKUSB_SendMessageStreamOut", kCategoryStreamOutReply,
                                            "returns Error"};
constexpr FrameExchange kGetDataFrame{"DKUSB_GetData", kCategoryStreamInReply,
                                               "returns Error"};
// A null categoryFailure makes receiveFrame skip the category check, so the 0 reply category is
// never compared.
constexpr FrameExchange kGetDataRaw{"DKUSB_GetData", 0, nullptr};
constexpr FrameExchange kPutData{"DKUSB_PutData", kCategoryStreamOutReply, "error"};

// Shared by every routine whose outgoing frame could not be made, including the oversize
// announcement in DKUSB_SendMessageStreamOut.
void traceSendFrameMissing(const char* routine) {
    _TraceMessage("Mem Alloc err (pSendUSBMessage == NULL) in %s().", routine);
}

void traceReceiveFrameMissing(const char* routine) {
    _TraceMessage("Mem Alloc err (pReceivedUSBMessage == NULL) in %s().", routine);
}

}  // namespace

// Reads exactly frameLength bytes from bulk-in and checks what arrived.
std::uint32_t UsbLink::receiveFrame(const FrameExchange& exchange, void* frame,
                                    std::uint32_t frameLength, std::uint32_t timeout) {
    // Starts at 0 so the length check below has a defined value to compare.
    std::uint32_t count = 0;
    if (ScanMngrReadData(frame, frameLength, &count, timeout) != dkOK) {
        _TraceMessage("ScanMngrReadData timeout in %s().", exchange.routine);
        return dkLLERROR_COMMUNICATION;
    }
    // A short read fails even though the driver call succeeded. In frame mode frameLength includes
    // the 64-byte header.
    if (count != frameLength) {
        _TraceMessage("readLength != sizeOfReceiveMsgTotalLength in %s().", exchange.routine);
        return dkLLERROR_COMMUNICATION;
    }
    // The category (bytes 4–5) is compared only after the whole frame has arrived.
    if (exchange.categoryFailure != nullptr &&
        DkUtl_CheckMessageCategory(frame, exchange.replyCategory) == 0) {
        _TraceMessage("DkUtl_CheckMessageCategory() %s in %s().", exchange.categoryFailure,
                      exchange.routine);
        return dkLLERROR_COMMUNICATION;
    }
    return dkOK;
}

// Receives the answer to a request the camera has taken. When it does not arrive whole, what is
// left of it (or the answer itself, should it come late) would be read as the next command's
// answer: the bulk-in pipe is reset so that it is dropped.
std::uint32_t UsbLink::receiveAnswer(const FrameExchange& exchange, void* frame,
                                     std::uint32_t frameLength, std::uint32_t timeout) {
    const std::uint32_t result = receiveFrame(exchange, frame, frameLength, timeout);
    // The outcome of the reset is ignored: the caller gets the original receive error.
    if (result != dkOK) DKUSB_SendResetBulkIn();
    return result;
}

// Builds a request frame, writes it as register request 16 and receives the answer frame of
// replyPayloadLength payload bytes into `replyFrame`.
std::uint32_t UsbLink::exchangeFrames(const FrameExchange& exchange, const void* payload,
                                      std::uint32_t payloadLength, std::uint16_t category,
                                      std::uint32_t streamParam, std::uint32_t replyPayloadLength,
                                      std::uint32_t timeout, UsbMessagePtr& replyFrame) {
    // Receives 64 + payloadLength.
    std::uint32_t requestTotal = 0;
    const UsbMessagePtr requestFrame{
        _CreateDKUSBMessage(payload, payloadLength, category, streamParam, &requestTotal)};
    if (!requestFrame) {
        traceSendFrameMissing(exchange.routine);
        return dkLLERROR_MEMORY;
    }
    std::uint32_t replyTotal = 0;
    // The reply frame is allocated before the request is written. An allocation failure therefore
    // sends nothing the camera would answer. On any later failure this frame stays in the caller's
    // replyFrame and is freed when that pointer is destroyed.
    replyFrame.reset(_AllocateDKUSBMessage(replyPayloadLength, &replyTotal));
    if (!replyFrame) {
        traceReceiveFrameMissing(exchange.routine);
        return dkLLERROR_MEMORY;
    }
    // A failed write returns without a bulk-in reset. Only receive failures after a sent request
    // reset the pipe.
    if (ScanMngrWriteRegistor(kRequestMessage, requestFrame.get(), requestTotal, timeout) != dkOK) {
        _TraceMessage("ScanMngrWriteRegistor timeout in %s().", exchange.routine);
        return dkLLERROR_COMMUNICATION;
    }
    return receiveAnswer(exchange, replyFrame.get(), replyTotal, timeout);
}

// The reply must carry exactly replyLength payload bytes. For example, replyLength 8 means 72
// bytes are read.
std::uint32_t UsbLink::DKUSB_SendMessageNonStream(const void* request, std::uint32_t requestLength,
                                                  void* reply, std::uint32_t replyLength,
                                                  std::uint32_t timeout) {
    UsbMessagePtr replyFrame;
    const std::uint32_t result = exchangeFrames(kNonStream, request, requestLength,
                                                kCategoryNonStreamRequest, 0, replyLength, timeout,
                                                replyFrame);
    // On failure `reply` is left untouched.
    if (result == dkOK) _CopyUSBMessageData(replyFrame.get(), reply, replyLength);
    return result;
}

std::uint32_t UsbLink::DKUSB_SendMessageStreamIn(const void* request, std::uint32_t requestLength,
                                                 std::uint32_t timeout,
                                                 std::uint32_t* dataLength) {
    UsbMessagePtr replyFrame;
    // A reply payload length of 0 means the answer is a 64-byte header only, and its streamParam
    // carries the data length.
    const std::uint32_t result = exchangeFrames(kStreamIn, request, requestLength,
                                                kCategoryStreamInRequest, 0, 0, timeout,
                                                replyFrame);
    // `dataLength` is written only on success.
    if (result == dkOK) _GetUSBMessageParam(replyFrame.get(), dataLength);
    return result;
}

std::uint32_t UsbLink::DKUSB_SendMessageStreamOut(std::uint32_t requestLength,
                                                  std::uint32_t timeout,
                                                  std::uint32_t* cameraResult) {
    // The announcement names the size of the data frame to come, header included; a size that
    // does not fit in 32 bits cannot be announced.
    if (requestLength > std::numeric_limits<std::uint32_t>::max() - kUsbMessageHeaderSize) {
        // Reported like a failed allocation. The limit is 2^32−1−64 = 4294967231, so a
        // requestLength of 4294967232 is refused.
        traceSendFrameMissing(kStreamOut.routine);
        return dkLLERROR_MEMORY;
    }
    UsbMessagePtr replyFrame;
    // The announcement has no payload. Its streamParam is the size of the coming data frame:
    // requestLength 1000 gives 1064.
    const std::uint32_t result =
        exchangeFrames(kStreamOut, nullptr, 0, kCategoryStreamOutAnnouncement,
                       requestLength + kUsbMessageHeaderSize, 0, timeout, replyFrame);
    if (result != dkOK) return result;
    _GetUSBMessageParam(replyFrame.get(), cameraResult);
    // A non-zero camera result is only traced. The call still returns dkOK, so the caller must
    // inspect `cameraResult` itself.
    if (*cameraResult != 0) {
        _TraceMessage("Camera returns Error(%lx) in DKUSB_SendMessageStreamOut().",
                      static_cast<unsigned long>(*cameraResult));
    }
    return dkOK;
}

std::uint32_t UsbLink::DKUSB_GetData(void* buffer, std::uint32_t length, std::uint32_t timeout,
                                     std::uint32_t raw) {
    // The time is measured over the whole call, failures included.
    const DWORD start = GetTickCount();
    std::uint32_t asked = 0;
    std::uint32_t result = dkOK;
    // In raw mode `length` bytes go straight into `buffer`, with no header and no category check.
    // Neither mode goes through receiveAnswer, so a failed read here never resets bulk-in.
    if (raw != 0) {
        asked = length;
        result = receiveFrame(kGetDataRaw, buffer, length, timeout);
    } else {
        // In frame mode the read asks for length + 64 bytes (length 100 gives 164). If the
        // allocation fails, `asked` stays 0 in the trace.
        const UsbMessagePtr frame{_AllocateDKUSBMessage(length, &asked)};
        if (!frame) {
            traceReceiveFrameMissing(kGetDataFrame.routine);
            result = dkLLERROR_MEMORY;
        } else {
            result = receiveFrame(kGetDataFrame, frame.get(), asked, timeout);
            if (result == dkOK) _CopyUSBMessageData(frame.get(), buffer, length);
        }
    }
    // Emitted on every path, success or failure.
    _TraceMessage("Time(%ld) Size(%ld)\n\r", static_cast<long>(GetTickCount() - start),
                  static_cast<long>(asked));
    return result;
}

std::uint32_t UsbLink::DKUSB_PutData(const void* data, std::uint32_t dataLength, void* reply,
                                     std::uint32_t replyLength, std::uint32_t timeout) {
    // The data frame goes out over bulk-out through ScanMngrWriteData, not as a register request,
    // and its streamParam is 0.
    std::uint32_t dataTotal = 0;
    const UsbMessagePtr dataFrame{
        _CreateDKUSBMessage(data, dataLength, kCategoryDataFrame, 0, &dataTotal)};
    if (!dataFrame) {
        traceSendFrameMissing(kPutData.routine);
        return dkLLERROR_MEMORY;
    }
    std::uint32_t replyTotal = 0;
    const UsbMessagePtr replyFrame{_AllocateDKUSBMessage(replyLength, &replyTotal)};
    if (!replyFrame) {
        traceReceiveFrameMissing(kPutData.routine);
        return dkLLERROR_MEMORY;
    }
    std::uint32_t written = 0;
    if (ScanMngrWriteData(dataFrame.get(), dataTotal, &written, timeout) != dkOK) {
        _TraceMessage("ScanMngrWriteData timeout in DKUSB_PutData().");
        return dkLLERROR_COMMUNICATION;
    }
    // A partial write fails without any pipe reset.
    if (written != dataTotal) {
        _TraceMessage("wrritenLength != sizeOfSendMsgTotalLength in DKUSB_PutData().");
        return dkLLERROR_COMMUNICATION;
    }
    // Unlike the write failures above, a failed answer resets bulk-in.
    const std::uint32_t result = receiveAnswer(kPutData, replyFrame.get(), replyTotal, timeout);
    if (result == dkOK) _CopyUSBMessageData(replyFrame.get(), reply, replyLength);
    return result;
}

}  // namespace dk
