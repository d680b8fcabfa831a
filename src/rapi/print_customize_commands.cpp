// Print and customize commands: print requests, values and data, and the camera's customize
// information, items and writes. The library reads none of the values it carries.
#include "dklink/dklink.h"
#include "platform/trace.h"
#include "rapi/rapi_object.h"
#include "util/byte_order.h"

namespace dk {
namespace {

// These are the bytes the caller's buffers must provide: 20 for the header and 16 per entry, so a
// count of 3 needs 48 bytes at entries.
constexpr std::uint32_t kCustomizeHeaderSize = 20;
constexpr std::uint32_t kCustomizeEntrySize = 16;
// Larger setCustomizeData payloads are rejected before any request is built.
constexpr std::uint32_t kLargestCustomizeWrite = 8192;
// This value is the first word of every getCustomizeData request.
constexpr std::uint32_t kCustomizeReadMode = 0;

// A print command or value: one non-stream command under the mutex.
std::uint32_t sendPrint(RapiObject& object, const RapiCommand& command, const void* payload,
                        std::uint32_t payloadLength) {
    // When access is already held, this returns busy without calling released. Otherwise access is
    // released after the single exchange, whatever its result.
    if (!object.acquireAccess()) return dkLLERROR_BUSY;
    return object.released(object._rapiMultiMsgProc(command, payload, payloadLength));
}

std::uint32_t sendPrintValue(RapiObject& object, const RapiCommand& command,
                             std::uint32_t value) {
    // The value travels as four little-endian bytes; for example, 0x1234 is sent as 34 12 00 00.
    std::uint8_t word[4];
    le::store32(word, value);
    return sendPrint(object, command, word, sizeof word);
}

}  // namespace

// The three print commands send no payload bytes, only the command's header.
std::uint32_t RapiObject::sendPrintCommand1002() {
    return sendPrint(*this, command::SendPrintCommand1002, nullptr, 0);
}

std::uint32_t RapiObject::sendPrintCommand1003() {
    return sendPrint(*this, command::SendPrintCommand1003, nullptr, 0);
}

std::uint32_t RapiObject::sendPrintCommand1005() {
    return sendPrint(*this, command::SendPrintCommand1005, nullptr, 0);
}

std::uint32_t RapiObject::sendPrintValue1006(std::uint32_t value) {
    return sendPrintValue(*this, command::SendPrintValue1006, value);
}

std::uint32_t RapiObject::sendPrintValue1007(std::uint32_t value) {
    return sendPrintValue(*this, command::SendPrintValue1007, value);
}

std::uint32_t RapiObject::putPrintData(std::uint32_t length, const void* data) {
    // The data travels inside the request; null data sends `length` zero bytes.
    return sendPrint(*this, command::PutPrintData, data, length);
}

// The request carries transferBlockSize() as its only word.
std::uint32_t RapiObject::getPrintData(std::uint32_t* length) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (length == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    BlockPtr request;
    if (const std::uint32_t built =
            buildRequest(command::GetPrintData, {RequestPart::word(transferBlockSize())}, request);
        built != dkOK) {
        return released(built);
    }
    // This is not wrapped in released(): runStreamInCommand releases on every path except the one
    // that opens a read phase.
    return runStreamInCommand(command::GetPrintData, request, length, "baseGetPrintData");
}

// Waits for access instead of failing at once. A timeout reports a communication error, and a
// pending phase of our own reports busy. A count of 0 reads only the header.
std::uint32_t RapiObject::getCustomizeDataInfo(void* header, std::uint32_t count, void* entries) {
    switch (waitForAccess()) {
        case Access::TimedOut:
            return dkLLERROR_COMMUNICATION;
        case Access::OwnPhasePending:
            return dkLLERROR_BUSY;
        case Access::Gained:
            break;
    }
    const std::uint32_t result = _rapiMultiMsgProc(command::GetCustomizeDataInfoHeader, nullptr, 0,
                                                   header, kCustomizeHeaderSize);
    if (result != dkOK) return released(result);
    // This runs after the header exchange, so header is already filled when entries are rejected.
    if (count != 0 && entries == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    // The camera hands out its entries in the order they are asked for; the requests carry no
    // index.
    auto* entry = static_cast<std::uint8_t*>(entries);
    // Each request fills the next 16 bytes. A failure stops the loop, and the entries read before
    // it stay written.
    for (std::uint32_t i = 0; i < count; ++i, entry += kCustomizeEntrySize) {
        if (const std::uint32_t got = _rapiMultiMsgProc(command::GetCustomizeDataInfoEntry,
                                                        nullptr, 0, entry, kCustomizeEntrySize);
            got != dkOK) {
            return released(got);
        }
    }
    return released(dkOK);
}

std::uint32_t RapiObject::getCustomizeData(std::uint32_t id, std::uint32_t* length) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (length == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    // One block size is read and sent twice, so both words carry the same value.
    const std::uint32_t blockSize = transferBlockSize();
    BlockPtr request;
    if (const std::uint32_t built = buildRequest(
            command::GetCustomizeData,
            {RequestPart::word(kCustomizeReadMode), RequestPart::word(id),
             RequestPart::word(blockSize), RequestPart::word(blockSize)},
            request);
        built != dkOK) {
        return released(built);
    }
    return runStreamInCommand(command::GetCustomizeData, request, length, "getCustomizeData");
}

// The reply is allocated before the arguments are checked, so a failed allocation reports
// dkLLERROR_MEMORY even for invalid arguments. Null data is accepted only with length 0.
std::uint32_t RapiObject::setCustomizeData(std::uint32_t mode, std::uint32_t id,
                                           std::uint32_t length, std::uint32_t param,
                                           const void* data) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    const BlockPtr reply = allocWritePhaseReply();
    if (!reply) return released(dkLLERROR_MEMORY);
    if (length > kLargestCustomizeWrite || (data == nullptr && length != 0)) {
        return released(dkLLERROR_INVALID_PARAMETER);
    }
    BlockPtr request;
    if (const std::uint32_t built = buildRequest(
            command::SetCustomizeData,
            {RequestPart::word(mode), RequestPart::word(id), RequestPart::word(param),
             RequestPart::word(length), RequestPart::bytes(data, length)},
            request);
        built != dkOK) {
        return released(built);
    }
    // Access is released after the stream-out command, whatever its result.
    return released(
        runStreamOutCommand(command::SetCustomizeData, request, reply, "setCustomizeData"));
}

}  // namespace dk
