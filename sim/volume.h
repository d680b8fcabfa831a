// One drive's file system: in memory, or a folder of the host. Internal to sim/ (storage.cpp and
// the two volumes).
//
// Paths are relative to the drive's root, '/' between names (the camera's '\' already turned
// into '/'), as the host sent them: a volume resolves them itself, and never lets one reach
// above its root. Every call returns 0 or one of the camera's error codes (remote_api.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/byte_source.h"
#include "sim/errors.h"

namespace dk::sim {

// File attributes as the camera reports them (the usual FAT bits).
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeHidden = 0x02;
inline constexpr std::uint32_t kAttributeSystem = 0x04;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;
inline constexpr std::uint32_t kSettableAttributes =
    kAttributeReadOnly | kAttributeHidden | kAttributeSystem | kAttributeArchive;

struct EntryInfo {
    std::string name;
    bool directory = false;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;  // 0 for a directory
    std::uint32_t time = 0;  // last change, camera time (local seconds since 1970)
};

struct Space {
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
};

class Volume {
public:
    virtual ~Volume() = default;

    virtual std::uint32_t stat(std::string_view path, EntryInfo& out) = 0;
    // The entries of a directory, in any order.
    virtual std::uint32_t list(std::string_view path, std::vector<EntryInfo>& out) = 0;
    // The parent must exist; the name must not.
    virtual std::uint32_t makeDirectory(std::string_view path, std::uint32_t time) = 0;
    virtual std::uint32_t removeDirectory(std::string_view path) = 0;  // an empty one
    virtual std::uint32_t removeFile(std::string_view path) = 0;
    virtual std::uint32_t open(std::string_view path, std::shared_ptr<const ByteSource>& out) = 0;
    // Writes `data` at `offset` of a file: created when `create` (its parent must exist), else
    // it must exist; cut to nothing first when `truncate`. Storage has checked modes, the
    // offset and the room left.
    virtual std::uint32_t writeAt(std::string_view path, std::uint64_t offset,
                                  std::span<const std::uint8_t> data, bool create, bool truncate,
                                  std::uint32_t time) = 0;
    virtual std::uint32_t setAttributes(std::string_view path, std::uint32_t attributes) = 0;
    virtual std::uint32_t setTime(std::string_view path, std::uint32_t time) = 0;
    virtual Space space() = 0;

    // The camera's persisted settings, for a volume that keeps them (a folder).
    virtual std::optional<std::string> loadSettings() { return std::nullopt; }
    virtual void saveSettings(std::string_view) {}
    virtual bool keepsSettings() const { return false; }
    // A folder made into a camera's card now: it held nothing, not even a settings file. The
    // camera puts its pictures into it, once.
    virtual bool fresh() const { return false; }
};

// Splits off the last name of `path` (trailing '/' ignored): kErrorPathRefused when that name is
// empty (the root), "." or "..", which name no new entry.
std::uint32_t splitLeaf(std::string_view path, std::string_view& parent, std::string_view& leaf);

// ----- in memory -----

// What tests and the camera itself put into a memory volume.
class MemoryVolume : public Volume {
public:
    // Makes the directories of `path` that are missing.
    virtual void addDirectories(std::string_view path, std::uint32_t time) = 0;
    // Adds or replaces a file; its directory must exist.
    virtual std::uint32_t addFile(std::string_view path, std::shared_ptr<const ByteSource> content,
                                  std::uint32_t attributes, std::uint32_t time) = 0;
    virtual void setCapacity(std::uint64_t capacity) = 0;
};

// An empty drive of `capacity` bytes.
std::unique_ptr<MemoryVolume> makeMemoryVolume(std::uint64_t capacity);

// ----- a folder of the host -----

// The file in which a folder keeps the camera's settings; no camera path reaches it.
inline constexpr const char* kSettingsFileName = ".dklink-sim-state";

// `folder`'s drive; a folder that cannot be opened gives a drive on which everything fails with
// the I/O error code. Camera times are the host's local standard time.
std::unique_ptr<Volume> makeFolderVolume(const std::filesystem::path& folder);

// Test hook: resolve paths name by name with O_NOFOLLOW opens, as when openat2 is missing.
void useComponentWalk(bool on);

// The host's zone: seconds west of UTC, standard time; camera time = UTC - this.
std::int64_t hostZoneOffset();

}  // namespace dk::sim
