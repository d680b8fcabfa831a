// The camera's storage: its drives, the paths the host names on them, and the files it has
// open. Drive k is named by CameraState::drives[k]; drive 0 is the camera's card (pictures, an
// empty card, or a folder of the host), further drives are empty memory cards made when first
// named. Every operation returns 0 or one of the camera's error codes (errors.h).
//
// Camera paths are a drive name, then '\' and names separated by '\' (or '/'): "A:\DCIM\X.JPG";
// the drive's root is "A:" or "A:\". Names are bytes, compared exactly.
//
// Like the rest of the camera's state it is used with the camera's lock held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/byte_source.h"
#include "sim/volume.h"

namespace dk::sim {

inline constexpr std::uint64_t kDefaultCapacity = 256ull << 20;

// What a camera's card is when the camera is made.
struct StorageOptions {
    enum class Kind {
        Pictures,  // in memory, with a folder of pictures (the default)
        Empty,     // in memory, empty
        Folder,    // the host folder `folder`; settings are kept there too
    };
    Kind kind = Kind::Pictures;
    std::filesystem::path folder;
    std::uint64_t capacity = kDefaultCapacity;  // memory cards
};

// The storage the camera named `cameraName` is made with, and gets back from
// CameraControl::reset(). It wins over the environment.
void chooseStorage(std::string_view cameraName, StorageOptions options);
// The choice made for the camera; else, when the environment variable folderVariable(name) is
// set and not empty, that folder; else Empty when cardVariable(name) is "empty"; else Pictures.
StorageOptions storageFor(std::string_view cameraName);
// "DKLINK_SIM_FOLDER_" and the camera's name in capitals, every character other than a letter
// or digit as '_': sim:cam0 reads DKLINK_SIM_FOLDER_CAM0.
std::string folderVariable(std::string_view cameraName);
// The same with "DKLINK_SIM_CARD_": DKLINK_SIM_CARD_CAM0.
std::string cardVariable(std::string_view cameraName);
// `prefix` followed by the camera's name so spelled.
std::string cameraVariable(std::string_view prefix, std::string_view cameraName);

// Where the picture folder of a Pictures card is, and the pictures in it.
inline constexpr const char* kPictureFolder = "DCIM\\100TOVIK";
inline constexpr std::size_t kDefaultPictures = 3;

// Whether `name` matches `pattern`: '*' stands for any run of bytes, '?' for one byte.
bool nameMatches(std::string_view pattern, std::string_view name);

// putFile and putFileEx modes.
enum class WriteMode : std::uint32_t {
    Create = 0,   // a new file only; offset 0
    Update = 1,   // an existing file, at an offset up to its size; it grows as needed
    Replace = 2,  // offset 0: made or cut to nothing, then written; else as Update
    Append = 3,   // at the end of the file, made if missing; offset 0
};

// seekFile origins.
enum class SeekOrigin : std::uint32_t { Begin = 0, Current = 1, End = 2 };

class Storage {
public:
    static constexpr std::size_t kMaxOpenFiles = 8;

    Storage(const std::vector<std::string>& drives, const StorageOptions& options);

    // Drive k's file system, made (empty, in memory) if it was not yet.
    Volume& volume(std::size_t drive);
    // Drive k's memory card, for tests to fill; null for a folder.
    MemoryVolume* memory(std::size_t drive);
    void setCapacity(std::uint64_t capacity);  // every memory card, now and later

    // Splits a camera path into its drive and its path on the drive.
    std::uint32_t locate(std::string_view path, std::size_t& drive, std::string& onDrive) const;

    std::uint32_t stat(std::string_view path, EntryInfo& out);
    // The entries under a directory, names relative to it ('\' between names), sorted by name
    // within each directory, a directory's entries right after it when `recursive`.
    std::uint32_t list(std::string_view path, bool recursive, std::vector<EntryInfo>& out);
    std::uint32_t createDirectory(std::string_view path, std::uint32_t time);
    std::uint32_t removeDirectory(std::string_view path);
    // Each path is checked before anything changes.
    std::uint32_t deleteFiles(std::span<const std::string_view> paths);
    std::uint32_t setAttributes(std::span<const std::string_view> paths, std::uint32_t attributes);
    std::uint32_t setTimes(std::span<const std::string_view> paths, std::uint32_t time);
    std::uint32_t readFile(std::string_view path, Stream& out);
    // From the file's start to the end of its start-of-scan segment.
    std::uint32_t readJpegHeader(std::string_view path, Stream& out);
    std::uint32_t write(std::string_view path, WriteMode mode, std::uint32_t offset,
                        std::span<const std::uint8_t> data, std::uint32_t time,
                        std::uint64_t& size);
    // A drive's room; `root` is the drive's root.
    std::uint32_t space(std::string_view root, Space& out);

    std::uint32_t openFile(std::string_view path, std::uint32_t& handle);
    std::uint32_t read(std::uint32_t handle, std::uint32_t size, Stream& out);
    std::uint32_t seek(std::uint32_t handle, std::uint32_t offset, std::uint32_t origin);
    std::uint32_t close(std::uint32_t handle);
    void closeAll();
    std::size_t openFiles() const { return open_.size(); }

    bool keepsSettings() { return volume(0).keepsSettings(); }

private:
    struct OpenFile {
        std::shared_ptr<const ByteSource> source;
        std::uint64_t position = 0;
    };

    std::uint32_t resolve(std::string_view path, Volume*& volume, std::string& onDrive);
    std::uint32_t statAll(std::span<const std::string_view> paths,
                          std::vector<std::pair<Volume*, std::string>>& out, bool filesOnly);
    void walk(Volume& volume, const std::string& dir, const std::string& prefix, int depth,
              std::vector<EntryInfo>& out);

    const std::vector<std::string>& drives_;
    std::uint64_t capacity_;
    std::vector<std::unique_ptr<Volume>> volumes_;
    std::map<std::uint32_t, OpenFile> open_;
    std::uint32_t nextHandle_ = 1;
};

}  // namespace dk::sim
