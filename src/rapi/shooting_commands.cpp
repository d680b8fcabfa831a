// Shooting control: the camera's control lock, development parameter blocks, release control,
// viewfinder and released data, and raw messages the host builds itself.
#include <cstring>
#include <limits>

#include "dklink/dklink.h"
#include "platform/trace.h"
#include "rapi/exit_line.h"
#include "rapi/rapi_message.h"
#include "rapi/rapi_object.h"
#include "util/byte_order.h"

namespace dk {
namespace {

// setUILock and resetUILock: one shape, told apart by their request and lines.
struct LockCommand {
    // The command whose request is built and whose reply identifier is checked, then the lines
    // traced on entry, on a request that cannot be built, on a reply buffer that cannot be had,
    // and on leaving.
    const RapiCommand& command;
    const char* called;
    const char* requestMissing;
    const char* replyMissing;
    const char* exit;
};

constexpr LockCommand kSetUILock{
    command::SetUILock,
    "======================= dkLLCommObject::setUILock is called=========================",
    "======================= dkLLCommObject::setUILock exit with err pPCMessage == NULL "
    "=========================",
    "======================= dkLLCommObject::setUILock exit with err pReceiveMessage == NULL "
    "=========================",
    "======================= dkLLCommObject::setUILock exit ========================="};
constexpr LockCommand kResetUILock{
    command::ResetUILock,
    "======================= dkLLCommObject::resetUILock is called=========================",
    "======================= dkLLCommObject::resetUILock exit with err pPCMessage == NULL "
    "=========================",
    "======================= dkLLCommObject::resetUILock exit with err pReceiveMessage == NULL "
    "=========================",
    "======================= dkLLCommObject::resetUILock exit ========================="};

// Entered without the mutex; every path after it is gained gives it back through released(). Any
// buildRequest failure is returned as dkLLERROR_MEMORY, whatever its own result was.
std::uint32_t runLockCommand(RapiObject& object, const LockCommand& lock,
                             std::initializer_list<RequestPart> parts) {
    if (!object.acquireAccess()) {
        // resetUILock traces this same line when it cannot gain the mutex.
        _TraceMessage("WaitForSingleObject err in setUILock");
        return dkLLERROR_BUSY;
    }
    _TraceMessage("%s", lock.called);
    BlockPtr request;
    if (buildRequest(lock.command, parts, request) != dkOK) {
        _TraceMessage("%s", lock.requestMissing);
        return object.released(dkLLERROR_MEMORY);
    }
    const RapiObject::NonStreamExchange exchange =
        object.exchangeNonStream(lock.command, request.get(), 0, "baseSetUILock");
    std::uint32_t result = exchange.result;
    // A null reply means the reply buffer could not be allocated, and the exchange's result is
    // returned. Otherwise the reply check decides the result, also after a failed exchange, whose
    // reply stays all zero.
    if (!exchange.reply) {
        _TraceMessage("%s", lock.replyMissing);
    } else {
        result = _GetDataFromMesssage(nullptr, exchange.reply.get(), lock.command.replyId(), 0);
    }
    _TraceMessage("%s", lock.exit);
    return object.released(result);
}

// releaseControlGetViewFinderData and releaseControlGetReleaseData: requests that open a read
// data phase of the camera's shooting data.
struct ShootingDataRead {
    // The command, the name failures are traced under, and the line traced when the operation
    // leaves.
    const RapiCommand& command;
    const char* traceName;
    const char* exit;
};

constexpr ShootingDataRead kViewFinderData{
    command::ReleaseControlGetViewFinder, "baseReleaseControlGetViewFinderData",
    "======================= dkLLCommObject::releaseControlGetViewFinderData "
    "exit========================="};
constexpr ShootingDataRead kReleaseData{
    command::ReleaseControlGetReleaseData, "baseReleaseControlGetReleasedData",
    "======================= dkLLCommObject::releaseControlGetReleaseData "
    "exit========================="};

// The part after the mutex has been gained and the entry line traced.
std::uint32_t readShootingData(RapiObject& object, const ShootingDataRead& read,
                               std::initializer_list<RequestPart> parts, std::uint32_t* length) {
    // Entered owning m_mutex. Each early return gives it back; runStreamInCommand decides whether
    // this thread keeps it for an opened phase.
    _TraceMessage(
        "@@@@@@@ Start Get Data "
        "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@");
    const ExitLine exitLine(read.exit);
    // The length is checked before anything is built, so a call that cannot report its length
    // allocates and sends nothing.
    if (length == nullptr) return object.released(dkLLERROR_INVALID_PARAMETER);
    BlockPtr request;
    if (const std::uint32_t built = buildRequest(read.command, parts, request); built != dkOK) {
        return object.released(built);
    }
    // On success with a non-zero length, a read data phase is opened and m_mutex stays with this
    // thread until the phase ends; any other outcome gives it back.
    return object.runStreamInCommand(read.command, request, length, read.traceName);
}

// The name both raw-message operations trace their failures under.
constexpr const char* kRawMessageTraceName = "dklUSBMessageTxRx";

// One line serves both raw-message operations, whether the message copy or the reply buffer could
// not be allocated.
void traceRawCopyFailure() { _TraceMessage("DEmem_Calloc has error in dklUSBMessageTxRx()."); }

// A zeroed block holding a copy of the host's message; null when it cannot be allocated.
BlockPtr copyMessage(const void* message, std::uint32_t messageSize) {
    BlockPtr copy{DEmem_Calloc(messageSize)};
    // The copy is skipped for an empty message, so `message` is not read then.
    if (copy && messageSize != 0) std::memcpy(copy.get(), message, messageSize);
    return copy;
}

}  // namespace

// The lock kind is the only payload word, 4 bytes behind the header.
std::uint32_t RapiObject::setUILock(std::uint32_t lockKind) {
    return runLockCommand(*this, kSetUILock, {RequestPart::word(lockKind)});
}

// No payload parts: the request is the header alone.
std::uint32_t RapiObject::resetUILock() { return runLockCommand(*this, kResetUILock, {}); }

std::uint32_t RapiObject::setDevelopParamSetting(std::uint32_t length, const void* data) {
    // The mutex is taken here, and released() gives it back and hands the command's result on. A
    // length whose request would not fit one register write is refused: for example, 0xFFFF bytes
    // plus the 16-byte header gives dkLLERROR_INVALID_PARAMETER.
    if (!acquireAccess()) return dkLLERROR_BUSY;
    // A null block sends `length` zero bytes.
    return released(runNonStreamCommand(command::SetDevelopParamSetting,
                                        {RequestPart::bytes(data, length)}, nullptr, 0,
                                        "baseSetDevelopParamSetting"));
}

std::uint32_t RapiObject::getDevelopParamSetting(std::uint32_t length, void* data) {
    // Failures are traced under the set operation's name. When data is null, zeros go out and the
    // reply's data is copied nowhere.
    if (!acquireAccess()) return dkLLERROR_BUSY;
    // The host's block goes out and the camera's block of the same length replaces it.
    return released(runNonStreamCommand(command::GetDevelopParamSetting,
                                        {RequestPart::bytes(data, length)}, data, length,
                                        "baseSetDevelopParamSetting"));
}

std::uint32_t RapiObject::releaseControlEx(std::uint32_t controlCode, std::uint32_t sizeOfParam,
                                           const void* param, std::uint32_t replySize,
                                           void* replyData) {
    // The entry and parameter lines are traced before the lock, so a busy call still leaves them.
    _TraceMessage(
        "======================= dkLLCommObject::releaseControlEx is "
        "called=========================");
    _TraceMessage("\tCode (%ld) sizeOfParam (%ld) ", static_cast<long>(controlCode),
                  static_cast<long>(sizeOfParam));
    if (!acquireAccess()) {
        _TraceMessage("WaitForSingleObject err in dkLLCommObject::releaseControlEx().");
        return dkLLERROR_BUSY;
    }
    _TraceMessage("dkLLCommObject::enter releaseControlEx");
    // A null param is accepted only with size 0, where the bytes part writes nothing.
    if (param == nullptr && sizeOfParam != 0) return released(dkLLERROR_INVALID_PARAMETER);
    BlockPtr request;
    // The payload is the code, the size, then sizeOfParam bytes: sizeOfParam 8 gives 16 payload
    // bytes behind the header.
    if (const std::uint32_t built = buildRequest(
            command::ReleaseControlEx,
            {RequestPart::word(controlCode), RequestPart::word(sizeOfParam),
             RequestPart::bytes(param, sizeOfParam)},
            request);
        built != dkOK) {
        // dkLLERROR_MEMORY is traced as an allocation error whether allocation failed or the total
        // passed 32 bits; dkLLERROR_INVALID_PARAMETER is returned untraced.
        if (built == dkLLERROR_MEMORY) {
            _TraceMessage("DEmem_Calloc err in dkLLCommObject::releaseControlEx().");
        }
        return released(built);
    }
    // The reply holds the echoed code and one more word before the host's data; a size whose
    // reply would not fit in 32 bits cannot be received.
    std::uint32_t result = dkLLERROR_MEMORY;
    // Widened to 64 bits, so a replySize of 0xFFFFFFF8 gives 0x100000000, which is refused without
    // any exchange and ends as dkLLERROR_MEMORY.
    const std::uint64_t replyDataSize = std::uint64_t{replySize} + 8;
    const NonStreamExchange exchange =
        replyDataSize + kRapiReplyHeaderSize > std::numeric_limits<std::uint32_t>::max()
            ? NonStreamExchange{dkLLERROR_MEMORY, nullptr}
            : exchangeNonStream(command::ReleaseControlEx, request.get(),
                                static_cast<std::uint32_t>(replyDataSize),
                                "baseReleaseControlEx");
    // result keeps its initial dkLLERROR_MEMORY on this path, whether the size was refused or the
    // buffer could not be allocated.
    if (!exchange.reply) {
        _TraceMessage("_AllocReceiveMessageBuffer err in dkLLCommObject::releaseControlEx().");
    } else {
        // The check is given controlCode, the code the reply echoes, and replySize, the host's
        // share of the reply data.
        result = _GetDataFromMesssage(replyData, exchange.reply.get(),
                                      command::ReleaseControlEx.replyId(), controlCode,
                                      replySize);
    }
    if (result != dkOK) {
        _TraceMessage(" +++++++ error(%lx) in baseReleaseControlEx().",
                      static_cast<unsigned long>(result));
    }
    _TraceMessage("exit error(%lx) in baseReleaseControlEx().",
                  static_cast<unsigned long>(result));
    _TraceMessage(
        "======================= dkLLCommObject::releaseControlEx exit "
        "=========================");
    return released(result);
}

// This operation traces its entry before the lock and returns a busy result untraced;
// releaseControlGetReleaseData does the reverse.
std::uint32_t RapiObject::releaseControlGetViewFinderData(std::uint32_t* length) {
    _TraceMessage(
        "======================= dkLLCommObject::releaseControlGetViewFinderData is "
        "called=========================");
    if (!acquireAccess()) return dkLLERROR_BUSY;
    // A zero word, then the block size the camera should use for the phase: capability entry 0 of
    // the function information, or kDefaultTransferBlockSize.
    return readShootingData(*this, kViewFinderData,
                            {RequestPart::word(0), RequestPart::word(transferBlockSize())},
                            length);
}

std::uint32_t RapiObject::releaseControlGetReleaseData(std::uint32_t first, std::uint32_t second,
                                                       std::uint32_t* length) {
    if (!acquireAccess()) {
        _TraceMessage("WaitForSingleObject err in releaseControlGetReleaseData");
        return dkLLERROR_BUSY;
    }
    _TraceMessage(
        "======================= dkLLCommObject::releaseControlGetReleaseData is "
        "called=========================");
    // The same two words as the viewfinder request, then first and second: 16 payload bytes.
    return readShootingData(*this, kReleaseData,
                            {RequestPart::word(0), RequestPart::word(transferBlockSize()),
                             RequestPart::word(first), RequestPart::word(second)},
                            length);
}

std::uint32_t RapiObject::usbMessageTxRx(const void* message, std::uint32_t messageSize,
                                         void* reply, std::uint32_t replySize) {
    _TraceMessage(
        "======================= dkLLCommObject::usbMessageTxRx call =========================");
    if (!acquireAccess()) {
        _TraceMessage("WaitForSingleObject err");
        return dkLLERROR_BUSY;
    }
    const ExitLine exitLine(
        "======================= dkLLCommObject::usbMessageTxRx exit =========================");
    // reply may be null only when no reply bytes are wanted.
    if (message == nullptr || (reply == nullptr && replySize != 0)) {
        return released(dkLLERROR_INVALID_PARAMETER);
    }
    // The host's message is the whole request, with no header added, so its own size is checked
    // against the register-write limit.
    if (const std::uint32_t checked = checkRequestSize(command::UsbMessageTxRx, messageSize);
        checked != dkOK) {
        return released(checked);
    }
    const BlockPtr copy = copyMessage(message, messageSize);
    // The reply buffer is allocated only when the copy exists, so one null check and one trace
    // cover both failures.
    const BlockPtr answer{copy ? DEmem_Calloc(replySize) : nullptr};
    if (!answer) {
        traceRawCopyFailure();
        return released(dkLLERROR_MEMORY);
    }
    // The host reads the reply itself: no identifier or error code is checked here.
    const std::uint32_t result = dklUSBSendRemoteAPICommand(
        command::UsbMessageTxRx.commandCode, 0, copy.get(), messageSize, answer.get(), replySize,
        command::UsbMessageTxRx.timeout);
    // The answer is copied out only on success; after a failure the host's buffer is left as it
    // was.
    if (result != dkOK) {
        traceExchangeFailure(result, kRawMessageTraceName);
    } else if (replySize != 0) {
        std::memcpy(reply, answer.get(), replySize);
    }
    return released(result);
}

std::uint32_t RapiObject::usbMessagaTx(const void* message, std::uint32_t messageSize,
                                       std::uint32_t* length) {
    _TraceMessage(
        "======================= dkLLCommObject::usbMessagaTx call =========================");
    if (!acquireAccess()) {
        _TraceMessage("WaitForSingleObject err");
        return dkLLERROR_BUSY;
    }
    const ExitLine exitLine(
        "======================= dkLLCommObject::usbMessagaTx exit =========================");
    // Both pointers are checked while the mutex is held, and the mutex is given back on refusal.
    if (message == nullptr || length == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    if (const std::uint32_t checked = checkRequestSize(command::UsbMessagaTx, messageSize);
        checked != dkOK) {
        return released(checked);
    }
    const BlockPtr copy = copyMessage(message, messageSize);
    if (!copy) {
        traceRawCopyFailure();
        return released(dkLLERROR_MEMORY);
    }
    std::uint32_t dataLength = 0;
    // A stream-in exchange: the camera answers with the length of the data it will send in the
    // read data phase that follows.
    const std::uint32_t result =
        exchangeStreamIn(command::UsbMessagaTx, copy.get(), &dataLength, kRawMessageTraceName);
    if (result == dkOK) {
        *length = dataLength;
        // The phase, counted or not (length 0), is read without this operation's mutex.
        openReadPhase(dataLength, PhaseMutex::NotHeld);
    }
    // The mutex is given back on every path here, even after a phase is opened, because that phase
    // is marked NotHeld and each of its reads takes the mutex for itself.
    return released(result);
}

}  // namespace dk
