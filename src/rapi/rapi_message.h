// RemoteAPI messages: the 16-byte request header, the 20-byte reply header ending in errCode,
// and the routines that build requests, allocate reply buffers and check replies. Every message
// lives in a memory block made by DEmem_Calloc; the block's size is the message's length.
#pragma once

#include <cstdint>

#include "util/memory_block.h"

namespace dk {

inline constexpr std::uint32_t kRapiRequestHeaderSize = 16;
inline constexpr std::uint32_t kRapiReplyHeaderSize = 20;
// The release-control reply adds the echoed control code and one more u32.
inline constexpr std::uint32_t kRapiReleaseReplyHeaderSize = 28;

// Header field offsets.
inline constexpr std::uint32_t kMessageKindOffset = 0;
inline constexpr std::uint32_t kMessageIdOffset = 4;
inline constexpr std::uint32_t kMessageLengthOffset = 8;
inline constexpr std::uint32_t kMessageTagOffset = 12;
inline constexpr std::uint32_t kErrCodeOffset = 16;
inline constexpr std::uint32_t kEchoedBackControlCodeOffset = 20;

inline constexpr std::uint16_t kRapiMessageKind = 2;

// A value for MessageTag that no other request in progress carries.
std::uint32_t nextMessageTag();

// A request block of 16 + payloadLength zeroed bytes with its header filled and the payload
// (when not null) copied behind it; null when it cannot be allocated.
void* _BuildRapiRequest(std::uint16_t kind, const void* payload, std::uint32_t payloadLength,
                        std::uint32_t messageId, std::uint32_t tag);

// A zeroed reply buffer of n + 20 bytes, its size in *totalLength; null and 0 on failure.
void* _AllocReceiveMessageBuffer(std::uint32_t n, std::uint32_t* totalLength);

// Checks a reply of n data bytes: its size (dkLLERROR_MEMORY), errCode (returned as it is),
// MessageId (dkLLERROR_INVALID_PARAMETER); then copies the data to `destination` when given.
std::uint32_t _GetDataFromMesssage(void* destination, const void* reply,
                                   std::uint32_t expectedReplyId, std::uint32_t n);
// The release-control variant: also the echoed control code; the data starts at byte 28.
std::uint32_t _GetDataFromMesssage(void* destination, const void* reply,
                                   std::uint32_t expectedReplyId, std::uint32_t controlCode,
                                   std::uint32_t n);

// "\x81\x99Check Const\x81\x99 (0x%.8x)->(0x%.8x)": the tag a request carried beside the tag its
// reply came back with. Nothing compares them.
void traceCheckConst(std::uint32_t requestTag, std::uint32_t replyTag);

// Header fields of a message block.
std::uint32_t messageId(const void* message);
std::uint32_t messageTag(const void* message);
std::uint32_t messageErrCode(const void* reply);

}  // namespace dk
