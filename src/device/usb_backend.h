// The "usb:" backend: a camera on a USB cable, through libusb-1.0.
//
// Paths (the part after "usb:"):
//   VID:PID      hexadecimal vendor and product ids: the first such device ("usb:1209:0001")
//   VID:PID#N    the N-th such device, counted from 1 in the order of bus and port numbers
//   BUS-PORTS    the device on that physical port: bus number, then the port numbers from the
//                root hub, separated by dots ("usb:1-1.2", as Linux names it); stable across
//                replugging
//
// Opening finds the device's interface with bulk-IN, bulk-OUT and interrupt-IN endpoints,
// detaches a kernel driver that holds it (and gives it back when the device is closed), and
// claims it. One process holds one libusb handle and one claim per device, shared by every
// session on it (the connection probe opens a second session while the first holds the device);
// the device is released when its last session closes.
//
// Control transfers are libusb control transfers bounded on dk::clock. Bulk and interrupt
// transfers are libusb asynchronous transfers, completed on the backend's event thread, which
// runs while any device is open and ends with the last. IN transfers ask the device for whole
// packets: a device may always send a full packet, and one that overflows a shorter buffer
// leaves its data undefined. What a packet brings beyond the host's read is kept for the next
// read of the same pipe (that read takes only it, as a short read), and is dropped at every
// control transfer (the backend cannot tell a request that resets the pipe), when a read on the
// pipe is cancelled, and when the session that read it closes.
//
// Completions follow the UsbDevice contract; besides, a completion must not open or close
// sessions of this backend (closing a device waits for the event thread that runs it).
//
// An open that fails returns null and tells a person why on standard error: no such device,
// permission denied (naming the device node and the udev rule that grants access), the interface
// busy (another program claimed it), or not a camera this backend drives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device/usb_device.h"

namespace dk::device {

class LibusbApi;

struct UsbIdPath {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    unsigned index = 1;  // 1: the first device with these ids
    bool operator==(const UsbIdPath&) const = default;
};

struct UsbPortPath {
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;  // from the root hub down
    bool operator==(const UsbPortPath&) const = default;
};

using UsbPath = std::variant<UsbIdPath, UsbPortPath>;

// The path after "usb:"; nullopt when it is none of the three forms.
std::optional<UsbPath> parseUsbPath(std::string_view text);

// The usb: backend of one process: its libusb context, event thread and open devices.
class UsbBackend {
public:
    struct Options {
        // How long (virtual milliseconds on dk::clock) closing a session, or a control transfer
        // past its bound, waits for the kernel to give back a cancelled transfer. Past it the
        // transfer's completion runs as Cancelled at once, and the transfer is freed, and its
        // device closed, once the kernel gives it back.
        std::uint32_t cancelBoundMs = 10000;
        // Where an open that failed is explained; standard error when empty.
        std::function<void(const std::string&)> report;
    };

    UsbBackend(LibusbApi& api, Options options);
    // Every session must be closed; devices still waiting for a cancelled transfer are closed.
    ~UsbBackend();
    UsbBackend(const UsbBackend&) = delete;
    UsbBackend& operator=(const UsbBackend&) = delete;

    // A session on the device `path` names (the part after "usb:"); null when it cannot be
    // opened. Any thread, except a completion of this backend.
    std::unique_ptr<UsbDevice> open(std::string_view path);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process's usb: backend over the system's libusb: the "usb" scheme of the device registry.
std::unique_ptr<UsbDevice> openUsbDevice(std::string_view path);

}  // namespace dk::device
