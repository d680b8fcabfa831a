// Scripted-device steps for RemoteAPI commands as a camera answers them, and readers for what
// the library sent. Byte layouts are written out here independently of the library's encoders.
#pragma once

#include <cstdint>
#include <vector>

#include "support/scripted_device.h"
#include "support/wire.h"

namespace dk::test {

// The reply identifier of a request identifier.
inline std::uint32_t replyIdOf(std::uint32_t requestId) {
    return (requestId & 0x0FFFFFFFu) | 0x20000000u;
}

// A non-stream command: the request frame (request 16, 64 + 16 + payload bytes) and the reply
// frame (category 0x0301) carrying a reply with `errCode` and `replyData`.
inline std::vector<Step> nonStreamCommand(std::uint32_t requestId, std::uint32_t payloadSize,
                                          const wire::Bytes& replyData, std::uint32_t errCode = 0,
                                          std::uint32_t replyId = 0) {
    const wire::Bytes reply =
        wire::rapiReply(replyId != 0 ? replyId : replyIdOf(requestId), errCode, replyData);
    return {onControl(registerWrite(16, static_cast<std::uint16_t>(64 + 16 + payloadSize)))
                .accept(),
            onBulkIn(static_cast<std::uint32_t>(64 + reply.size()))
                .send(wire::usbFrame(0x0301, 0, reply))};
}

// The RemoteAPI request carried by the control transfer `transfer` (its frame's payload).
inline wire::Bytes requestOf(const Transfer& transfer) {
    return wire::Bytes(transfer.data.begin() + 64, transfer.data.end());
}

}  // namespace dk::test
