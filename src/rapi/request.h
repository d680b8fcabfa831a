// Building a command's request from the pieces of its payload, with every size the host can
// influence added in 64 bits and checked before anything is allocated or sent.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "rapi/command_table.h"
#include "transport/usb_message.h"
#include "util/memory_block.h"

namespace dk {

// A control transfer carries at most 0xFFFF data bytes, and a request that is not sent in a
// write data phase travels as the payload of one register write behind a frame header.
inline constexpr std::uint32_t kLargestRegisterWrite = 0xFFFF;
inline constexpr std::uint32_t kLargestRegisterRequest =
    kLargestRegisterWrite - kUsbMessageHeaderSize;

// One piece of a request's payload, laid behind the pieces before it.
class RequestPart {
public:
    // A u32 field, little-endian.
    static RequestPart word(std::uint32_t value) { return RequestPart(nullptr, 4, value, true); }
    // `size` bytes copied from `data`; `size` zero bytes when data is null.
    static RequestPart bytes(const void* data, std::uint64_t size) {
        return RequestPart(data, size, 0, false);
    }
    static RequestPart zeros(std::uint64_t size) { return RequestPart(nullptr, size, 0, false); }
    // A string with its terminating NUL (the caller has refused a null pointer).
    static RequestPart text(const char* s);

    std::uint64_t size() const { return size_; }
    void writeTo(std::uint8_t* at) const;

private:
    RequestPart(const void* data, std::uint64_t size, std::uint32_t word, bool isWord)
        : data_(data), size_(size), word_(word), isWord_(isWord) {}

    const void* data_;
    std::uint64_t size_;
    std::uint32_t word_;
    bool isWord_;
};

// Whether a request of `requestSize` bytes can be sent by the command's exchange: dkOK;
// dkLLERROR_MEMORY when the size does not fit in 32 bits; dkLLERROR_INVALID_PARAMETER when a
// request that travels in a register write (non-stream and stream-in commands) is too long for
// one.
std::uint32_t checkRequestSize(const RapiCommand& command, std::uint64_t requestSize);

// The command's request: the 16-byte header (kind 2, the command's identifier, the length, a
// fresh tag) and the parts behind it. dkOK with the block in `request`, or the result of
// checkRequestSize, or dkLLERROR_MEMORY when the block cannot be allocated.
std::uint32_t buildRequest(const RapiCommand& command, std::initializer_list<RequestPart> parts,
                           BlockPtr& request);

}  // namespace dk
