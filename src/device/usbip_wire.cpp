/*
 * Builds and parses the USB/IP byte layouts: the import request and reply, CMD_SUBMIT, CMD_UNLINK
 * and the RET_SUBMIT or RET_UNLINK headers. Every field goes through the big-endian load and store
 * helpers at a fixed offset; encoders start from zeroed buffers, so every field they do not set
 * goes out as 0. Decoders check the size of what they are given before reading, and return
 * Malformed with a reason instead of a value when a check fails.
 */
#include "device/usbip_wire.h"

#include <algorithm>

namespace dk::device::usbip {
namespace {

// USB/IP header fields are big-endian and sit at any offset: byte by byte, never casts.
std::uint16_t loadBig16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Both bytes promote to int before the shift; 0x01 and 0x11 give 0x0111.
    return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

std::uint32_t loadBig32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // Two 16-bit halves, high first: bytes 00 00 01 11 give 0x00000111.
    return static_cast<std::uint32_t>(loadBig16(bytes, offset)) << 16 |
           loadBig16(bytes, offset + 2);
}

void storeBig16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

void storeBig32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
    storeBig16(bytes, offset, static_cast<std::uint16_t>(value >> 16));
    storeBig16(bytes, offset + 2, static_cast<std::uint16_t>(value));
}

// Offsets in the device record (usbip_usb_device).
constexpr std::size_t kRecordBusId = 0x100;
constexpr std::size_t kRecordBusnum = 0x120;
constexpr std::size_t kRecordDevnum = 0x124;
constexpr std::size_t kRecordSpeed = 0x128;
constexpr std::size_t kRecordVendor = 0x12C;
constexpr std::size_t kRecordProduct = 0x12E;
constexpr std::size_t kRecordConfiguration = 0x135;

}  // namespace

std::array<std::uint8_t, kImportRequestSize> encodeImportRequest(std::string_view busid) {
    std::array<std::uint8_t, kImportRequestSize> out{};
    storeBig16(out, 0, kVersion);
    storeBig16(out, 2, kReqImport);
    // status 0; the bus id NUL-padded, cut so that a NUL remains.
    std::copy_n(busid.begin(), std::min(busid.size(), kBusIdSize - 1), out.begin() + kOpHeaderSize);
    return out;
}

std::variant<std::uint32_t, Malformed> decodeImportHeader(std::span<const std::uint8_t> header) {
    if (header.size() != kOpHeaderSize) return Malformed{"short reply header"};
    if (loadBig16(header, 0) != kVersion) return Malformed{"another protocol version"};
    if (loadBig16(header, 2) != kRepImport) return Malformed{"not an import reply"};
    // The status at offset 4; the caller decides what a nonzero status means.
    return loadBig32(header, 4);
}

std::variant<ImportedDevice, Malformed> decodeDeviceRecord(std::span<const std::uint8_t> record) {
    if (record.size() != kDeviceRecordSize) return Malformed{"short device record"};
    const auto busidField = record.subspan(kRecordBusId, kBusIdSize);
    // The bus id is copied only up to its first NUL; a field of 32 non-NUL bytes is refused rather
    // than read past.
    const auto end = std::find(busidField.begin(), busidField.end(), std::uint8_t{0});
    if (end == busidField.end()) return Malformed{"bus id without NUL"};
    ImportedDevice device;
    device.busid.assign(busidField.begin(), end);
    device.busnum = loadBig32(record, kRecordBusnum);
    device.devnum = loadBig32(record, kRecordDevnum);
    device.speed = loadBig32(record, kRecordSpeed);
    device.idVendor = loadBig16(record, kRecordVendor);
    device.idProduct = loadBig16(record, kRecordProduct);
    // A single byte, so no byte order applies.
    device.configurationValue = record[kRecordConfiguration];
    return device;
}

std::vector<std::uint8_t> encodeSubmit(const SubmitCommand& command,
                                       std::span<const std::uint8_t> outData) {
    // Zero-filled, so start_frame at 0x1C and number_of_packets at 0x20 stay 0.
    std::vector<std::uint8_t> out(kUrbHeaderSize);
    storeBig32(out, 0x00, kCmdSubmit);
    storeBig32(out, 0x04, command.seqnum);
    storeBig32(out, 0x08, command.devid);
    storeBig32(out, 0x0C, command.in ? 1 : 0);
    storeBig32(out, 0x10, command.ep);
    storeBig32(out, 0x14, command.transferFlags);
    storeBig32(out, 0x18, command.transferLength);
    // start_frame 0; number_of_packets 0, as Linux sends it for a transfer that is not
    // isochronous (packet dissectors read 0xFFFFFFFF as a count of packets).
    storeBig32(out, 0x24, command.interval);
    // The eight setup bytes are copied as given, in USB order, filling 0x28 to 0x2F, the last of
    // the 48.
    std::copy(command.setup.begin(), command.setup.end(), out.begin() + 0x28);
    // OUT data follows the header directly; its length is what the caller passed, not checked
    // against transferLength here.
    out.insert(out.end(), outData.begin(), outData.end());
    return out;
}

std::array<std::uint8_t, kUrbHeaderSize> encodeUnlink(std::uint32_t seqnum, std::uint32_t devid,
                                                      std::uint32_t victim) {
    std::array<std::uint8_t, kUrbHeaderSize> out{};
    storeBig32(out, 0x00, kCmdUnlink);
    storeBig32(out, 0x04, seqnum);
    storeBig32(out, 0x08, devid);
    // direction and ep 0, as Linux sends them in an unlink.
    storeBig32(out, 0x14, victim);
    return out;
}

std::variant<Answer, Malformed> decodeAnswer(std::span<const std::uint8_t> header) {
    if (header.size() != kUrbHeaderSize) return Malformed{"short answer header"};
    Answer answer;
    answer.command = loadBig32(header, 0x00);
    if (answer.command != kRetSubmit && answer.command != kRetUnlink) {
        return Malformed{"unknown answer " + std::to_string(answer.command)};
    }
    answer.seqnum = loadBig32(header, 0x04);
    // Read as signed, since URB statuses are negative errno values.
    answer.status = static_cast<std::int32_t>(loadBig32(header, 0x14));
    // Only a RET_SUBMIT's length is read; a RET_UNLINK's actualLength stays 0.
    if (answer.command == kRetSubmit) {
        // actual_length is a signed int on the wire: a negative one is above the cap too.
        answer.actualLength = loadBig32(header, 0x18);
        // 1 MiB itself is accepted; 1 MiB and one byte is not.
        if (answer.actualLength > kMaxTransferLength) {
            return Malformed{"actual length " + std::to_string(answer.actualLength)};
        }
    }
    return answer;
}

}  // namespace dk::device::usbip
