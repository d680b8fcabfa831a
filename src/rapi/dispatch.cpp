// The RemoteAPI dispatcher and the three shapes every command operation follows.
#include <cstring>

#include "dklink/dklink.h"
#include "platform/trace.h"
#include "rapi/rapi_message.h"
#include "rapi/rapi_object.h"
#include "util/byte_order.h"

namespace dk {

// Every failed transfer goes through here, so each one leaves a single trace line that names the
// operation. The result is widened to unsigned long to match %lx.
void traceExchangeFailure(std::uint32_t result, const char* traceName) {
    _TraceMessage("dklUSBSendRemoteAPICommand has error(%lx) in %s().",
                  static_cast<unsigned long>(result), traceName);
}

// For StreamIn and StreamOut, replyOrOut is one u32 that receives the transport's answer, and
// replyLength is not passed on. StreamOut also sends no request bytes, only streamOutLength. Only
// NonStream uses request, requestLength and the reply buffer's size.
std::uint32_t RapiObject::dklUSBSendRemoteAPICommand(std::uint32_t commandCode,
                                                     std::uint32_t streamOutLength,
                                                     const void* request,
                                                     std::uint32_t requestLength,
                                                     void* replyOrOut, std::uint32_t replyLength,
                                                     std::uint32_t timeout) {
    // Only bits 31 and 30 of the code have an effect; the number is never sent.
    switch (exchangeFor(commandCode)) {
        case Exchange::StreamIn:
            return DKUSB_SendMessageStreamIn(request, requestLength, timeout,
                                             static_cast<std::uint32_t*>(replyOrOut));
        case Exchange::StreamOut:
            return DKUSB_SendMessageStreamOut(streamOutLength, timeout,
                                              static_cast<std::uint32_t*>(replyOrOut));
        case Exchange::NonStream:
            break;
    }
    // NonStream breaks out of the switch to get here. Any Exchange value outside the three cases
    // would land here too.
    return DKUSB_SendMessageNonStream(request, requestLength, replyOrOut, replyLength, timeout);
}

// Allocates a reply of replyDataSize data bytes plus the 20-byte header, then sends the request
// with its whole block size as its length. A failed allocation gives dkLLERROR_MEMORY and a null
// reply. After a transport error the reply block is still handed back, next to the result.
RapiObject::NonStreamExchange RapiObject::exchangeNonStream(const RapiCommand& command,
                                                            const void* request,
                                                            std::uint32_t replyDataSize,
                                                            const char* traceName) {
    std::uint32_t replySize = 0;
    // replySize receives the block's actual size, and that is the room the transport is told it
    // may fill.
    BlockPtr reply{_AllocReceiveMessageBuffer(replyDataSize, &replySize)};
    if (!reply) return {dkLLERROR_MEMORY, nullptr};
    const std::uint32_t result =
        dklUSBSendRemoteAPICommand(command.commandCode, 0, request, DkUtl_GetMemorySize(request),
                                   reply.get(), replySize, command.timeout);
    if (result != dkOK) traceExchangeFailure(result, traceName);
    return {result, std::move(reply)};
}

// Builds the request from its parts and runs one non-stream exchange. It records the tags when
// asked, then checks the reply against command.replyId() and copies replyDataSize bytes to
// destination. A build failure returns before any transfer, and a missing reply returns the
// exchange result.
std::uint32_t RapiObject::runNonStreamCommand(const RapiCommand& command,
                                              std::initializer_list<RequestPart> parts,
                                              void* destination, std::uint32_t replyDataSize,
                                              const char* traceName, MessageTags* tags) {
    BlockPtr request;
    if (const std::uint32_t built = buildRequest(command, parts, request); built != dkOK) {
        return built;
    }
    const NonStreamExchange exchange =
        exchangeNonStream(command, request.get(), replyDataSize, traceName);
    if (!exchange.reply) return exchange.result;
    // Tags are written only when both blocks exist. On the earlier returns the caller's
    // MessageTags is left as it was.
    if (tags != nullptr) {
        *tags = {true, messageTag(request.get()), messageTag(exchange.reply.get())};
    }
    return _GetDataFromMesssage(destination, exchange.reply.get(), command.replyId(),
                                replyDataSize);
}

// The single-payload form wraps the bytes as the only request part.
std::uint32_t RapiObject::runNonStreamCommand(const RapiCommand& command, const void* payload,
                                              std::uint32_t payloadLength, void* destination,
                                              std::uint32_t replyDataSize, const char* traceName,
                                              MessageTags* tags) {
    return runNonStreamCommand(command, {RequestPart::bytes(payload, payloadLength)}, destination,
                               replyDataSize, traceName, tags);
}

// Passes a null destination and 0 data bytes, so only the reply's header is checked.
std::uint32_t RapiObject::_rapiMultiMsgProc(const RapiCommand& command, const void* payload,
                                            std::uint32_t payloadLength) {
    return _rapiMultiMsgProc(command, payload, payloadLength, nullptr, 0);
}

// Asks for the tags so that both can be traced side by side whenever a request and a reply
// existed. The command's result is returned unchanged.
std::uint32_t RapiObject::_rapiMultiMsgProc(const RapiCommand& command, const void* payload,
                                            std::uint32_t payloadLength, void* destination,
                                            std::uint32_t replyDataSize) {
    MessageTags tags;
    const std::uint32_t result = runNonStreamCommand(command, payload, payloadLength, destination,
                                                     replyDataSize, "_rapiMultiMsgProc", &tags);
    if (tags.checked) traceCheckConst(tags.request, tags.reply);
    return result;
}

// The announcement phase of a stream-in command: the transport writes the announced data length
// into a 4-byte slot. *dataLength is written only on success.
std::uint32_t RapiObject::exchangeStreamIn(const RapiCommand& command, const void* request,
                                           std::uint32_t* dataLength, const char* traceName) {
    std::uint32_t length = 0;
    const std::uint32_t result =
        dklUSBSendRemoteAPICommand(command.commandCode, 0, request, DkUtl_GetMemorySize(request),
                                   &length, sizeof length, command.timeout);
    if (result != dkOK) {
        traceExchangeFailure(result, traceName);
        return result;
    }
    *dataLength = length;
    return dkOK;
}

// Both callers here take access before calling. Every return releases it except a nonzero length.
// *length is set before the zero check, so a caller sees 0 when no read phase follows.
std::uint32_t RapiObject::runStreamInCommand(const RapiCommand& command, const BlockPtr& request,
                                             std::uint32_t* length, const char* traceName) {
    std::uint32_t dataLength = 0;
    const std::uint32_t result = exchangeStreamIn(command, request.get(), &dataLength, traceName);
    if (result != dkOK) return released(result);
    *length = dataLength;
    if (dataLength == 0) return released(dkOK);
    // The phase keeps m_mutex: the host's usbReadData call that ends it gives it back.
    openReadPhase(dataLength);
    return dkOK;
}

// Holds kWritePhaseReplyDataSize data bytes plus the header. It is null when allocation fails,
// which the caller turns into dkLLERROR_MEMORY.
BlockPtr RapiObject::allocWritePhaseReply() {
    std::uint32_t size = 0;
    return BlockPtr{_AllocReceiveMessageBuffer(kWritePhaseReplyDataSize, &size)};
}

// First announces the request's size with no bytes. It then sets the ready flag, writes the whole
// request block and receives the reply into `reply`. Both blocks stay owned by the caller's
// BlockPtrs.
std::uint32_t RapiObject::runStreamOutCommand(const RapiCommand& command,
                                              const BlockPtr& request, const BlockPtr& reply,
                                              const char* traceName) {
    const std::uint32_t requestSize = DkUtl_GetMemorySize(request.get());
    // The camera's answer to the announcement is not judged: the write phase follows whatever
    // it says, and the write phase's reply decides.
    std::uint32_t cameraResult = 0;
    std::uint32_t result = dklUSBSendRemoteAPICommand(command.commandCode, requestSize, nullptr, 0,
                                                      &cameraResult, sizeof cameraResult,
                                                      command.timeout);
    if (result != dkOK) {
        traceExchangeFailure(result, traceName);
        return result;
    }
    // The flag is set only once the announcement succeeds; a failed announcement returns with it
    // untouched.
    m_writeDataRadyFlag = 1;
    result = usbWriteData(request.get(), requestSize, reply.get(), DkUtl_GetMemorySize(reply.get()));
    if (result != dkOK) {
        _TraceMessage("baseUSBWriteData has error(%lx) in %s().",
                      static_cast<unsigned long>(result), traceName);
        return result;
    }
    // Only errCode is read here; the reply's size and MessageId are not checked.
    return messageErrCode(reply.get());
}

}  // namespace dk
