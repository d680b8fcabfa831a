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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/usb.h"

namespace dk::sim {

// The camera's clock: local wall-clock time as seconds since 1970-01-01 00:00:00, counted
// without any zone. A camera in memory runs it on dk::clock (whole virtual seconds) from the
// value last set; a camera backed by a host folder keeps it as an offset from the host's local
// standard time, so that a camera made again in another process goes on where it was.
class CameraClock {
public:
    // 2004-01-01 00:00:00, the value the clock starts from until it is first set.
    static constexpr std::uint32_t kFactoryTime = 1072915200;

    CameraClock();
    std::uint32_t now() const;  // wraps after 2106, as the 32-bit record does
    void set(std::uint32_t value);

    // Runs from now on as the host's local standard time plus `offset` seconds.
    void followHost(std::int64_t offset);
    // The offset from the host's local standard time (0 for a clock not following the host).
    std::int64_t hostOffset() const { return hostOffset_.value_or(0); }

private:
    std::uint32_t value_ = kFactoryTime;
    std::uint64_t setAt_ = 0;  // dk::clock::now() when value_ was set
    std::optional<std::int64_t> hostOffset_;
};

// Capability entries: bit 31 marks an entry present, bits 30-0 hold its value.
inline constexpr std::uint32_t kCapabilityPresent = 0x80000000;
inline constexpr std::size_t kCapabilityRoom = 40;
inline constexpr std::size_t kCapabilityBlockSize = 0;  // the transfer block size
inline constexpr std::size_t kCapabilityFollowUp = 27;  // asks for the follow-up request
// The block size when entry 0 is absent.
inline constexpr std::uint32_t kDefaultBlockSize = 5120;

// Shapes of the drive-strings answer.
enum class DriveStrings {
    Normal,         // each name and its NUL, then a NUL
    Empty,          // no data at all (length 0)
    LeadingNul,     // a NUL, then the normal strings
    Unterminated,   // 32 bytes without a NUL: the first name repeated
    Oversize,       // the normal strings padded with NULs to 33 bytes
};

// Release-control codes.
enum class ReleaseCode : std::uint32_t {
    Focus = 1,  // half-press: focus, and stay half-pressed
    Shoot = 2,  // take a picture
    End = 3,    // let go: end the half-press
};

// Control lock kinds.
inline constexpr std::uint32_t kLockControls = 1;  // the camera's controls: the host shoots
inline constexpr std::uint32_t kLockAll = 2;       // the controls and shooting

// A picture taken, kept as released data.
struct ReleasedPicture {
    std::string path;
    std::shared_ptr<const Bytes> bytes;
};

// What the print requests set and the camera recorded.
struct PrintState {
    std::vector<std::uint32_t> requests;  // identifiers of the print requests carried out
    bool session = false;
    std::uint32_t copies = 1;
    std::uint32_t paper = 0;
    Bytes data;
    std::uint32_t sheets = 0;  // printed so far
};

struct CustomizeItem {
    std::uint32_t mode = 0;
    std::uint32_t param = 0;
    Bytes data;
    bool operator==(const CustomizeItem&) const = default;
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
    // The drive names, in order: drive 0 is the camera's card, the others are empty memory
    // cards (Storage).
    std::vector<std::string> drives = {"A:"};
    // How the drive strings are answered: as they are, or in a shape a test chooses.
    DriveStrings driveStrings = DriveStrings::Normal;
    // The last path record received, and its path.
    Bytes pathRecord;
    std::string recordedPath;

    // ----- shooting -----
    std::uint32_t uiLock = 0;  // 0, kLockControls or kLockAll
    bool halfPressed = false;
    std::uint32_t pictureWidth = 1600;
    std::uint32_t pictureHeight = 1200;
    std::uint32_t viewfinderWidth = 640;
    std::uint32_t viewfinderHeight = 480;
    std::uint32_t frames = 0;      // viewfinder frames sent
    bool emptyNextFrame = false;   // a test's: the next viewfinder frame has no data
    Bytes developParams;
    std::map<std::uint32_t, ReleasedPicture> released;  // by number, the last 16
    std::uint32_t lastReleased = 0;

    // ----- print -----
    PrintState print;

    // ----- customize data, by id -----
    std::map<std::uint32_t, CustomizeItem> customize = defaultCustomize();
    // The id of the last entry handed out since the header (none: start from the first).
    std::optional<std::uint32_t> customizeCursor;

    // The largest bulk-IN transfer of a data phase: entry 0's value (bits 29-0) when present.
    std::uint32_t transferBlockSize() const;

    // The settings a camera backed by a folder keeps there, with its connection (a camera
    // stays connected when its host ends without a shutdown), in the settings file's text (one
    // "key value" line each, sim/README.md), and read back from it; lines that do not parse
    // are skipped. restoreSettings returns whether the text says the camera was connected.
    std::string persistedSettings(bool connected) const;
    bool restoreSettings(std::string_view text);

    // Entries 0..27: entry 0 announces an 8,192-byte transfer block size, entry 27 asks for the
    // follow-up, the others are absent.
    static std::vector<std::uint32_t> defaultCapabilities();
    // Items 1 (256 bytes), 2 (1,024 bytes) and 16 (8,192 bytes), each of its own pattern.
    static std::map<std::uint32_t, CustomizeItem> defaultCustomize();
};

}  // namespace dk::sim
