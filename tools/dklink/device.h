// Device paths: which device a command works on, how a simulated camera is set up before it is
// opened, and the devices dklink can name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dklink::cli {

inline constexpr const char* kDefaultDevice = "sim:cam0";
inline constexpr const char* kDeviceVariable = "DKLINK_DEVICE";

struct DeviceChoice {
    std::string path = kDefaultDevice;
    std::optional<std::filesystem::path> simFolder;  // --sim-folder
    bool simMemory = false;                          // --sim-memory
};

// Where simulated cameras keep their files and settings: $XDG_DATA_HOME/dklink/cameras, or
// ~/.local/share/dklink/cameras.
std::filesystem::path camerasFolder();

// What a simulated camera named by `path` is backed by, before it is opened: a folder (made if
// missing; by default camerasFolder()/NAME, seeded with pictures by the camera on first use) or
// an empty camera in memory. It is chosen through this process's environment, the way
// sim/README.md documents (DKLINK_SIM_FOLDER_<NAME>, DKLINK_SIM_CARD_<NAME>); a folder variable
// already set is kept. Returns a description for messages ("folder …", "memory"), empty for
// devices that are not simulated.
std::string prepareDevice(const DeviceChoice& choice);

// Whether `path` names a simulated camera ("sim:NAME").
bool isSimulated(const std::string& path);

struct KnownDevice {
    std::string path;    // what -d takes
    std::string kind;    // "simulated camera", …
    std::string where;   // a folder, an address
};

// The devices each backend can name now: the simulated cameras kept in camerasFolder() (and
// the default one). Backends for USB and USB/IP cameras add their own source to the table in
// device.cpp.
std::vector<KnownDevice> knownDevices();

}  // namespace dklink::cli
