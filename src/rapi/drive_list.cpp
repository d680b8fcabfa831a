// The drive list: the camera's drive strings, read through a short data phase inside the
// operation, then one query per drive.
#include <algorithm>
#include <cstring>

#include "dklink/dklink.h"
#include "platform/trace.h"
#include "rapi/rapi_object.h"
#include "util/byte_order.h"

namespace dk {
namespace {

constexpr std::uint32_t kDriveStringsSize = 32;  // a dkStr31: 31 characters and a NUL
constexpr std::uint32_t kDriveListHeaderSize = 4;
constexpr std::uint32_t kDriveEntrySize = 13;

void traceDriveStringsReadFailure(std::uint32_t result) {
    _TraceMessage("baseUSBReadData has error(%lx) in _rapiGetLogicalDriveStrings().",
                  static_cast<unsigned long>(result));
}

// Entry k of the host's record, written byte by byte: the record is packed and the host's
// memory need not be aligned.
void storeDriveEntry(std::uint8_t* list, std::uint32_t k, const std::uint32_t (&values)[2],
                     char name) {
    std::uint8_t* entry = list + kDriveListHeaderSize + std::size_t{kDriveEntrySize} * k;
    le::store16(entry, 1);
    le::store16(entry + 2, 1);
    le::store32(entry + 4, values[0]);
    le::store32(entry + 8, values[1]);
    entry[12] = static_cast<std::uint8_t>(name);
}

}  // namespace

std::uint32_t RapiObject::_rapiGetLogicalDriveStrings(std::uint8_t (&strings)[32]) {
    BlockPtr request;
    if (buildRequest(command::GetLogicalDriveStrings, {}, request) != dkOK) {
        traceDriveStringsReadFailure(0);
        return dkLLERROR_MEMORY;
    }
    std::uint32_t length = 0;
    const std::uint32_t result = exchangeStreamIn(command::GetLogicalDriveStrings, request.get(),
                                                  &length, "_rapiGetLogicalDriveStrings");
    if (result != dkOK) return result;
    if (length > kDriveStringsSize) {
        _TraceMessage("ReadLength > sizeof(dkStr31) in _rapiGetLogicalDriveStrings().");
        // The camera sends the announced bytes regardless; left unread they would become the
        // next command's reply.
        DKUSB_SendResetBulkIn();
        return dkLLERROR_COMMUNICATION;
    }
    if (length == 0) return dkOK;
    openReadPhase(length);
    const std::uint32_t read = _ReadData(strings, length);
    if (read != dkOK) traceDriveStringsReadFailure(read);
    return read;
}

std::uint32_t RapiObject::_rapiGetDriveInfo(const char* rootPath, std::uint32_t (&values)[2]) {
    std::uint8_t reply[8] = {};
    const std::uint32_t result =
        runNonStreamCommand(command::GetDriveInfo, {RequestPart::text(rootPath)}, reply,
                            sizeof reply, "_rapiGetLogicalDriveStrings");
    if (result == dkOK) {
        values[0] = le::load32(reply);
        values[1] = le::load32(reply + 4);
    }
    return result;
}

std::uint32_t RapiObject::getDriveList(DriveList* list, std::uint16_t* count) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (list == nullptr || count == nullptr) return released(dkLLERROR_INVALID_PARAMETER);

    std::uint8_t strings[kDriveStringsSize] = {};
    if (const std::uint32_t result = _rapiGetLogicalDriveStrings(strings); result != dkOK) {
        return released(result);
    }
    strings[kDriveStringsSize - 1] = 0;
    const char* text = reinterpret_cast<const char*>(strings);
    if (std::strlen(text) >= kDriveStringsSize - 1) return released(dkLLERROR_COMMUNICATION);

    // Each NUL ends one drive string; two NULs in a row end the list, as does the buffer's end.
    std::uint16_t drives = 0;
    for (std::uint32_t i = 0; i < kDriveStringsSize; ++i) {
        if (strings[i] != 0) continue;
        ++drives;
        if (i + 1 == kDriveStringsSize || strings[i + 1] == 0) break;
    }

    const std::uint16_t room = *count;
    *count = drives;
    const std::uint16_t filled = drives < room ? drives : room;
    auto* record = reinterpret_cast<std::uint8_t*>(list);
    le::store32(record, filled);

    const char* name = text;
    for (std::uint32_t k = 0; k < filled; ++k) {
        // Every name lies inside the 32-byte buffer after a first string of at most 30
        // characters, so name and separator fit 31 characters and the NUL.
        const std::size_t nameLength = std::min<std::size_t>(std::strlen(name), kDriveStringsSize - 2);
        char rootPath[kDriveStringsSize];
        std::memcpy(rootPath, name, nameLength);
        rootPath[nameLength] = '\\';
        rootPath[nameLength + 1] = '\0';
        // A query that fails leaves the drive's values 0; the list is still reported.
        std::uint32_t values[2] = {0, 0};
        _rapiGetDriveInfo(rootPath, values);
        storeDriveEntry(record, k, values, name[0]);
        name += std::strlen(name) + 1;
    }
    return released(dkOK);
}

}  // namespace dk
