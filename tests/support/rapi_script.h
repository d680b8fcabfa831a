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

// A stream-in command: the request frame (category 0x0202) and the bare answer frame announcing
// a data phase of `dataLength` bytes.
inline std::vector<Step> streamInCommand(std::uint32_t payloadSize, std::uint32_t dataLength) {
    return {onControl(registerWrite(16, static_cast<std::uint16_t>(64 + 16 + payloadSize)))
                .accept(),
            onBulkIn(64).send(wire::usbFrame(0x0302, dataLength))};
}

// A stream-out command of a request of `requestSize` bytes: the announcement (answered with
// `announcementResult`), the data frame on bulk-out and its answer frame carrying the 28-byte
// write-phase reply with `errCode`.
inline std::vector<Step> streamOutCommand(std::uint32_t requestId, std::uint32_t requestSize,
                                          std::uint32_t errCode = 0,
                                          std::uint32_t announcementResult = 0) {
    return {onControl(registerWrite(16, 64))
                .data(wire::usbFrame(0x0203, 64 + requestSize))
                .accept(),
            onBulkIn(64).send(wire::usbFrame(0x0303, announcementResult)),
            onBulkOut().accept(),
            onBulkIn(64 + 28).send(
                wire::usbFrame(0x0303, 0, wire::rapiReply(replyIdOf(requestId), errCode,
                                                          wire::Bytes(8, 0))))};
}

// The pipe resets: bulk-in is a register write 5 of a bare frame, bulk-out a register read 6
// answered by a frame carrying a zero status.
inline Step resetBulkIn() { return onControl(registerWrite(5, 64)).accept(); }
inline Step resetBulkOut() { return onControl(registerRead(6, 68)).reply(wire::Bytes(68, 0)); }

// The RemoteAPI request carried by the control transfer `transfer` (its frame's payload).
inline wire::Bytes requestOf(const Transfer& transfer) {
    return wire::Bytes(transfer.data.begin() + 64, transfer.data.end());
}

}  // namespace dk::test
