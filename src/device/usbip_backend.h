// The "usbip:" backend: a session on a USB device exported by a USB/IP server (dklink-camd, or
// the Linux server on another machine), as a userspace client.
//
// Path: "usbip:HOST:PORT/BUSID", an IPv6 address in brackets ("usbip:[::1]:3240/1-1"). Opening
// imports the device (OP_REQ_IMPORT) on a connection of its own and reads the configuration
// descriptor to find the bulk-IN, bulk-OUT and interrupt-IN endpoints of its first interface;
// all of it within kUsbipOpenTimeoutMs on dk::clock, or the open fails. A host name is looked up
// first, which the bound does not cover; numeric addresses need no look-up.
//
// Transfers are URBs on that connection: a control transfer is a CMD_SUBMIT on endpoint 0
// waited for within the caller's bound and unlinked when the bound runs out; a pipe transfer is
// a CMD_SUBMIT whose RET_SUBMIT completes it; cancel completes the transfer at once with
// Cancelled and sends CMD_UNLINK, whatever the server answers (the server's late RET_SUBMIT or
// RET_UNLINK is then read and dropped). So no call waits on the server beyond its caller's
// bound, and a silent server cannot hold a handle's close.
//
// The connection is the device: when it drops (the server closed it, the camera was unplugged,
// the server sent something malformed or reported the device gone), every pending transfer
// completes with NoDevice and every later call fails with NoDevice.
//
// Limits (the server's answers are untrusted): a transfer of at most usbip::kMaxTransferLength
// bytes (1 MiB), at most kUsbipMaxPendingUrbs transfers pending and kUsbipMaxQueuedBytes waiting
// to be sent (beyond them a transfer fails with Error), an answer accepted only for a pending or
// unlinked URB and within its length, a configuration descriptor of at most 4 KiB. At most
// kUsbipMaxPendingUrbs unlinks may wait for their answer; a server that leaves more unanswered
// is dropped.
//
// Threads: a receiver thread reads the server's answers and runs completions; a writer thread
// sends the commands in order. Both end before the session's destructor returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/usb_device.h"

namespace dk::device {

inline constexpr std::uint32_t kUsbipOpenTimeoutMs = 30000;
inline constexpr std::size_t kUsbipMaxPendingUrbs = 256;
inline constexpr std::size_t kUsbipMaxQueuedBytes = 16u << 20;

struct UsbipAddress {
    std::string host;  // without brackets
    std::uint16_t port = 0;
    std::string busid;
};

// Splits the rest of a "usbip:" path; nullopt when it is not HOST:PORT/BUSID with a port of
// 1 to 65535 and a bus id of 1 to 31 printable characters other than '/'.
std::optional<UsbipAddress> parseUsbipPath(std::string_view rest);

// Opens a session on the device the rest of a "usbip:" path names; null when the path is
// malformed, the server cannot be reached, refuses the import, or does not answer in time.
std::unique_ptr<UsbDevice> openUsbipDevice(std::string_view rest);

}  // namespace dk::device
