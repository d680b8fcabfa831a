// Camera information and settings: the property record, the function information and its
// capability table, the clock, owner name, file-name prefix, buzzer, battery and body identifier.
#include <cstdio>
#include <cstring>
#include <limits>

#include "dklink/dklink.h"
#include "platform/trace.h"
#include "platform/win32.h"
#include "rapi/rapi_message.h"
#include "rapi/rapi_object.h"
#include "util/byte_order.h"

namespace dk {
namespace {

// The property record's 72 bytes are 4 bytes of flags, 4 of firmware version, then a 32-byte model
// name and a 32-byte owner name (4 + 4 + 32 + 32 = 72). _rapiGetCameraProperty reads them at
// offsets 0, 4, 8 and 40.
constexpr std::uint32_t kPropertySize = 72;
constexpr std::uint32_t kPropertyNameField = 32;
// Three little-endian 32-bit words: the clock and two reserved words, in that order both ways.
constexpr std::uint32_t kCameraTimeSize = 12;
// The prefix record is carried as 12 opaque bytes, straight between the host's buffer and the
// exchange, and never parsed here.
constexpr std::uint32_t kFileNamePrefixSize = 12;
constexpr char kBrandWord[] = "Tovik";
// The brand word's length without its terminator, so the comparison in getModelDescrip covers the
// word alone.
constexpr std::size_t kBrandWordLength = sizeof kBrandWord - 1;
constexpr char kFirmwarePrefix[] = "Firmware Version ";

// A name field of the property: text up to its zero byte, never beyond the 32-byte field, so at
// most 31 characters, always terminated.
void copyNameField(const std::uint8_t* field, char* out) {
    // Only the first 31 bytes are searched, so a field whose only zero is its last byte, or that
    // has none, yields 31 characters. A field holding "ABC" and then zeros gives length 3.
    const void* end = std::memchr(field, 0, kPropertyNameField - 1);
    const std::size_t length = end != nullptr
                                   ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) -
                                                              field)
                                   : kPropertyNameField - 1;
    // `out` must have room for 32 bytes: up to 31 characters plus the terminator written below.
    std::memcpy(out, field, length);
    out[length] = '\0';
}

// Stores in host byte order through memcpy, so `out` needs no alignment; the camera's
// little-endian word was already decoded by getWord.
void storeHostWord(void* out, std::uint32_t value) { std::memcpy(out, &value, sizeof value); }

// Reads a u32 value by a command whose reply data is that one little-endian word.
std::uint32_t getWord(RapiObject& object, const RapiCommand& command, std::uint32_t* out,
                      RapiObject::MessageTags* tags = nullptr) {
    // Zeroed so that a short reply cannot leave stray bytes in the decoded word.
    std::uint8_t word[4] = {};
    const std::uint32_t result = object.runNonStreamCommand(command, nullptr, 0, word, sizeof word,
                                                            command.operation, tags);
    // `*out` is written only on success; on failure the caller's value is left as it was.
    if (result == dkOK) *out = le::load32(word);
    return result;
}

}  // namespace

// The table is a little-endian 16-bit entry count followed by 32-bit entries. Bit 31 of an entry
// marks it present and the low 31 bits are its value: entry 0x80000400 gives value 0x400 and true,
// while 0x00000400 gives false.
bool _GetCapabilityEntry(std::uint16_t index, const std::uint8_t* table, std::uint32_t* value) {
    // The record has room for 40 entries; a count claiming more never lets a lookup leave it.
    if (index >= le::load16(table) || index >= kCapabilityTableRoom) return false;
    // Entry `index` starts at byte 2 + 4 × index; index 3, for instance, is read from bytes 14 to
    // 17. The size_t widening keeps the product from overflowing.
    const std::uint32_t entry = le::load32(table + 2 + 4 * std::size_t{index});
    if ((entry & 0x80000000u) == 0) return false;
    *value = entry & 0x7FFFFFFFu;
    return true;
}

void _FormatFirmwareVersion(std::uint32_t version, char* text) {
    std::snprintf(text, 16, "%u.%u.%u.%u", (version >> 24) & 0xFFu, (version >> 16) & 0xFFu,
                  (version >> 8) & 0xFFu, version & 0xFFu);
}

std::int32_t cameraClockToHostTime(std::uint32_t clock) {
    // A zero clock maps to host time 0 without consulting the time zone.
    if (clock == 0) return 0;
    // A clock with bit 31 set would be negative as a 32-bit time; it is traced and mapped to 0.
    if (static_cast<std::int32_t>(clock) < 0) {
        _TraceMessage("*** happning *** ");
        return 0;
    }
    // The camera counts local standard time as if it were UTC; daylight saving is not applied.
    crt::_tzset();
    // The sum is formed in 64 bits so it cannot overflow. With an offset of 3600, clock 1000000
    // becomes 1003600. A sum outside the 32-bit range is reported as -1.
    const std::int64_t host = std::int64_t{clock} + crt::_timezone();
    if (host < std::numeric_limits<std::int32_t>::min() ||
        host > std::numeric_limits<std::int32_t>::max()) {
        return -1;
    }
    return static_cast<std::int32_t>(host);
}

std::uint32_t hostTimeToCameraClock(std::int32_t hostTime) {
    crt::_tzset();
    // The inverse of cameraClockToHostTime, computed modulo 2^32 with no failure value. With an
    // offset of 3600, host time 1003600 gives clock 1000000 again.
    return static_cast<std::uint32_t>(hostTime) - static_cast<std::uint32_t>(crt::_timezone());
}

std::uint32_t RapiObject::transferBlockSize() const {
    std::uint32_t entry = 0;
    // The transfer block size comes from the cached function information only when that cache is
    // valid and the camera marks the entry present; otherwise the default is used.
    if (m_functionInfoValid != 0 &&
        _GetCapabilityEntry(kCapabilityTransferBlockSize,
                            m_functionInfo.bytes + kCapabilityTableOffset, &entry)) {
        // Bits 30 and 31 are cleared from the value. An entry of 0xC0010000 yields value
        // 0x40010000, which becomes 0x00010000 = 65536 bytes.
        return entry & 0x3FFFFFFFu;
    }
    return kDefaultTransferBlockSize;
}

// ----- command routines -----

std::uint32_t RapiObject::_rapiGetCameraProperty(CameraProperty* out) {
    std::uint8_t property[kPropertySize] = {};
    MessageTags tags;
    // The reply must supply the 72-byte record; the zeroed buffer guarantees the name fields end
    // in zeros if it is short.
    const std::uint32_t result =
        runNonStreamCommand(command::GetCameraProperty, nullptr, 0, property, kPropertySize,
                            command::GetCameraProperty.operation, &tags);
    if (result == dkOK) {
        out->propertyFlags = le::load32(property);
        out->firmwareVersion = le::load32(property + 4);
        copyNameField(property + 8, out->modelName);
        copyNameField(property + 8 + kPropertyNameField, out->ownerName);
    }
    // The trace runs only when the exchange marked the tags as checked; it happens whatever the
    // result.
    if (tags.checked) traceCheckConst(tags.request, tags.reply);
    return result;
}

std::uint32_t RapiObject::_rapiGetBuzzerSetting(std::uint32_t* out) {
    return getWord(*this, command::GetBuzzerSetting, out);
}

std::uint32_t RapiObject::_rapiGetCameraTime(CameraTime* out) {
    std::uint8_t record[kCameraTimeSize] = {};
    const std::uint32_t result =
        runNonStreamCommand(command::GetCameraTime, nullptr, 0, record, kCameraTimeSize,
                            command::GetCameraTime.operation);
    // All three words are copied, so the reserved ones reach the caller as the camera sent them.
    if (result == dkOK) {
        *out = {le::load32(record), le::load32(record + 4), le::load32(record + 8)};
    }
    return result;
}

std::uint32_t RapiObject::_rapiGetFileNamePrefix(void* out) {
    // The 12-byte reply is written straight into `out`, so the caller's buffer must hold 12 bytes.
    return runNonStreamCommand(command::GetFileNamePrefix, nullptr, 0, out, kFileNamePrefixSize,
                               command::GetFileNamePrefix.operation);
}

std::uint32_t RapiObject::_rapiGetCurrentBatteryStatus(std::uint32_t* out) {
    MessageTags tags;
    const std::uint32_t result = getWord(*this, command::GetCurrentBatteryStatus, out, &tags);
    if (tags.checked) traceCheckConst(tags.request, tags.reply);
    return result;
}

std::uint32_t RapiObject::_rapiGetBodyID(std::uint32_t* out) {
    return getWord(*this, command::GetBodyID, out);
}

std::uint32_t RapiObject::_rapiGetCameraFunctionInfo(CameraFunctionInfo* out) {
    // Fills the whole byte array of the record; the capability table is read from it at
    // kCapabilityTableOffset.
    return runNonStreamCommand(command::GetCameraFunctionInfo, nullptr, 0, out->bytes,
                               sizeof out->bytes, command::GetCameraFunctionInfo.operation);
}

std::uint32_t RapiObject::_rapiSendFunctionInfoFollowUp() {
    // Traced under the name of the function-information fetch it belongs to.
    return runNonStreamCommand(command::SendFunctionInfoFollowUp, nullptr, 0, nullptr, 0,
                               command::GetCameraFunctionInfo.operation);
}

std::uint32_t RapiObject::_rapiSetBuzzerSetting(std::uint32_t value) {
    std::uint8_t word[4];
    // The value travels little-endian regardless of host order.
    le::store32(word, value);
    return runNonStreamCommand(command::SetBuzzerSetting, word, sizeof word, nullptr, 0,
                               command::SetBuzzerSetting.operation);
}

std::uint32_t RapiObject::_rapiSetOwnerName(const char* text) {
    // The terminator is sent too: "ABC" goes out as 4 bytes.
    const std::size_t length = std::strlen(text) + 1;
    // Guards the narrowing below: a length that does not fit 32 bits is refused before anything is
    // sent.
    if (length > std::numeric_limits<std::uint32_t>::max()) return dkLLERROR_INVALID_PARAMETER;
    return runNonStreamCommand(command::SetOwnerName, text, static_cast<std::uint32_t>(length),
                               nullptr, 0, command::SetOwnerName.operation);
}

std::uint32_t RapiObject::_rapiSetCameraTime(const CameraTime& time) {
    std::uint8_t record[kCameraTimeSize];
    le::store32(record, time.clock);
    le::store32(record + 4, time.reserved1);
    le::store32(record + 8, time.reserved2);
    return runNonStreamCommand(command::SetCameraTime, record, sizeof record, nullptr, 0,
                               command::SetCameraTime.operation);
}

std::uint32_t RapiObject::_rapiSetFileNamePrefix(const void* in) {
    return runNonStreamCommand(command::SetFileNamePrefix, in, kFileNamePrefixSize, nullptr, 0,
                               command::SetFileNamePrefix.operation);
}

// ----- host operations -----

namespace {

// The kinds whose item getCameraInfo writes, and setCameraInfo reads, through the host's pointer;
// with a null pointer they are refused before anything is sent. (A null prefix record is sent
// and received as the exchange's zeros, never dereferenced.)
bool getterWrites(std::uint32_t kind) {
    // The file-name prefix is missing from this list, so a null `out` for it passes the check.
    switch (kind) {
        case kInfoBuzzerSetting:
        case kInfoOwnerName:
        case kInfoCameraTime:
        case kInfoFirmwareVersion:
        case kInfoBatteryStatus:
        case kInfoBodyID:
        case kInfoFunctionInfo:
            return true;
        default:
            return false;
    }
}

bool setterReads(std::uint32_t kind) {
    // Only these three kinds dereference `in`; the prefix kind passes a null `in` on to the
    // exchange.
    return kind == kInfoBuzzerSetting || kind == kInfoOwnerName || kind == kInfoCameraTime;
}

}  // namespace

std::uint32_t RapiObject::getCameraInfo(std::uint32_t kind, void* out) {
    // The access is released on every path below, including the early parameter refusal, so each
    // call is balanced.
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (out == nullptr && getterWrites(kind)) {
        releaseAccess();
        return dkLLERROR_INVALID_PARAMETER;
    }
    // An unknown kind falls to the default case, sends nothing and returns dkOK with `out`
    // untouched.
    std::uint32_t result = dkOK;
    switch (kind) {
        case kInfoBuzzerSetting: {
            std::uint32_t value = 0;
            result = _rapiGetBuzzerSetting(&value);
            if (result == dkOK) storeHostWord(out, value);
            break;
        }
        case kInfoOwnerName: {
            CameraProperty property;
            result = _rapiGetCameraProperty(&property);
            if (result == dkOK) {
                // Copies the name with its terminator, at most 32 bytes, because copyNameField
                // caps it at 31 characters.
                std::memcpy(out, property.ownerName, std::strlen(property.ownerName) + 1);
            }
            break;
        }
        case kInfoCameraTime: {
            CameraTime time;
            result = _rapiGetCameraTime(&time);
            if (result == dkOK) {
                // The host time may be 0 (an unset or negative clock) or -1 (out of range); either
                // is stored as is with dkOK.
                const std::int32_t host = cameraClockToHostTime(time.clock);
                std::memcpy(out, &host, sizeof host);
            }
            break;
        }
        case kInfoFileNamePrefix:
            result = _rapiGetFileNamePrefix(out);
            break;
        case kInfoFirmwareVersion: {
            CameraProperty property;
            result = _rapiGetCameraProperty(&property);
            if (result == dkOK) {
                char version[16];
                _FormatFirmwareVersion(property.firmwareVersion, version);
                // `out` must hold sizeof kFirmwarePrefix + 15 = 18 + 15 = 33 bytes, which is
                // exactly the longest text: 17 prefix characters, 15 version characters and the
                // terminator.
                std::snprintf(static_cast<char*>(out), sizeof kFirmwarePrefix + 15, "%s%s",
                              kFirmwarePrefix, version);
            }
            break;
        }
        case kInfoBatteryStatus: {
            std::uint32_t value = 0;
            result = _rapiGetCurrentBatteryStatus(&value);
            if (result == dkOK) storeHostWord(out, value);
            break;
        }
        case kInfoBodyID: {
            std::uint32_t value = 0;
            result = _rapiGetBodyID(&value);
            if (result == dkOK) storeHostWord(out, value);
            break;
        }
        case kInfoFunctionInfo:
            // No command is sent for this kind. The cached record is copied only when valid;
            // otherwise `out` is left alone and dkOK is still returned.
            if (m_functionInfoValid != 0) {
                std::memcpy(out, m_functionInfo.bytes, sizeof m_functionInfo.bytes);
            }
            break;
        default:
            break;
    }
    releaseAccess();
    return result;
}

std::uint32_t RapiObject::setCameraInfo(std::uint32_t kind, void* in) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (in == nullptr && setterReads(kind)) {
        releaseAccess();
        return dkLLERROR_INVALID_PARAMETER;
    }
    // Kinds with no setter (firmware version, battery, body identifier, function information and
    // unknown kinds) return this value without sending anything.
    std::uint32_t result = dkLLERROR_INVALID_PARAMETER;
    switch (kind) {
        case kInfoBuzzerSetting: {
            std::uint32_t value = 0;
            // The word is read in host byte order, as getCameraInfo stores it.
            std::memcpy(&value, in, sizeof value);
            result = _rapiSetBuzzerSetting(value);
            break;
        }
        case kInfoOwnerName:
            result = _rapiSetOwnerName(static_cast<const char*>(in));
            break;
        case kInfoCameraTime: {
            // The host's variable holds the camera clock value afterwards, whatever the outcome.
            std::int32_t host = 0;
            std::memcpy(&host, in, sizeof host);
            const std::uint32_t clock = hostTimeToCameraClock(host);
            // The converted clock overwrites the host's 32-bit time in place before the command is
            // sent.
            std::memcpy(in, &clock, sizeof clock);
            result = _rapiSetCameraTime(CameraTime{clock, 0, 0});
            break;
        }
        case kInfoFileNamePrefix:
            result = _rapiSetFileNamePrefix(in);
            break;
        default:
            break;
    }
    releaseAccess();
    return result;
}

std::uint32_t RapiObject::getModelDescrip(ModelDescrip* out) {
    _TraceMessage("dkLLCommObject::getModelDescrip is called.");
    if (!acquireAccess()) {
        _TraceMessage("Err mutex in dkLLCommObject::getModelDescrip.");
        return dkLLERROR_BUSY;
    }
    _TraceMessage("pass mutex in dkLLCommObject::getModelDescrip.");
    if (out == nullptr) {
        releaseAccess();
        return dkLLERROR_INVALID_PARAMETER;
    }
    // `reserved` is zeroed even when the property command then fails.
    out->reserved = 0;
    CameraProperty property;
    const std::uint32_t result = _rapiGetCameraProperty(&property);
    if (result == dkOK) {
        // A model name that starts with the brand word loses it and the one character after it
        // (as a rule a space); any other name is the description as it is.
        const char* description = property.modelName;
        // A name made of the brand word followed by " X10" gives "X10". A name that equals the
        // brand word exactly gives the empty string, so the pointer never passes the terminator.
        if (std::strncmp(property.modelName, kBrandWord, kBrandWordLength) == 0) {
            description = std::strlen(property.modelName) > kBrandWordLength
                              ? property.modelName + kBrandWordLength + 1
                              : "";
        }
        // snprintf truncates to the description field and always terminates it.
        std::snprintf(out->description, sizeof out->description, "%s", description);
    }
    releaseAccess();
    return result;
}

std::uint32_t RapiObject::getCameraPropertyFlags(std::uint32_t* flags) {
    if (!acquireAccess()) return dkLLERROR_BUSY;
    if (flags == nullptr) {
        releaseAccess();
        return dkLLERROR_INVALID_PARAMETER;
    }
    CameraProperty property;
    const std::uint32_t result = _rapiGetCameraProperty(&property);
    // `*flags` is written only on success.
    if (result == dkOK) *flags = property.propertyFlags;
    releaseAccess();
    return result;
}

}  // namespace dk
