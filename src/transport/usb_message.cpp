/*
 * Builds, inspects and frees DKUSBMessage frames held in memory blocks. A frame is a 64-byte
 * header holding dataLength (bytes 0–3), category (4–5) and streamParam (6–9), with zeros up to
 * byte 63, followed by the payload. All fields are read and written little-endian through
 * byte_order so their alignment does not matter.
 */
#include "transport/usb_message.h"

#include <cstring>
#include <limits>

#include "dklink/dklink.h"
#include "platform/trace.h"
#include "util/byte_order.h"
#include "util/memory_block.h"

namespace dk {
namespace {

// Zeroes `totalLength` first, so every failure reports 0. A payloadLength above 4294967231 is
// refused because the total would not fit in 32 bits.
void* allocateFrame(std::uint32_t payloadLength, std::uint32_t* totalLength) {
    *totalLength = 0;
    if (payloadLength > std::numeric_limits<std::uint32_t>::max() - kUsbMessageHeaderSize) {
        return nullptr;
    }
    void* frame = DKUTL_AllocMemory(payloadLength + kUsbMessageHeaderSize);
    if (frame != nullptr) *totalLength = payloadLength + kUsbMessageHeaderSize;
    return frame;
}

}  // namespace

void* _CreateDKUSBMessage(const void* payload, std::uint32_t payloadLength, std::uint16_t category,
                          std::uint32_t streamParam, std::uint32_t* totalLength) {
    // A null payload is traced but not refused; the payload copy below is then skipped.
    if (payload == nullptr) _TraceMessage(" (pSendMessage == NULL) in _CreateDKUSBMessage().");
    void* frame = allocateFrame(payloadLength, totalLength);
    if (frame == nullptr) {
        _TraceMessage("DKUTL_AllocMemory Error in _CreateDKUSBMessage().");
        return nullptr;
    }
    // Zeroing the whole header leaves bytes 10–63 at 0 before the three fields are stored.
    std::memset(frame, 0, kUsbMessageHeaderSize);
    le::store32(le::at(frame, kFrameDataLengthOffset), payloadLength);
    le::store16(le::at(frame, kFrameCategoryOffset), category);
    le::store32(le::at(frame, kFrameStreamParamOffset), streamParam);
    if (payload != nullptr && payloadLength != 0) {
        std::memcpy(le::at(frame, kUsbMessageHeaderSize), payload, payloadLength);
    }
    return frame;
}

void* _AllocateDKUSBMessage(std::uint32_t payloadLength, std::uint32_t* totalLength) {
    void* frame = allocateFrame(payloadLength, totalLength);
    if (frame == nullptr) _TraceMessage("DKUTL_AllocMemory Error in _AllocateDKUSBMessage().");
    return frame;
}

void _FreeUSBMessage(void* frame) {
    // A null frame is ignored without a trace.
    if (frame == nullptr) return;
    const std::uint32_t result = DkUtl_FreeMemory(frame);
    if (result != dkOK) {
        _TraceMessage("DkUtl_FreeMemory Error(%lx) in _FreeUSBMessage().",
                      static_cast<unsigned long>(result));
    }
}

std::uint32_t DkUtl_CheckMessageCategory(const void* frame, std::uint16_t category) {
    return le::load16(le::at(frame, kFrameCategoryOffset)) == category ? 1 : 0;
}

void _CopyUSBMessageData(const void* frame, void* destination, std::uint32_t n) {
    // Reads from offset 64. The caller must keep n within the frame's payload; n = 0 copies
    // nothing.
    if (n != 0) std::memcpy(destination, le::at(frame, kUsbMessageHeaderSize), n);
}

void _GetUSBMessageParam(const void* frame, std::uint32_t* out) {
    *out = le::load32(le::at(frame, kFrameStreamParamOffset));
}

}  // namespace dk
