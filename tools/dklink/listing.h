// The camera's storage as dklink sees it: camera paths, and directory listings in the format the
// simulated camera documents (sim/README.md, "Listings").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dklink/dklink.h"

namespace dklink::cli {

// Attribute bits of a listing record.
inline constexpr std::uint32_t kReadOnly = 0x01;
inline constexpr std::uint32_t kHidden = 0x02;
inline constexpr std::uint32_t kSystem = 0x04;
inline constexpr std::uint32_t kDirectory = 0x10;
inline constexpr std::uint32_t kArchive = 0x20;

struct Entry {
    std::string name;  // relative to the listed directory, '\' between names
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::uint32_t time = 0;  // camera time
    bool directory() const { return (attributes & kDirectory) != 0; }
};

// "rhsda" with '-' for each bit not set: read-only, hidden, system, directory, archive.
std::string attributeLetters(std::uint32_t attributes);

// Camera paths: a drive name, then '\' and names separated by '\' or '/'.
bool isSeparator(char c);
// "A:\DCIM" + "X.JPG" -> "A:\DCIM\X.JPG"; "A:" + "X" -> "A:\X".
std::string joinCameraPath(std::string_view directory, std::string_view name);
// The last name of a path ("" for a drive's root), and the path without it.
std::string_view leafOf(std::string_view path);
std::string_view parentOf(std::string_view path);
// A drive's root: "A:", "A:\".
bool isDriveRoot(std::string_view path);

// The entries of `directory` (its whole subtree when `recursive`), sorted by name within a
// directory, a directory's entries right after it; restricted to names matching `pattern`
// when one is given. Throws a Failure when the camera refuses.
std::vector<Entry> listDirectory(dkLLCommObject& camera, std::string_view directory,
                                 bool recursive, const std::string* pattern = nullptr);

// The entry `path` names, or none when its directory does not hold it. A drive's root is a
// directory.
std::optional<Entry> statPath(dkLLCommObject& camera, std::string_view path);

// The first drive's name ("A:"), for commands given no path.
std::string firstDrive(dkLLCommObject& camera);

}  // namespace dklink::cli
