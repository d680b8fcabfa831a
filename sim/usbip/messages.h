// The USB/IP messages, seen from the server (the side that owns the device). The layouts are
// those of the Linux kernel's packed structures (usbip_common.h and the userspace tools'
// usbip_network.h): where the protocol document's import reply differs, the structures hold.
//
// Every decoder takes untrusted bytes: it checks each length and count against the message it
// belongs to and against a fixed cap before anyone allocates for it, and reports a message it
// cannot accept with the reason, so that the connection that sent it is closed and logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sim/usb.h"

namespace dk::sim::usbip {

inline constexpr std::uint16_t kVersion = 0x0111;

// ----- operation phase -----

inline constexpr std::uint16_t kReqDevlist = 0x8005;
inline constexpr std::uint16_t kRepDevlist = 0x0005;
inline constexpr std::uint16_t kReqImport = 0x8003;
inline constexpr std::uint16_t kRepImport = 0x0003;

enum class OpStatus : std::uint32_t {
    Ok = 0,
    NotAvailable = 1,
    DeviceBusy = 2,
    DeviceError = 3,
    NoDevice = 4,
    Error = 5,
};

inline constexpr std::size_t kOpHeaderSize = 8;  // version, code, status
inline constexpr std::size_t kBusIdSize = 32;    // NUL-padded
inline constexpr std::size_t kPathSize = 256;    // NUL-padded
inline constexpr std::size_t kDeviceRecordSize = 312;
inline constexpr std::size_t kInterfaceRecordSize = 4;
// Device lists longer than this are not sent (devnum is one byte on the client's side).
inline constexpr std::size_t kMaxDevices = 126;
inline constexpr std::size_t kMaxInterfaces = 32;

struct InterfaceRecord {
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
};

// One device as the device list and the import reply describe it.
struct DeviceRecord {
    std::string path;   // at most 255 bytes are sent
    std::string busid;  // at most 31 bytes are sent
    std::uint32_t busnum = 0;
    std::uint32_t devnum = 0;
    std::uint32_t speed = 0;  // 1 low, 2 full, 3 high, 5 super
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t deviceClass = 0;
    std::uint8_t deviceSubClass = 0;
    std::uint8_t deviceProtocol = 0;
    std::uint8_t configurationValue = 0;
    std::uint8_t numConfigurations = 0;
    std::vector<InterfaceRecord> interfaces;  // bNumInterfaces is their count
};

// The header of an operation-phase request; an import's bus id follows it.
struct OpRequest {
    std::uint16_t code = 0;
};
struct Malformed {
    std::string reason;
};

// The 8-byte header of a request: version 0x0111 and one of the two request codes.
std::variant<OpRequest, Malformed> decodeOpRequest(std::span<const std::uint8_t> header);
// The 32-byte bus id field of an import request: NUL-terminated, printable.
std::variant<std::string, Malformed> decodeBusId(std::span<const std::uint8_t> field);

std::vector<std::uint8_t> encodeDevlistReply(std::span<const DeviceRecord> devices);
// The import reply: the header and, on success, the device record without its interfaces.
std::vector<std::uint8_t> encodeImportReply(OpStatus status, const DeviceRecord* device);

// ----- URB phase -----

inline constexpr std::size_t kUrbHeaderSize = 48;
inline constexpr std::uint32_t kCmdSubmit = 1;
inline constexpr std::uint32_t kCmdUnlink = 2;
inline constexpr std::uint32_t kRetSubmit = 3;
inline constexpr std::uint32_t kRetUnlink = 4;
inline constexpr std::uint32_t kDirOut = 0;
inline constexpr std::uint32_t kDirIn = 1;

// The largest transfer the server takes: a CMD_SUBMIT asking for more is refused as malformed
// before anything is allocated for it.
inline constexpr std::uint32_t kMaxTransferLength = 1u << 20;

// URB statuses: negative Linux errno values, whatever the host's own numbers are.
namespace urb_status {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kNoEntry = -2;      // ENOENT
inline constexpr std::int32_t kStall = -32;       // EPIPE
inline constexpr std::int32_t kConnReset = -104;  // ECONNRESET: unlinked
inline constexpr std::int32_t kShutdown = -108;   // ESHUTDOWN: the device is gone
inline constexpr std::int32_t kTimedOut = -110;   // ETIMEDOUT
}  // namespace urb_status

struct SubmitCommand {
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = kDirOut;
    std::uint32_t ep = 0;
    std::uint32_t transferFlags = 0;
    std::uint32_t transferLength = 0;  // checked: at most kMaxTransferLength
    std::uint32_t interval = 0;
    Setup setup;  // ep 0 only
};

struct UnlinkCommand {
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t victim = 0;  // seqnum of the CMD_SUBMIT to unlink
};

// A 48-byte command header from the client. A CMD_SUBMIT with direction OUT is followed by
// transferLength bytes of data, which the caller reads. number_of_packets and start_frame are
// not read: the server has no isochronous endpoint, and the Linux client sends stale values.
std::variant<SubmitCommand, UnlinkCommand, Malformed> decodeUrbCommand(
    std::span<const std::uint8_t> header);

// RET_SUBMIT: the header, then `inData` (the IN data stage; empty for OUT transfers).
std::vector<std::uint8_t> encodeRetSubmit(std::uint32_t seqnum, std::int32_t status,
                                          std::uint32_t actualLength,
                                          std::span<const std::uint8_t> inData);
std::array<std::uint8_t, kUrbHeaderSize> encodeRetUnlink(std::uint32_t seqnum, std::int32_t status);

}  // namespace dk::sim::usbip
