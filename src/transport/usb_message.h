// DKUSBMessage frames: a 64-byte header (dataLength, category, streamParam, zeros) followed by a
// payload, held in a memory block.
#pragma once

#include <cstdint>
#include <memory>

namespace dk {

inline constexpr std::uint32_t kUsbMessageHeaderSize = 64;

// Frame categories: high byte 2 request, 3 reply, 4 data frame; low byte 1 non-stream,
// 2 stream-in, 3 stream-out. 0 carries the handshake's data.
inline constexpr std::uint16_t kCategoryControl = 0x0000;
inline constexpr std::uint16_t kCategoryNonStreamRequest = 0x0201;
inline constexpr std::uint16_t kCategoryStreamInRequest = 0x0202;
inline constexpr std::uint16_t kCategoryStreamOutAnnouncement = 0x0203;
inline constexpr std::uint16_t kCategoryNonStreamReply = 0x0301;
inline constexpr std::uint16_t kCategoryStreamInReply = 0x0302;
inline constexpr std::uint16_t kCategoryStreamOutReply = 0x0303;
inline constexpr std::uint16_t kCategoryDataFrame = 0x0403;

// Header field offsets.
inline constexpr std::uint32_t kFrameDataLengthOffset = 0;
inline constexpr std::uint32_t kFrameCategoryOffset = 4;
inline constexpr std::uint32_t kFrameStreamParamOffset = 6;

// A frame with a copy of `payload` (null only with length 0) behind a header; null, and a total
// length of 0, when it cannot be allocated (or 64 + payloadLength does not fit in 32 bits).
void* _CreateDKUSBMessage(const void* payload, std::uint32_t payloadLength, std::uint16_t category,
                          std::uint32_t streamParam, std::uint32_t* totalLength);
// An uninitialised frame buffer for payloadLength payload bytes; null and 0 as above.
void* _AllocateDKUSBMessage(std::uint32_t payloadLength, std::uint32_t* totalLength);
void _FreeUSBMessage(void* frame);
// 1 when the frame's category is `category`, else 0.
std::uint32_t DkUtl_CheckMessageCategory(const void* frame, std::uint16_t category);
// Copies n payload bytes (from offset 64) to `destination`.
void _CopyUSBMessageData(const void* frame, void* destination, std::uint32_t n);
// The frame's streamParam.
void _GetUSBMessageParam(const void* frame, std::uint32_t* out);

struct UsbMessageDeleter {
    void operator()(void* frame) const { _FreeUSBMessage(frame); }
};
// Owner of a frame: freed (and a failed free traced) on every path.
using UsbMessagePtr = std::unique_ptr<void, UsbMessageDeleter>;

}  // namespace dk
