/*
 * Turns a command and its payload parts into one allocated request block. buildRequest sums the
 * part sizes in 64 bits and refuses a total that does not fit, or that the command's exchange
 * cannot carry. It then lets _BuildRapiRequest lay down the header and writes each part behind it
 * in order. checkRequestSize is also used on its own for messages the host builds whole.
 */
#include "rapi/request.h"

#include <cstring>
#include <limits>

#include "dklink/dklink.h"
#include "rapi/rapi_message.h"
#include "util/byte_order.h"

namespace dk {

RequestPart RequestPart::text(const char* s) {
    // The size counts the NUL, so "ab" gives 3 bytes; strlen is widened before the 1 is added, so
    // the sum cannot wrap.
    return bytes(s, std::uint64_t{std::strlen(s)} + 1);
}

void RequestPart::writeTo(std::uint8_t* at) const {
    if (isWord_) {
        le::store32(at, word_);
    } else if (data_ != nullptr && size_ != 0) {
        std::memcpy(at, data_, size_);
    }
    // Zeros need no writing: request blocks start all zero.
}

std::uint32_t checkRequestSize(const RapiCommand& command, std::uint64_t requestSize) {
    if (requestSize > std::numeric_limits<std::uint32_t>::max()) return dkLLERROR_MEMORY;
    // A stream-out request travels in a write data phase, so only the 32-bit limit applies to it.
    if (command.exchange() != Exchange::StreamOut && requestSize > kLargestRegisterRequest) {
        return dkLLERROR_INVALID_PARAMETER;
    }
    return dkOK;
}

std::uint32_t buildRequest(const RapiCommand& command, std::initializer_list<RequestPart> parts,
                           BlockPtr& request) {
    std::uint64_t payloadSize = 0;
    for (const RequestPart& part : parts) {
        // payloadSize never exceeds the 32-bit maximum here, so the subtraction cannot wrap; a sum
        // that would pass that maximum stops before any allocation.
        if (part.size() > std::numeric_limits<std::uint32_t>::max() - payloadSize) {
            return dkLLERROR_MEMORY;
        }
        payloadSize += part.size();
    }
    if (const std::uint32_t checked =
            checkRequestSize(command, kRapiRequestHeaderSize + payloadSize);
        checked != dkOK) {
        return checked;
    }
    request.reset(_BuildRapiRequest(kRapiMessageKind, nullptr,
                                    static_cast<std::uint32_t>(payloadSize), command.requestId,
                                    nextMessageTag()));
    if (!request) return dkLLERROR_MEMORY;
    std::uint8_t* at = bytes(request) + kRapiRequestHeaderSize;
    for (const RequestPart& part : parts) {
        part.writeTo(at);
        at += part.size();
    }
    return dkOK;
}

}  // namespace dk
