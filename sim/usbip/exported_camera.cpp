/*
 * Places a simulated camera on the virtual USB/IP bus and answers the standard chapter 9 requests
 * for it from fixed descriptor tables. record() describes the camera for the device list and the
 * import reply. standardRequest() filters by request type, recipient and direction, and hands
 * GET_DESCRIPTOR to getDescriptor(). endpointFor() maps a URB's endpoint number and direction onto
 * the camera's pipes. The chosen configuration is the only mutable state; SET_CONFIGURATION writes
 * it, and GET_CONFIGURATION and record() read it.
 */
#include "sim/usbip/exported_camera.h"

#include <algorithm>
#include <array>
#include <utility>

namespace dk::sim::usbip {
namespace {

// Standard requests (USB 2.0, chapter 9).
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetAddress = 5;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;

constexpr std::uint8_t kRecipientDevice = 0;
constexpr std::uint8_t kRecipientInterface = 1;
constexpr std::uint8_t kRecipientEndpoint = 2;
constexpr std::uint16_t kFeatureEndpointHalt = 0;
constexpr std::uint16_t kFeatureRemoteWakeup = 1;

constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfiguration = 2;
constexpr std::uint8_t kDescriptorString = 3;
constexpr std::uint8_t kDescriptorQualifier = 6;

constexpr std::uint8_t kVendorSpecific = 0xFF;

// clang-format off
// bcdUSB 2.00 (so that no BOS descriptor is asked for), class per interface, 64-byte control
// endpoint, strings 1 to 3, one configuration.
constexpr std::array<std::uint8_t, 18> kDeviceDescriptor = {
    18, kDescriptorDevice, 0x00, 0x02, 0, 0, 0, 64,
    kVendorId & 0xFF, kVendorId >> 8, kProductId & 0xFF, kProductId >> 8,
    kDeviceRelease & 0xFF, kDeviceRelease >> 8, 1, 2, 3, 1};

// The same device at the other speed: what a high-speed device reports as its qualifier.
constexpr std::array<std::uint8_t, 10> kDeviceQualifier = {
    10, kDescriptorQualifier, 0x00, 0x02, 0, 0, 0, 64, 1, 0};

// Configuration 1 (bus-powered, 100 mA), its interface and three endpoints: 39 bytes.
constexpr std::array<std::uint8_t, 39> kConfiguration = {
    9, kDescriptorConfiguration, 39, 0, 1, 1, 0, 0x80, 50,
    9, 4, 0, 0, 3, kVendorSpecific, 0, 0, 0,
    7, 5, 0x81, 2, 0x00, 0x02, 0,   // bulk-IN 1, 512 bytes
    7, 5, 0x02, 2, 0x00, 0x02, 0,   // bulk-OUT 2, 512 bytes
    7, 5, 0x83, 3, 64, 0, 4};       // interrupt-IN 3, 64 bytes, 2^(4-1) microframes
// clang-format on

constexpr std::uint32_t kBulkInEndpoint = 1;
constexpr std::uint32_t kBulkOutEndpoint = 2;
constexpr std::uint32_t kInterruptEndpoint = 3;

// A string descriptor of ASCII text (UTF-16LE; other bytes become '?'), at most 126 characters.
Bytes stringDescriptor(const std::string& text) {
    // The cap keeps the length byte in range: 126 characters give 2 + 252 = 254, which still fits
    // in one byte.
    const std::size_t n = std::min<std::size_t>(text.size(), 126);
    // The first byte is the total length in bytes, header included. For example, "dklink" has 6
    // characters, so it gives 14 bytes in all: 14, 3, then 'd', 0, 'k', 0, and so on.
    Bytes out{static_cast<std::uint8_t>(2 + 2 * n), kDescriptorString};
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Each character becomes a UTF-16LE code unit: the printable ASCII byte (or '?') followed
        // by a zero high byte.
        out.push_back(c >= ' ' && c <= '~' ? c : '?');
        out.push_back(0);
    }
    return out;
}

// Copies a constant descriptor table into a successful reply; the caller cuts it to wLength.
template <std::size_t N>
ControlReply answer(const std::array<std::uint8_t, N>& bytes) {
    return ControlReply::ok(Bytes(bytes.begin(), bytes.end()));
}

}  // namespace

// Port index 0 becomes bus id "1-1" and device number 2, so its devid() is (1 << 16) | 2 =
// 0x10002.
ExportedCamera::ExportedCamera(Camera& camera, std::uint32_t index)
    : camera_(camera), busid_("1-" + std::to_string(index + 1)), devnum_(index + 2) {}

// Builds the description the device list and the import reply carry. Its single interface entry
// matches the one vendor-specific interface in kConfiguration.
DeviceRecord ExportedCamera::record() const {
    DeviceRecord record;
    record.path = "dklink-camd:" + name();
    record.busid = busid_;
    record.busnum = kBusNumber;
    record.devnum = devnum_;
    record.speed = kSpeedHigh;
    record.idVendor = kVendorId;
    record.idProduct = kProductId;
    record.bcdDevice = kDeviceRelease;
    // Reports whatever the last SET_CONFIGURATION stored (0 or 1), starting at 1.
    record.configurationValue = configuration_.load();
    record.numConfigurations = 1;
    record.interfaces = {InterfaceRecord{kVendorSpecific, 0, 0}};
    return record;
}

// The direction must match the endpoint's own direction. For example, endpoint 2 with in set, or
// endpoint 1 with in clear, gives nullopt. Endpoint 0 is accepted either way.
std::optional<Endpoint> ExportedCamera::endpointFor(std::uint32_t ep, bool in) {
    if (ep == 0) return Endpoint::Control;
    if (ep == kBulkInEndpoint && in) return Endpoint::BulkIn;
    if (ep == kBulkOutEndpoint && !in) return Endpoint::BulkOut;
    if (ep == kInterruptEndpoint && in) return Endpoint::InterruptIn;
    return std::nullopt;
}

std::optional<ControlReply> ExportedCamera::standardRequest(const Setup& setup) {
    // Bits 5 and 6 of bmRequestType give the request type, and only type 0 (standard) is answered
    // here. Everything else goes to the camera as a vendor or class request.
    if ((setup.requestType & 0x60) != 0) return std::nullopt;  // class or vendor
    // The low five bits name the recipient: 0 device, 1 interface, 2 endpoint. Any higher value
    // stalls every request below.
    const std::uint8_t recipient = setup.requestType & 0x1F;
    const bool in = setup.isIn();
    switch (setup.request) {
        case kGetStatus:
            // Bus-powered, no remote wake-up, no endpoint halted (the camera's stalls are
            // one-shot).
            if (!in || recipient > kRecipientEndpoint) break;
            // Two zero status bytes answer a device, interface or endpoint recipient alike.
            return ControlReply::ok({0, 0});
        case kClearFeature:
            if (in) break;
            // Clearing an endpoint halt, or the device's remote wake-up, succeeds without changing
            // anything. Any other feature stalls.
            if (recipient == kRecipientEndpoint && setup.value == kFeatureEndpointHalt) {
                return ControlReply::ok();
            }
            if (recipient == kRecipientDevice && setup.value == kFeatureRemoteWakeup) {
                return ControlReply::ok();
            }
            break;
        case kSetAddress:
            if (in || recipient != kRecipientDevice) break;
            // Acknowledged without storing anything; the device number stays the one given at
            // construction.
            return ControlReply::ok();
        case kGetDescriptor:
            if (!in || recipient != kRecipientDevice) break;
            return getDescriptor(setup);
        case kGetConfiguration:
            if (!in || recipient != kRecipientDevice) break;
            // A one-byte data stage holding the stored configuration value.
            return ControlReply::ok({configuration_.load()});
        case kSetConfiguration:
            // Only configuration values 0 and 1 exist; any larger value stalls and leaves the
            // stored value unchanged.
            if (in || recipient != kRecipientDevice || setup.value > 1) break;
            configuration_ = static_cast<std::uint8_t>(setup.value);
            return ControlReply::ok();
        case kGetInterface:
            // Only interface 0 with alternate setting 0 exists, so GET_INTERFACE always answers 0
            // and SET_INTERFACE accepts only that pair.
            if (!in || recipient != kRecipientInterface || setup.index != 0) break;
            return ControlReply::ok({0});
        case kSetInterface:
            if (in || recipient != kRecipientInterface || setup.index != 0 || setup.value != 0) {
                break;
            }
            return ControlReply::ok();
        default: break;
    }
    // An unknown standard request, or a known one with the wrong direction or recipient, reaches
    // here and stalls. It is never passed on to the camera.
    return ControlReply::stalled();
}

std::optional<ControlReply> ExportedCamera::getDescriptor(const Setup& setup) const {
    // wValue carries the descriptor type in its high byte and the index in its low byte. For
    // example, 0x0302 asks for string 2, "Simulated camera", which is 16 characters and so 34
    // bytes.
    const auto type = static_cast<std::uint8_t>(setup.value >> 8);
    const auto index = static_cast<std::uint8_t>(setup.value);
    switch (type) {
        case kDescriptorDevice:
            if (index == 0) return answer(kDeviceDescriptor);
            break;
        case kDescriptorConfiguration:
            if (index == 0) return answer(kConfiguration);
            break;
        case kDescriptorQualifier:
            if (index == 0) return answer(kDeviceQualifier);
            break;
        case kDescriptorString:
            switch (index) {
                // String index 0 is the language-ID list, not text.
                case 0: return ControlReply::ok({4, kDescriptorString, 0x09, 0x04});  // en-US
                case 1: return ControlReply::ok(stringDescriptor("dklink"));
                case 2: return ControlReply::ok(stringDescriptor("Simulated camera"));
                // Index 3 is the serial-number string (the device descriptor's last string index),
                // filled with the camera's name so that each exported camera reports its own.
                case 3: return ControlReply::ok(stringDescriptor(name()));
                default: break;
            }
            break;
        default: break;
    }
    // Any other type, or a nonzero index for a device, configuration or qualifier descriptor,
    // stalls. The function never returns nullopt.
    return ControlReply::stalled();
}

}  // namespace dk::sim::usbip
