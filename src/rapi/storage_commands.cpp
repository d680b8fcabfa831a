// Storage and file commands: directory listings, directories, whole-file reads and writes,
// deleting files and setting their attributes and times, handle-based file access, and the path
// record.
#include <cstring>
#include <limits>

#include "dklink/dklink.h"
#include "platform/trace.h"
#include "platform/win32.h"
#include "rapi/exit_line.h"
#include "rapi/rapi_message.h"
#include "rapi/rapi_object.h"
#include "util/byte_order.h"

namespace dk {
namespace {

// Size of the record that sendPathRecord sends ahead of the path; it is always filled with zeros.
constexpr std::uint32_t kPathRecordSize = 168;
constexpr std::uint32_t kModeWholeFile = 0;
constexpr std::uint32_t kModeJpegParsingHeader = 1;
constexpr std::uint32_t kModePutFile = 2;
constexpr std::uint32_t kLargestFileWrite = 65536;
constexpr std::uint8_t kSecondStringFlag = 0x40;

// Counts the terminating NUL too, in 64 bits, so "ab" gives 3.
std::uint64_t stringSize(const char* s) { return std::uint64_t{std::strlen(s)} + 1; }

}  // namespace

// Measures a directory-subtree list. Each entry is a flag byte, then a NUL-terminated string, then
// a second NUL-terminated string when bit kSecondStringFlag of the flag byte is set. The list ends
// with a flag byte followed by an empty string. For {0x00,'a',0, 0x40,'b',0,'c',0, 0x00,0} the
// entries measure 3 and 5, the loop stops at offset 8 where entry[1] is NUL, and 10 is returned.
std::uint64_t _LenDirSubtree(const char* list) {
    std::uint64_t sum = 0;
    const char* entry = list;
    // The loop ends on the first entry whose first string is empty, whatever its flag byte holds.
    while (entry[1] != '\0') {
        std::uint64_t size = 1 + stringSize(entry + 1);
        if ((static_cast<std::uint8_t>(entry[0]) & kSecondStringFlag) != 0) {
            // size already covers the flag byte and the first string, so entry + size is where the
            // second string starts.
            size += stringSize(entry + size);
        }
        sum += size;
        entry += size;
    }
    // The 2 covers the closing flag byte and the NUL of its empty string.
    return sum + 2;
}

// Measures a list of NUL-terminated paths that ends with an empty string. For "a\0bc\0\0" sum
// reaches 2 and then 5, list[5] is NUL, and 6 is returned. An empty list, a single NUL, gives 1.
std::uint64_t _LenPathList(const char* list) {
    std::uint64_t sum = 0;
    while (list[sum] != '\0') sum += stringSize(list + sum);
    return sum + 1;
}

// ----- commands with an empty reply -----

std::uint32_t RapiObject::sendPathRecord(const char* path, std::uint32_t, std::uint32_t) {
    // The busy check comes before the parameter check, so a null path is reported as busy while
    // another operation holds access. Every return after this point hands its code through
    // released.
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (path == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    // The record's meaning is the camera's; it is sent all zero.
    return released(runNonStreamCommand(command::SendPathRecord,
                                        {RequestPart::zeros(kPathRecordSize),
                                         RequestPart::text(path)},
                                        nullptr, 0, "baseDeleteFiles"));
}

std::uint32_t RapiObject::createDir(const char* path) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (path == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    return released(runNonStreamCommand(command::CreateDir, {RequestPart::text(path)}, nullptr, 0,
                                        "baseCreateDir"));
}

std::uint32_t RapiObject::removeDir(const char* path) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (path == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    return released(runNonStreamCommand(command::RemoveDir, {RequestPart::text(path)}, nullptr, 0,
                                        "baseRemoveDir"));
}

// The request carries the whole path list, including its closing empty string, as measured by
// _LenPathList.
std::uint32_t RapiObject::deleteFiles(const char* pathList) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (pathList == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    MessageTags tags;
    const std::uint32_t result = runNonStreamCommand(
        command::DeleteFiles, {RequestPart::bytes(pathList, _LenPathList(pathList))}, nullptr, 0,
        "baseDeleteFiles", &tags);
    // runNonStreamCommand fills tags. When its checked flag is set, the camera's result code is
    // traced before it is returned unchanged.
    if (tags.checked) {
        _TraceMessage("Delete file error(%lx) from camera", static_cast<unsigned long>(result));
    }
    return released(result);
}

std::uint32_t RapiObject::setFileAttributes(const char* pathList, std::uint16_t attributes) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (pathList == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    // The attribute word goes ahead of the path list in the request.
    return released(runNonStreamCommand(
        command::SetFileAttributes,
        {RequestPart::word(attributes), RequestPart::bytes(pathList, _LenPathList(pathList))},
        nullptr, 0, "baseDeleteFiles"));
}

std::uint32_t RapiObject::setFileTimes(const char* pathList, std::int32_t time) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (pathList == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    // The camera counts local standard time; daylight saving is not applied. Computed in 64 bits:
    // a time whose local value does not fit the camera's signed 32-bit field is refused.
    crt::_tzset();
    // _tzset loads the zone settings that _timezone reports, in seconds west of UTC. With time =
    // 1000 and a zone 9 hours east (_timezone = -32400), local = 33400.
    const std::int64_t local = std::int64_t{time} - crt::_timezone();
    // For example, time = 2147483000 in a zone one hour east gives local = 2147486600, which is
    // above the 32-bit maximum, so the call is refused instead of wrapping.
    if (local < std::numeric_limits<std::int32_t>::min() ||
        local > std::numeric_limits<std::int32_t>::max()) {
        return released(dkLLERROR_INVALID_PARAMETER);
    }
    return released(runNonStreamCommand(
        command::SetFileTimes,
        {RequestPart::word(static_cast<std::uint32_t>(local)),
         RequestPart::bytes(pathList, _LenPathList(pathList))},
        nullptr, 0, "baseSetFileTimes"));
}

// ----- handle-based access -----

std::uint32_t RapiObject::openFile(const char* path, std::uint32_t* handle) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (path == nullptr || handle == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    // The path is sent with its NUL. The length must fit the 32-bit size parameter, so a longer
    // string is refused as a memory error.
    const std::uint64_t pathSize = stringSize(path);
    if (pathSize > std::numeric_limits<std::uint32_t>::max()) {
        return released(dkLLERROR_MEMORY);
    }
    // The reply is a 4-byte little-endian handle. *handle is written only on success, so the
    // caller's value is left untouched on failure.
    std::uint8_t value[4] = {};
    const std::uint32_t result = _rapiMultiMsgProc(command::OpenFile, path,
                                                   static_cast<std::uint32_t>(pathSize), value,
                                                   sizeof value);
    if (result == dkOK) *handle = le::load32(value);
    return released(result);
}

std::uint32_t RapiObject::readFile(std::uint32_t handle, std::uint32_t size,
                                   std::uint32_t* length) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (length == nullptr) return released(dkLLERROR_INVALID_PARAMETER);
    BlockPtr request;
    // The request carries three words: the handle, the current transfer block size, and the number
    // of bytes asked for.
    if (const std::uint32_t built = buildRequest(
            command::ReadFile,
            {RequestPart::word(handle), RequestPart::word(transferBlockSize()),
             RequestPart::word(size)},
            request);
        built != dkOK) {
        return released(built);
    }
    // The camera's length is handed on as it is, even when it exceeds the size asked for.
    return runStreamInCommand(command::ReadFile, request, length, "readFile");
}

std::uint32_t RapiObject::seekFile(std::uint32_t handle, std::uint32_t offset,
                                   std::uint32_t origin) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    BlockPtr request;
    if (const std::uint32_t built = buildRequest(
            command::SeekFile,
            {RequestPart::word(handle), RequestPart::word(offset), RequestPart::word(origin)},
            request);
        built != dkOK) {
        return released(built);
    }
    // Unlike the other commands, a failed exchange is reported as it is, without the check.
    const NonStreamExchange exchange =
        exchangeNonStream(command::SeekFile, request.get(), 0, "seekFile");
    if (exchange.result != dkOK) return released(exchange.result);
    // No data is copied from the reply (null target, length 0). The result of checking the reply
    // against the reply id is what the caller gets.
    const std::uint32_t result =
        _GetDataFromMesssage(nullptr, exchange.reply.get(), command::SeekFile.replyId(), 0);
    traceCheckConst(messageTag(request.get()), messageTag(exchange.reply.get()));
    return released(result);
}

std::uint32_t RapiObject::closeFile(std::uint32_t handle) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    std::uint8_t value[4];
    // The handle goes as a 4-byte little-endian body, and no reply data is asked for.
    le::store32(value, handle);
    return released(_rapiMultiMsgProc(command::CloseFile, value, sizeof value));
}

// ----- read commands -----

std::uint32_t RapiObject::getDir(const char* dirSubtrees, std::uint32_t* totalLength) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    _TraceMessage(
        "======================= dkLLCommObject::getDir is called=========================");
    // exitLine lives until the function returns, including the early returns below.
    const ExitLine exitLine(
        "======================= dkLLCommObject::getDir exit=========================");
    if (dirSubtrees == nullptr || totalLength == nullptr) {
        return released(dkLLERROR_INVALID_PARAMETER);
    }
    // The request carries the whole subtree list, closing entry included, as measured by
    // _LenDirSubtree.
    const std::uint64_t listSize = _LenDirSubtree(dirSubtrees);
    BlockPtr request;
    if (const std::uint32_t built = buildRequest(
            command::GetDir, {RequestPart::bytes(dirSubtrees, listSize)}, request);
        built != dkOK) {
        return released(built);
    }
    _TraceMessage("pPCmsg->MessageLength(%lx) _LenDirSubtree(dirSubtrees)(%lx) in baseGetDirs().",
                  static_cast<unsigned long>(DkUtl_GetMemorySize(request.get())),
                  static_cast<unsigned long>(listSize));
    return runStreamInCommand(command::GetDir, request, totalLength, "baseGetDirs");
}

namespace {

// getFile and getJpegParsingHeader: one request, told apart by its mode and block size.
struct FileRead {
    const RapiCommand& command;
    std::uint32_t mode;
    const char* timeoutTrace;
    const char* called;
    const char* exit;
    const char* traceName;
};

// The whole-file read sends mode kModeWholeFile, and its caller passes the current transfer block
// size.
constexpr FileRead kGetFile{
    command::GetFile,
    kModeWholeFile,
    "WaitForSingleObject err in getFile",
    "======================= dkLLCommObject::getFile is called=========================",
    "======================= dkLLCommObject::getFile exit=========================",
    "baseGetFile"};
// The parsing-header read sends mode kModeJpegParsingHeader.
constexpr FileRead kGetJpegParsingHeader{
    command::GetJpegParsingHeader,
    kModeJpegParsingHeader,
    "WaitForSingleObject err in getJpegParsingHeader",
    "======================= dkLLCommObject::getJpegParsingHeader is "
    "called=========================",
    "======================= dkLLCommObject::getJpegParsingHeader exit "
    "=========================",
    "baseGetJpegParsingHeader"};

// The request layout is the mode word, the block size word, then the path with its NUL. The
// camera's length comes back through runStreamInCommand.
std::uint32_t readWholeFile(RapiObject& object, const FileRead& read, std::uint32_t blockSize,
                            const char* path, std::uint32_t* length) {
    if (!object.acquireAccess()) {
        // A failed acquire is traced with the entry's own text and returns busy without calling
        // released.
        _TraceMessage("%s", read.timeoutTrace);
        return dkLLERROR_BUSY;
    }
    _TraceMessage("%s", read.called);
    const ExitLine exitLine(read.exit);
    if (path == nullptr || length == nullptr) {
        return object.released(dkLLERROR_INVALID_PARAMETER);
    }
    BlockPtr request;
    if (const std::uint32_t built = buildRequest(
            read.command,
            {RequestPart::word(read.mode), RequestPart::word(blockSize), RequestPart::text(path)},
            request);
        built != dkOK) {
        return object.released(built);
    }
    return object.runStreamInCommand(read.command, request, length, read.traceName);
}

// putFile and putFileEx: one request, told apart by the mode they send and their trace lines.
struct FileWrite {
    const char* called;
    const char* exit;
    bool traceFields;
};

constexpr FileWrite kPutFile{
    "======================= dkLLCommObject::putFile call =========================",
    "======================= dkLLCommObject::putFile exit =========================", false};
constexpr FileWrite kPutFileEx{
    "======================= dkLLCommObject::putFileEx call =========================",
    "======================= dkLLCommObject::putFileEx exit =========================", true};

// The file write, once the operation owns m_mutex.
std::uint32_t sendFileWrite(RapiObject& object, const FileWrite& write, const char* path,
                            std::uint32_t length, std::uint32_t mode, std::uint32_t offset,
                            const void* data) {
    // The reply block is allocated before any argument is checked, so an allocation failure is
    // reported as a memory error even for arguments that would be refused.
    const BlockPtr reply = RapiObject::allocWritePhaseReply();
    if (!reply) return dkLLERROR_MEMORY;
    // At most 65536 bytes go in one request: 65536 is accepted and 65537 is refused.
    if (length > kLargestFileWrite) return dkLLERROR_INVALID_PARAMETER;
    // data may be null only when nothing is written, so a zero-length write with no data is
    // allowed.
    if (path == nullptr || (data == nullptr && length != 0)) return dkLLERROR_INVALID_PARAMETER;
    BlockPtr request;
    if (const std::uint32_t built = buildRequest(
            command::PutFile,
            {RequestPart::word(mode), RequestPart::word(offset), RequestPart::word(length),
             RequestPart::text(path), RequestPart::bytes(data, length)},
            request);
        built != dkOK) {
        return built;
    }
    if (write.traceFields) {
        _TraceMessage("***** file path %s ********\n\r.", path);
        _TraceMessage("*****\t\toffset %ld *****\n\r.", static_cast<long>(offset));
        _TraceMessage("*****\t\tlength %ld *****\n\r.", static_cast<long>(length));
    }
    return object.runStreamOutCommand(command::PutFile, request, reply, "basePutFile");
}

std::uint32_t writeFile(RapiObject& object, const FileWrite& write, const char* path,
                        std::uint32_t length, std::uint32_t mode, std::uint32_t offset,
                        const void* data) {
    // The call line is traced before the acquire, so it appears even when the write is refused as
    // busy.
    _TraceMessage("%s", write.called);
    if (!object.acquireAccess()) {
        _TraceMessage("WaitForSingleObject err");
        return dkLLERROR_BUSY;
    }
    // Every result of sendFileWrite, including its argument errors, is handed through released
    // below.
    const std::uint32_t result = sendFileWrite(object, write, path, length, mode, offset, data);
    _TraceMessage("%s", write.exit);
    return object.released(result);
}

}  // namespace

std::uint32_t RapiObject::getFile(const char* path, std::uint32_t* length) {
    return readWholeFile(*this, kGetFile, transferBlockSize(), path, length);
}

std::uint32_t RapiObject::getJpegParsingHeader(const char* path, std::uint32_t* length) {
    // The parsing header is always asked for in blocks of the default size.
    return readWholeFile(*this, kGetJpegParsingHeader, kDefaultTransferBlockSize, path, length);
}

std::uint32_t RapiObject::putFile(const char* path, std::uint32_t length, std::uint32_t offset,
                                  const void* data) {
    // putFile always sends mode kModePutFile and does not trace the request fields.
    return writeFile(*this, kPutFile, path, length, kModePutFile, offset, data);
}

std::uint32_t RapiObject::putFileEx(const char* path, std::uint32_t length, std::uint32_t mode,
                                    std::uint32_t offset, const void* data) {
    // putFileEx sends the caller's mode unchecked and traces the path, offset and length.
    return writeFile(*this, kPutFileEx, path, length, mode, offset, data);
}

}  // namespace dk
