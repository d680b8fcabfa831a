/*
 * Resolves device paths for the command-line tool and prepares simulated cameras before a session
 * opens them. prepareDevice picks a simulated camera's backing: an empty in-memory card, an
 * explicit folder, a folder already named in the environment, or a folder under camerasFolder().
 * It records that choice in process environment variables built by cameraVariable, so it must run
 * before the camera is opened. knownDevices concatenates the listings of every kSources entry.
 */
#include "device.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "failure.h"
#include "output.h"
#include "transfer.h"

namespace dklink::cli {
namespace {

constexpr std::string_view kSimScheme = "sim:";
constexpr std::size_t kLongestKeptName = 64;

// The simulated camera's variables: the prefix, then the camera's name in capitals with every
// character but letters and digits as '_' (sim/README.md).
std::string cameraVariable(std::string_view prefix, std::string_view name) {
    std::string variable(prefix);
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        // Clearing bit 0x20 turns an ASCII lowercase letter into uppercase and leaves uppercase
        // letters unchanged. For example, prefix "DKLINK_SIM_FOLDER_" with "cam-0" gives
        // "DKLINK_SIM_FOLDER_CAM_0".
        variable.push_back(letter ? static_cast<char>(c & ~0x20) : digit ? c : '_');
    }
    return variable;
}

// A name that is one plain folder name: letters, digits, '.', '_' and '-', not starting with '.'.
bool keepableName(std::string_view name) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    };
    // The leading-dot rule keeps ".", ".." and hidden entries from naming a camera folder. Names
    // longer than 64 characters are also refused.
    return !name.empty() && name.size() <= kLongestKeptName && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), plain);
}

void setVariable(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) failLocal("setting " + name, errno);
}

std::vector<KnownDevice> simulatedCameras() {
    std::vector<KnownDevice> devices;
    const std::filesystem::path folder = camerasFolder();
    std::error_code error;
    // The error_code overload makes a missing or unreadable folder produce an empty listing
    // instead of throwing. Entries whose kind cannot be read are skipped.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        std::error_code kindError;
        if (!keepableName(name) || !entry.is_directory(kindError)) continue;
        devices.push_back({std::string(kSimScheme) + name, "simulated camera", entry.path().string()});
    }
    const std::string fallback = kDefaultDevice;
    // The default device is listed even when its folder does not exist yet, marked as made on
    // first use.
    if (std::none_of(devices.begin(), devices.end(),
                     [&](const KnownDevice& d) { return d.path == fallback; })) {
        devices.push_back({fallback, "simulated camera",
                           (folder / fallback.substr(kSimScheme.size())).string() +
                               " (made on first use)"});
    }
    std::sort(devices.begin(), devices.end(),
              [](const KnownDevice& a, const KnownDevice& b) { return a.path < b.path; });
    return devices;
}

// One source of devices per backend.
struct DeviceSource {
    std::vector<KnownDevice> (*list)();
};
constexpr DeviceSource kSources[] = {
    {simulatedCameras},
};

}  // namespace

std::filesystem::path camerasFolder() {
    std::filesystem::path data;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // XDG_DATA_HOME is used only when it is absolute. Otherwise the code falls back to HOME, then
    // to the password entry's home directory.
    if (xdg != nullptr && xdg[0] == '/') {
        data = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            const passwd* user = ::getpwuid(::getuid());
            home = user != nullptr ? user->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/') {
            throw Failure(Exit::LocalFile,
                          "no data folder: neither XDG_DATA_HOME nor HOME names one");
        }
        data = std::filesystem::path(home) / ".local" / "share";
    }
    return data / "dklink" / "cameras";
}

bool isSimulated(const std::string& path) { return path.starts_with(kSimScheme); }

std::string prepareDevice(const DeviceChoice& choice) {
    if (!isSimulated(choice.path)) {
        if (choice.simFolder || choice.simMemory) {
            throw Failure(Exit::Usage, "--sim-folder and --sim-memory apply to sim: devices only");
        }
        return {};
    }
    const std::string name = choice.path.substr(kSimScheme.size());
    const std::string folderVariable = cameraVariable("DKLINK_SIM_FOLDER_", name);
    // The memory choice unsets any folder variable so that it cannot override the empty card.
    if (choice.simMemory) {
        ::unsetenv(folderVariable.c_str());
        setVariable(cameraVariable("DKLINK_SIM_CARD_", name), "empty");
        return "an empty camera in memory";
    }
    std::filesystem::path folder;
    if (choice.simFolder) {
        // --sim-folder is checked first, so it replaces a folder variable that is already set.
        folder = std::filesystem::absolute(*choice.simFolder);
    } else if (const char* set = std::getenv(folderVariable.c_str()); set != nullptr && *set != 0) {
        // A non-empty folder variable that is already set is kept and returned as is, without
        // creating any directories.
        return std::string("folder ") + set + " (from " + folderVariable + ")";
    } else {
        // The name is checked only here because it becomes a path component under camerasFolder().
        if (!keepableName(name)) {
            throw Failure(Exit::Usage,
                          "the simulated camera \"" + printable(name) +
                              "\" cannot be kept in the data folder: its name must be letters, "
                              "digits, '.', '_' and '-' (or use --sim-folder or --sim-memory)");
        }
        folder = camerasFolder() / name;
    }
    // The folder is created before the variable names it, so the camera finds it existing when
    // opened.
    makeDirectories(folder);
    setVariable(folderVariable, folder.string());
    return "folder " + folder.string();
}

std::vector<KnownDevice> knownDevices() {
    std::vector<KnownDevice> all;
    for (const DeviceSource& source : kSources) {
        std::vector<KnownDevice> found = source.list();
        all.insert(all.end(), found.begin(), found.end());
    }
    return all;
}

}  // namespace dklink::cli
