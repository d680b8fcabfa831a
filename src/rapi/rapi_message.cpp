/*
 * Builds and inspects RemoteAPI message blocks. Requests and reply buffers are zeroed DEmem_Calloc
 * blocks, and DkUtl_GetMemorySize reports each block's size as the message length. The checkers
 * compare that size with the header plus the expected data before reading any field. Header fields
 * are little-endian u32 values at fixed offsets. Tags come from one counter shared by the whole
 * process.
 */
#include "rapi/rapi_message.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "dklink/dklink.h"
#include "platform/trace.h"
#include "util/byte_order.h"

namespace dk {

// Relaxed ordering is enough because only distinct values matter. The first tag is 1; after 2^32
// calls the counter wraps and values repeat, 0 included.
std::uint32_t nextMessageTag() {
    static std::atomic<std::uint32_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void* _BuildRapiRequest(std::uint16_t kind, const void* payload, std::uint32_t payloadLength,
                        std::uint32_t messageId, std::uint32_t tag) {
    // Guards the size sum: 0xFFFFFFF0 + 16 would wrap to 0, so any payloadLength above 0xFFFFFFEF
    // gives null.
    if (payloadLength > std::numeric_limits<std::uint32_t>::max() - kRapiRequestHeaderSize) {
        return nullptr;
    }
    void* request = DEmem_Calloc(kRapiRequestHeaderSize + payloadLength);
    if (request == nullptr) return nullptr;
    // A null payload with a nonzero length leaves those bytes zeroed, which is how putPrintData
    // sends zero bytes.
    if (payload != nullptr && payloadLength != 0) {
        std::memcpy(le::at(request, kRapiRequestHeaderSize), payload, payloadLength);
    }
    le::store32(le::at(request, kMessageKindOffset), kind);
    le::store32(le::at(request, kMessageIdOffset), messageId);
    // The length field is the whole block, 16 + payloadLength.
    le::store32(le::at(request, kMessageLengthOffset), DkUtl_GetMemorySize(request));
    le::store32(le::at(request, kMessageTagOffset), tag);
    return request;
}

void* _AllocReceiveMessageBuffer(std::uint32_t n, std::uint32_t* totalLength) {
    // The same wrap guard applies, with the 20-byte reply header.
    void* reply = n > std::numeric_limits<std::uint32_t>::max() - kRapiReplyHeaderSize
                      ? nullptr
                      : DEmem_Calloc(n + kRapiReplyHeaderSize);
    if (reply == nullptr) {
        _TraceMessage("Memory alloc failed in _AllocReceiveMessageBuffer().");
        *totalLength = 0;
        return nullptr;
    }
    *totalLength = DkUtl_GetMemorySize(reply);
    return reply;
}

namespace {

// Whether a reply block holds exactly `headerSize` + n bytes (no wrap for huge n).
bool replySizeIs(const void* reply, std::uint32_t headerSize, std::uint32_t n) {
    // The sum is taken in 64 bits, so an n near 2^32 cannot wrap into a false match.
    const std::uint64_t expected = std::uint64_t{headerSize} + n;
    // A foreign pointer has size 0 and fails here before any field is read.
    if (DkUtl_GetMemorySize(reply) == expected) return true;
    _TraceMessage("Message size is out of range in _GetDataFromMesssage().");
    return false;
}

}  // namespace

// The size is checked first, then errCode, then MessageId. A camera error is returned even when
// the id does not match. Data is copied only after all three checks pass.
std::uint32_t _GetDataFromMesssage(void* destination, const void* reply,
                                   std::uint32_t expectedReplyId, std::uint32_t n) {
    if (!replySizeIs(reply, kRapiReplyHeaderSize, n)) return dkLLERROR_MEMORY;
    if (const std::uint32_t errCode = messageErrCode(reply); errCode != 0) return errCode;
    if (messageId(reply) != expectedReplyId) return dkLLERROR_INVALID_PARAMETER;
    if (destination != nullptr && n != 0) {
        std::memcpy(destination, le::at(reply, kRapiReplyHeaderSize), n);
    }
    return dkOK;
}

std::uint32_t _GetDataFromMesssage(void* destination, const void* reply,
                                   std::uint32_t expectedReplyId, std::uint32_t controlCode,
                                   std::uint32_t n) {
    if (!replySizeIs(reply, kRapiReleaseReplyHeaderSize, n)) return dkLLERROR_MEMORY;
    if (const std::uint32_t errCode = messageErrCode(reply); errCode != 0) {
        _TraceMessage("pHeader->errCode != dkOK in _GetDataFromMesssage().");
        return errCode;
    }
    if (messageId(reply) != expectedReplyId) {
        _TraceMessage("pHeader->MessageId != messageID in _GetDataFromMesssage().");
        return dkLLERROR_INVALID_PARAMETER;
    }
    // The echoed control code sits at byte 20, in the extra header words before the data.
    if (le::load32(le::at(reply, kEchoedBackControlCodeOffset)) != controlCode) {
        _TraceMessage("pHeader->echoedBackControlCode != controlCode in _GetDataFromMesssage().");
        return dkLLERROR_INVALID_PARAMETER;
    }
    if (destination != nullptr && n != 0) {
        std::memcpy(destination, le::at(reply, kRapiReleaseReplyHeaderSize), n);
    }
    return dkOK;
}

void traceCheckConst(std::uint32_t requestTag, std::uint32_t replyTag) {
    // The star is Shift-JIS 0x81 0x99; the literal is split so that no hex escape runs on.
    _TraceMessage("\x81\x99" "Check Const" "\x81\x99" " (0x%.8x)->(0x%.8x)",
                  static_cast<unsigned>(requestTag), static_cast<unsigned>(replyTag));
}

// These readers do no size check. A block must hold at least 16 bytes, and 20 for messageErrCode.
std::uint32_t messageId(const void* message) {
    return le::load32(le::at(message, kMessageIdOffset));
}

std::uint32_t messageTag(const void* message) {
    return le::load32(le::at(message, kMessageTagOffset));
}

std::uint32_t messageErrCode(const void* reply) {
    return le::load32(le::at(reply, kErrCodeOffset));
}

}  // namespace dk
