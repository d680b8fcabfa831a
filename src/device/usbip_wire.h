// The USB/IP messages a client sends and receives, as the Linux kernel's client (vhci-hcd) and
// the userspace attach tool do: protocol version 0x0111, big-endian header fields, the setup
// packet in USB's own little-endian order, the kernel structures' layouts (the import reply is
// an 8-byte header and a 312-byte device record).
//
// Decoders take untrusted bytes and check every length against a fixed cap; what no decoder
// can know (whether a reply belongs to a transfer, and fits it) the session checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dk::device::usbip {

inline constexpr std::uint16_t kVersion = 0x0111;
inline constexpr std::uint16_t kReqImport = 0x8003;
inline constexpr std::uint16_t kRepImport = 0x0003;
inline constexpr std::size_t kOpHeaderSize = 8;
inline constexpr std::size_t kBusIdSize = 32;
inline constexpr std::size_t kDeviceRecordSize = 312;
inline constexpr std::size_t kImportRequestSize = kOpHeaderSize + kBusIdSize;

inline constexpr std::size_t kUrbHeaderSize = 48;
inline constexpr std::uint32_t kCmdSubmit = 1;
inline constexpr std::uint32_t kCmdUnlink = 2;
inline constexpr std::uint32_t kRetSubmit = 3;
inline constexpr std::uint32_t kRetUnlink = 4;

// URB_DIR_IN, which Linux sets on every IN URB it submits.
inline constexpr std::uint32_t kTransferFlagDirIn = 0x200;

// The largest transfer the client submits or accepts an answer for.
inline constexpr std::uint32_t kMaxTransferLength = 1u << 20;

// URB statuses: negative Linux errno values, whatever the host's own numbers are.
namespace urb_status {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kNoEntry = -2;      // ENOENT
inline constexpr std::int32_t kNoDevice = -19;    // ENODEV
inline constexpr std::int32_t kStall = -32;       // EPIPE
inline constexpr std::int32_t kConnReset = -104;  // ECONNRESET
inline constexpr std::int32_t kShutdown = -108;   // ESHUTDOWN
inline constexpr std::int32_t kTimedOut = -110;   // ETIMEDOUT
}  // namespace urb_status

struct Malformed {
    std::string reason;
};

// OP_REQ_IMPORT for `busid` (at most 31 bytes).
std::array<std::uint8_t, kImportRequestSize> encodeImportRequest(std::string_view busid);

// The header of OP_REP_IMPORT: its status (0 is success).
std::variant<std::uint32_t, Malformed> decodeImportHeader(std::span<const std::uint8_t> header);

// The device record of a successful import.
struct ImportedDevice {
    std::string busid;
    std::uint32_t busnum = 0;
    std::uint32_t devnum = 0;
    std::uint32_t speed = 0;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint8_t configurationValue = 0;

    // What every URB names the device by (the attach tool keeps busnum and devnum to a byte).
    std::uint32_t devid() const { return (busnum & 0xFF) << 16 | (devnum & 0xFF); }
};
std::variant<ImportedDevice, Malformed> decodeDeviceRecord(std::span<const std::uint8_t> record);

struct SubmitCommand {
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    bool in = false;
    std::uint32_t ep = 0;  // without the direction bit
    std::uint32_t transferFlags = 0;
    std::uint32_t transferLength = 0;
    std::uint32_t interval = 0;
    std::array<std::uint8_t, 8> setup{};  // control transfers only
};
// CMD_SUBMIT, followed by `outData` (an OUT transfer's transferLength bytes; empty for IN).
std::vector<std::uint8_t> encodeSubmit(const SubmitCommand& command,
                                       std::span<const std::uint8_t> outData);
std::array<std::uint8_t, kUrbHeaderSize> encodeUnlink(std::uint32_t seqnum, std::uint32_t devid,
                                                      std::uint32_t victim);

// A 48-byte answer header from the server: RET_SUBMIT (with its status and actual_length) or
// RET_UNLINK (with its status). A RET_SUBMIT of an IN transfer is followed by actualLength bytes.
struct Answer {
    std::uint32_t command = 0;
    std::uint32_t seqnum = 0;
    std::int32_t status = 0;
    std::uint32_t actualLength = 0;  // checked: at most kMaxTransferLength
};
std::variant<Answer, Malformed> decodeAnswer(std::span<const std::uint8_t> header);

}  // namespace dk::device::usbip
