// A simulated camera as the USB/IP server exports it: its place on the virtual bus, its USB
// identity, and the standard requests it answers.
//
// The simulated camera models what its firmware does: its vendor requests and its pipes. A USB
// host first enumerates a device with standard requests (GET_DESCRIPTOR, SET_CONFIGURATION,
// ...), which a real camera's USB controller answers without the firmware's protocol seeing
// them; Linux's vhci_hcd and usbcore send them when they attach the camera. The server plays
// that part here, as the Linux server itself carries out SET_CONFIGURATION and SET_INTERFACE.
//
// Identity: vendor 0x1209 with product 0x0001, the id pair its registry keeps for testing;
// high speed; one configuration with one vendor-specific interface and three endpoints: bulk-IN
// 0x81 and bulk-OUT 0x02 (512 bytes), interrupt-IN 0x83 (64 bytes, every 1 ms).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/camera.h"
#include "sim/protocol.h"
#include "sim/usb.h"
#include "sim/usbip/messages.h"

namespace dk::sim::usbip {

inline constexpr std::uint16_t kVendorId = 0x1209;
inline constexpr std::uint16_t kProductId = 0x0001;
inline constexpr std::uint16_t kDeviceRelease = 0x0100;
inline constexpr std::uint32_t kBusNumber = 1;
inline constexpr std::uint32_t kSpeedHigh = 3;

class ExportedCamera {
public:
    // `camera` as port `index` (0, 1, ...) of bus 1: bus id "1-<index + 1>", device number
    // index + 2 (1 is the root hub's). The camera must outlive the export.
    ExportedCamera(Camera& camera, std::uint32_t index);

    Camera& camera() const { return camera_; }
    const std::string& name() const { return camera_.name(); }
    const std::string& busid() const { return busid_; }
    // The device id a client puts in every command: (busnum << 16) | devnum.
    std::uint32_t devid() const { return kBusNumber << 16 | devnum_; }

    DeviceRecord record() const;

    // The answer to a standard request (its data stage cut to wLength by the caller), or
    // nullopt for a vendor or class request, which goes to the camera. No standard request the
    // camera answers carries an OUT data stage.
    std::optional<ControlReply> standardRequest(const Setup& setup);

    // The camera's endpoint for a URB's endpoint number and direction; nullopt when the camera
    // has no such endpoint. Endpoint 0 is the control endpoint in either direction.
    static std::optional<Endpoint> endpointFor(std::uint32_t ep, bool in);

private:
    std::optional<ControlReply> getDescriptor(const Setup& setup) const;

    Camera& camera_;
    const std::string busid_;
    const std::uint32_t devnum_;
    // The configuration the last SET_CONFIGURATION chose: one per camera, as a device has one.
    std::atomic<std::uint8_t> configuration_{1};
};

}  // namespace dk::sim::usbip
