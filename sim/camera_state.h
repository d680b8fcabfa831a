// What the simulated camera keeps while it exists: its identity, the negotiated connection
// values, its settings, its storage and its customize data. It survives opens, closes,
// disconnections and unplugging; CameraControl::reset() gives the camera a fresh one.
//
// The protocol reads and changes it from its hooks, tests through ProtocolControl; both with
// the camera's lock held. The defaults below are the camera as it leaves the factory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/usb.h"

namespace dk::sim {

// The camera's clock: local wall-clock time as seconds since 1970-01-01 00:00:00, counted
// without any zone. It runs on dk::clock (whole virtual seconds) from the value last set.
class CameraClock {
public:
    // 2004-01-01 00:00:00, the value the clock starts from until it is first set.
    static constexpr std::uint32_t kFactoryTime = 1072915200;

    CameraClock();
    std::uint32_t now() const;  // wraps after 2106, as the 32-bit record does
    void set(std::uint32_t value);

private:
    std::uint32_t value_ = kFactoryTime;
    std::uint64_t setAt_ = 0;  // dk::clock::now() when value_ was set
};

// Capability entries: bit 31 marks an entry present, bits 30-0 hold its value.
inline constexpr std::uint32_t kCapabilityPresent = 0x80000000;
inline constexpr std::size_t kCapabilityRoom = 40;
inline constexpr std::size_t kCapabilityBlockSize = 0;  // the transfer block size
inline constexpr std::size_t kCapabilityFollowUp = 27;  // asks for the follow-up request
// The block size when entry 0 is absent.
inline constexpr std::uint32_t kDefaultBlockSize = 5120;

struct CustomizeItem {
    std::uint32_t mode = 0;
    std::uint32_t param = 0;
    Bytes data;
};

struct CameraState {
    // ----- identity, reported by the device identification request -----
    std::uint32_t remoteApiVersion = 0x00020002;
    // The four negotiation values the camera offers. The camera gives them no meaning beyond
    // storing what the host sends back.
    std::array<std::uint32_t, 4> offeredNegotiation = {1, 0x00010000, 64, 0};
    // The values of the last accepted set-negotiation request (before any: those offered).
    std::array<std::uint32_t, 4> negotiation = offeredNegotiation;

    // ----- camera property and function information -----
    std::uint32_t propertyFlags = 0x80000000;  // bit 31: function information is available
    std::uint32_t firmwareVersion = 0x01000200;
    std::string modelName = "Tovik Alpha 10";  // at most 31 characters are reported
    std::string ownerName;                     // at most 31 characters are kept
    // At most kCapabilityRoom entries; the count reported is the vector's size.
    std::vector<std::uint32_t> capabilities = defaultCapabilities();
    unsigned followUps = 0;  // function-information follow-up requests received

    // ----- settings -----
    CameraClock clock;
    std::array<std::uint8_t, 12> fileNamePrefix = {'I', 'M', 'G'};
    std::uint32_t buzzer = 1;   // 0 off, 1 on; nothing else is accepted
    std::uint32_t battery = 100;  // charge left, in percent
    std::uint32_t bodyId = 0x20040001;

    // ----- storage -----
    std::vector<std::string> drives = {"A:"};

    // ----- customize data, by id -----
    std::map<std::uint32_t, CustomizeItem> customize;

    // The largest bulk-IN transfer of a data phase: entry 0's value (bits 29-0) when present.
    std::uint32_t transferBlockSize() const;

    // Entries 0..27: entry 0 announces an 8,192-byte transfer block size, entry 27 asks for the
    // follow-up, the others are absent.
    static std::vector<std::uint32_t> defaultCapabilities();
};

}  // namespace dk::sim
