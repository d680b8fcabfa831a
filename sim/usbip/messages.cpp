/*
 * Builds and parses USB/IP messages at fixed byte offsets inside byte vectors and spans. Encoders
 * append to or fill a buffer using the wire store helpers. Decoders first check an exact header
 * size, then read fields and return either a parsed struct or a Malformed reason. The operation
 * phase (device list, import) and the URB phase (submit, unlink) share only these helpers. A
 * device record written by putDeviceRecord serves both the device-list reply and the import reply.
 */
#include "sim/usbip/messages.h"

#include <algorithm>

#include "sim/usbip/wire.h"

namespace dk::sim::usbip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the 8-byte header (version, code, status) at the buffer's current end, so it can open a
// reply whatever the buffer already holds.
void putOpHeader(Bytes& out, std::uint16_t code, OpStatus status) {
    const std::size_t at = out.size();
    out.resize(at + kOpHeaderSize);
    wire::store16(out, at, kVersion);
    wire::store16(out, at + 2, code);
    wire::store32(out, at + 4, static_cast<std::uint32_t>(status));
}

// Copies `text` into a NUL-padded field, cut so that at least one NUL remains.
void putPadded(std::span<std::uint8_t> field, const std::string& text) {
    std::fill(field.begin(), field.end(), std::uint8_t{0});
    // One byte is always left for the terminator. For example, a 40-character text in the 32-byte
    // bus id field keeps 31 characters and a final NUL.
    const std::size_t n = std::min(text.size(), field.size() - 1);
    std::copy_n(text.begin(), n, field.begin());
}

void putDeviceRecord(Bytes& out, const DeviceRecord& device) {
    const std::size_t at = out.size();
    out.resize(at + kDeviceRecordSize);
    // All offsets below are relative to this record's start, not the buffer's: path at 0, bus id
    // at 0x100 (256), and the numeric fields from 0x120 (256 + 32) up to 0x137, the record's last
    // byte (311).
    const std::span<std::uint8_t> record(out.data() + at, kDeviceRecordSize);
    putPadded(record.subspan(0, kPathSize), device.path);
    putPadded(record.subspan(0x100, kBusIdSize), device.busid);
    wire::store32(record, 0x120, device.busnum);
    wire::store32(record, 0x124, device.devnum);
    wire::store32(record, 0x128, device.speed);
    wire::store16(record, 0x12C, device.idVendor);
    wire::store16(record, 0x12E, device.idProduct);
    wire::store16(record, 0x130, device.bcdDevice);
    record[0x132] = device.deviceClass;
    record[0x133] = device.deviceSubClass;
    record[0x134] = device.deviceProtocol;
    record[0x135] = device.configurationValue;
    record[0x136] = device.numConfigurations;
    // bNumInterfaces is capped the same way encodeDevlistReply caps the interface records it
    // appends, so the count and the records that follow it agree.
    record[0x137] = static_cast<std::uint8_t>(std::min(device.interfaces.size(), kMaxInterfaces));
}

void putUrbHeader(std::span<std::uint8_t> header, std::uint32_t command, std::uint32_t seqnum,
                  std::int32_t status) {
    // Zeroing first leaves every field not written below at 0.
    std::fill(header.begin(), header.end(), std::uint8_t{0});
    wire::store32(header, 0x00, command);
    wire::store32(header, 0x04, seqnum);
    // devid, direction and ep are zero in the server's messages, as the Linux server sends them.
    wire::store32(header, 0x14, static_cast<std::uint32_t>(status));
}

}  // namespace

std::variant<OpRequest, Malformed> decodeOpRequest(std::span<const std::uint8_t> header) {
    // The size must be exactly 8. The status word at bytes 4 to 7 is never read.
    if (header.size() != kOpHeaderSize) return Malformed{"short operation header"};
    const std::uint16_t version = wire::load16(header, 0);
    if (version != kVersion) return Malformed{"protocol version " + std::to_string(version)};
    const std::uint16_t code = wire::load16(header, 2);
    if (code != kReqDevlist && code != kReqImport) {
        return Malformed{"unknown operation " + std::to_string(code)};
    }
    return OpRequest{code};
}

std::variant<std::string, Malformed> decodeBusId(std::span<const std::uint8_t> field) {
    if (field.size() != kBusIdSize) return Malformed{"short bus id"};
    // Only the text before the first NUL counts; any bytes after it are ignored.
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    if (end == field.end()) return Malformed{"bus id without NUL"};
    std::string busid(field.begin(), end);
    if (busid.empty()) return Malformed{"empty bus id"};
    for (const char c : busid) {
        // This accepts only 0x21 to 0x7E. A byte of 0x80 or above is rejected whether char is
        // signed (it is then negative, so no greater than ' ') or unsigned (it is then greater
        // than '~').
        if (c <= ' ' || c > '~') return Malformed{"bus id with unprintable characters"};
    }
    return busid;
}

std::vector<std::uint8_t> encodeDevlistReply(std::span<const DeviceRecord> devices) {
    // Lists longer than kMaxDevices are cut to their first kMaxDevices entries, and the count
    // below reports only those sent.
    const std::span<const DeviceRecord> sent = devices.first(std::min(devices.size(), kMaxDevices));
    Bytes out;
    putOpHeader(out, kRepDevlist, OpStatus::Ok);
    out.resize(out.size() + 4);
    // The 4-byte device count sits right after the header, at offset 8. For example, one camera
    // with one interface gives 8 + 4 + 312 + 4 = 328 bytes.
    wire::store32(out, kOpHeaderSize, static_cast<std::uint32_t>(sent.size()));
    for (const DeviceRecord& device : sent) {
        putDeviceRecord(out, device);
        const std::size_t count = std::min(device.interfaces.size(), kMaxInterfaces);
        for (std::size_t i = 0; i < count; ++i) {
            const InterfaceRecord& interface = device.interfaces[i];
            // Each interface record is 4 bytes: class, subclass, protocol and one zero pad byte.
            out.insert(out.end(), {interface.interfaceClass, interface.interfaceSubClass,
                                   interface.interfaceProtocol, 0});
        }
    }
    return out;
}

std::vector<std::uint8_t> encodeImportReply(OpStatus status, const DeviceRecord* device) {
    Bytes out;
    // The device record follows only when the status is Ok and a device is given; otherwise the
    // reply is the 8-byte header alone.
    const bool ok = status == OpStatus::Ok && device != nullptr;
    putOpHeader(out, kRepImport, ok ? OpStatus::Ok : status);
    if (ok) putDeviceRecord(out, *device);
    return out;
}

std::variant<SubmitCommand, UnlinkCommand, Malformed> decodeUrbCommand(
    std::span<const std::uint8_t> header) {
    if (header.size() != kUrbHeaderSize) return Malformed{"short URB header"};
    const std::uint32_t command = wire::load32(header, 0x00);
    const std::uint32_t seqnum = wire::load32(header, 0x04);
    const std::uint32_t devid = wire::load32(header, 0x08);
    if (command == kCmdUnlink) {
        // An unlink's offset 0x14 holds the seqnum of the submit to cancel. It returns before the
        // direction, endpoint and length checks, which apply only to submits.
        return UnlinkCommand{seqnum, devid, wire::load32(header, 0x14)};
    }
    if (command != kCmdSubmit) return Malformed{"unknown URB command " + std::to_string(command)};

    SubmitCommand submit;
    submit.seqnum = seqnum;
    submit.devid = devid;
    submit.direction = wire::load32(header, 0x0C);
    submit.ep = wire::load32(header, 0x10);
    submit.transferFlags = wire::load32(header, 0x14);
    submit.transferLength = wire::load32(header, 0x18);
    submit.interval = wire::load32(header, 0x24);
    // The URB's direction must be exactly 0 or 1; any other value rejects the whole command.
    if (submit.direction != kDirOut && submit.direction != kDirIn) {
        return Malformed{"direction " + std::to_string(submit.direction)};
    }
    // USB endpoint numbers run from 0 to 15.
    if (submit.ep > 15) return Malformed{"endpoint " + std::to_string(submit.ep)};
    // transfer_buffer_length is a signed int on the wire: a negative one is above the cap too.
    if (submit.transferLength > kMaxTransferLength) {
        return Malformed{"transfer length " + std::to_string(submit.transferLength)};
    }
    // The 8 setup bytes at 0x28 are read for every submit, though they only matter for endpoint 0.
    const auto setup = header.subspan(0x28, 8);
    submit.setup.requestType = setup[0];
    submit.setup.request = setup[1];
    // The setup packet's 16-bit fields are assembled low byte first (USB's own little-endian
    // order), independent of the byte order of the surrounding header.
    submit.setup.value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    submit.setup.index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
    submit.setup.length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
    return submit;
}

std::vector<std::uint8_t> encodeRetSubmit(std::uint32_t seqnum, std::int32_t status,
                                          std::uint32_t actualLength,
                                          std::span<const std::uint8_t> inData) {
    // The reply is the 48-byte header followed by inData, so its size is 48 + inData.size().
    Bytes out(kUrbHeaderSize);
    putUrbHeader(out, kRetSubmit, seqnum, status);
    // actual_length shares offset 0x18 with the submit's transfer length.
    wire::store32(out, 0x18, actualLength);
    // start_frame, number_of_packets (0 for a transfer that is not isochronous, as the Linux
    // server sends it and as packet dissectors expect) and error_count stay 0.
    out.insert(out.end(), inData.begin(), inData.end());
    return out;
}

std::array<std::uint8_t, kUrbHeaderSize> encodeRetUnlink(std::uint32_t seqnum,
                                                         std::int32_t status) {
    // An unlink reply carries no data: it is the zeroed 48-byte header with only the command,
    // seqnum and status set.
    std::array<std::uint8_t, kUrbHeaderSize> out{};
    putUrbHeader(out, kRetUnlink, seqnum, status);
    return out;
}

}  // namespace dk::sim::usbip
