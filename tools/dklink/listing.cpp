/*
 * Builds directory-listing requests, reads the camera's answer and decodes it into Entry records,
 * and splits camera paths into drive, parent and leaf. listDirectory encodes flags, directory and
 * optional pattern, and gets the listing's length from getDir. It caps that length, gathers the
 * data phase through readPhase into one buffer and hands it to parseListing. statPath rides on it
 * by listing a path's parent restricted to the leaf's name. The path helpers accept '\' and '/'
 * alike and treat "A:" and "A:\" as the same root.
 */
#include "listing.h"

#include <algorithm>

#include "failure.h"
#include "transfer.h"
#include "wire.h"

namespace dklink::cli {
namespace {

// Bits of the request's first byte; listDirectory ORs them, so a recursive listing with a pattern
// sends 0x41.
constexpr std::uint8_t kListSubtree = 0x01;
constexpr std::uint8_t kListPattern = 0x40;
// A listing is held whole; a camera announcing more is not believed.
constexpr std::uint32_t kLargestListing = 64u << 20;
// The fixed part of each record before its name: u32 record size, u32 attributes, u64 size, u32
// time, u16 name length, 4+4+8+4+2 = 22 bytes.
constexpr std::size_t kRecordHeader = 22;
// The number of drive slots firstDrive makes room for and passes to getDriveList as its capacity.
constexpr std::uint16_t kMostDrives = 26;

// Stops at one character so a lone separator survives; "A:\DCIM\\" becomes "A:\DCIM".
std::string_view withoutTrailingSeparators(std::string_view path) {
    while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
    return path;
}

[[noreturn]] void malformed() {
    throw Failure(Exit::Communication, "the camera's directory listing is malformed");
}

// The listing data of one requested directory: a u32 count, then that many records.
std::vector<Entry> parseListing(std::span<const std::uint8_t> data) {
    // A listing too short to hold the count makes load32 give no value, and the whole listing is
    // rejected.
    const std::optional<std::uint32_t> count = wire::load32(data, 0);
    if (!count) malformed();
    std::vector<Entry> entries;
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto recordSize = wire::load32(data, at);
        const auto attributes = wire::load32(data, at + 4);
        const auto size = wire::load64(data, at + 8);
        const auto time = wire::load32(data, at + 16);
        const auto nameLength = wire::load16(data, at + 20);
        // Each record must declare exactly its header plus its name and fit in what is left. E.g.
        // a name length of 5 demands a record size of 27; any mismatch rejects the whole listing
        // rather than skipping the record.
        if (!recordSize || !attributes || !size || !time || !nameLength ||
            *recordSize != kRecordHeader + *nameLength || data.size() - at < *recordSize) {
            malformed();
        }
        const auto name = data.subspan(at + kRecordHeader, *nameLength);
        // The name's bytes are copied as they stand, with no terminator expected in the record.
        entries.push_back({std::string(name.begin(), name.end()), *attributes, *size, *time});
        // Bytes left after `count` records are ignored.
        at += *recordSize;
    }
    return entries;
}

}  // namespace

// Each letter keeps its place where its bit is set: 0x11 (read-only and directory) gives "r--d-".
std::string attributeLetters(std::uint32_t attributes) {
    std::string letters = "rhsda";
    const std::uint32_t bits[] = {kReadOnly, kHidden, kSystem, kDirectory, kArchive};
    for (std::size_t i = 0; i < letters.size(); ++i) {
        if ((attributes & bits[i]) == 0) letters[i] = '-';
    }
    return letters;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string joinCameraPath(std::string_view directory, std::string_view name) {
    std::string path(directory);
    // A separator is added only when the directory lacks one at its end; an empty directory yields
    // the bare name.
    if (!path.empty() && !isSeparator(path.back())) path.push_back('\\');
    path += name;
    return path;
}

// The path must end in ':' once trailing separators go, with no separator left: "A:\" qualifies,
// "A:\DCIM" does not.
bool isDriveRoot(std::string_view path) {
    path = withoutTrailingSeparators(path);
    return !path.empty() && path.back() == ':' &&
           std::none_of(path.begin(), path.end(), isSeparator);
}

// The returned view points into the caller's string. "A:\DCIM\X.JPG" gives "X.JPG", "A:X" gives
// "X", and a bare "X" gives itself.
std::string_view leafOf(std::string_view path) {
    if (isDriveRoot(path)) return {};
    path = withoutTrailingSeparators(path);
    const auto separator = std::find_if(path.rbegin(), path.rend(), isSeparator);
    // rend() minus a reverse iterator is the index just past the separator: in "A:\D" the '\' at
    // index 2 gives substr(3), "D".
    if (separator != path.rend()) return path.substr(static_cast<std::size_t>(path.rend() - separator));
    const std::size_t colon = path.find(':');
    return colon == std::string_view::npos ? path : path.substr(colon + 1);
}

// "A:\DCIM\X.JPG" gives "A:\DCIM", "A:\DCIM" gives "A:\", "A:X" gives "A:", and a root gives
// itself. Like leafOf, it returns a view into the caller's string.
std::string_view parentOf(std::string_view path) {
    if (isDriveRoot(path)) return path;
    path = withoutTrailingSeparators(path);
    path.remove_suffix(leafOf(path).size());
    // Keep the root's separator ("A:\"), drop any other.
    const std::string_view trimmed = withoutTrailingSeparators(path);
    return !trimmed.empty() && trimmed.back() == ':' ? path : trimmed;
}

std::vector<Entry> listDirectory(dkLLCommObject& camera, std::string_view directory,
                                 bool recursive, const std::string* pattern) {
    wire::Bytes request;
    // Request layout: flag byte, NUL-terminated directory, NUL-terminated pattern when one is
    // given, then two zero bytes.
    request.push_back(static_cast<std::uint8_t>((recursive ? kListSubtree : 0) |
                                                (pattern != nullptr ? kListPattern : 0)));
    request.insert(request.end(), directory.begin(), directory.end());
    request.push_back(0);
    if (pattern != nullptr) {
        request.insert(request.end(), pattern->begin(), pattern->end());
        request.push_back(0);
    }
    request.insert(request.end(), {0, 0});  // the entry that ends the list

    std::uint32_t length = 0;
    // getDir reports only the listing's byte length; a refusal throws here before any data phase
    // is read.
    check(camera.getDir(reinterpret_cast<const char*>(request.data()), &length),
          "listing " + std::string(directory));
    if (length > kLargestListing) {
        // The announced data phase is aborted rather than read before the failure is thrown.
        camera.abortTransfer(1);
        throw Failure(Exit::Communication, "the camera announced a listing of " +
                                               std::to_string(length) + " bytes");
    }
    wire::Bytes data;
    data.reserve(length);
    // readPhase hands the data over in pieces, appended in arrival order; parsing waits until all
    // of it is held.
    readPhase(camera, length, [&](std::span<const std::uint8_t> piece) {
        data.insert(data.end(), piece.begin(), piece.end());
    });
    return parseListing(data);
}

std::optional<Entry> statPath(dkLLCommObject& camera, std::string_view path) {
    // A root is never listed: it is reported as a directory with an empty name, size and time.
    if (isDriveRoot(path)) return Entry{"", kDirectory, 0, 0};
    const std::string leaf(leafOf(path));
    const std::string_view parent = parentOf(path);
    std::vector<Entry> entries;
    try {
        // The leaf is passed as the pattern so only matching names come back, without recursion.
        entries = listDirectory(camera, parent, false, &leaf);
    } catch (const Failure& failure) {
        // The library reports a listing the camera refused as a failed transfer: a directory
        // on the way that is missing is told apart by looking at it from above.
        if (failure.status() != Exit::Communication || parent == path) throw;
        const std::optional<Entry> above = statPath(camera, parent);
        if (!above || !above->directory()) return std::nullopt;
        throw;
    }
    for (Entry& entry : entries) {
        // Only an exact, case-sensitive match of the name counts; entries the pattern let through
        // that differ are passed over.
        if (entry.name == leaf) return std::move(entry);
    }
    return std::nullopt;
}

std::string firstDrive(dkLLCommObject& camera) {
    // Room for a u32 count followed by 26 DriveEntry slots; `count` goes in as the capacity and
    // comes back as the library's count.
    std::vector<std::uint8_t> record(sizeof(std::uint32_t) + kMostDrives * sizeof(DriveEntry));
    std::uint16_t count = kMostDrives;
    check(camera.getDriveList(reinterpret_cast<DriveList*>(record.data()), &count),
          "reading the drive list");
    const auto* list = reinterpret_cast<const DriveList*>(record.data());
    // No drives reported, or a first drive with an empty name, falls back to "A:".
    if (count == 0 || list->count == 0 || list->entries[0].name == '\0') return "A:";
    return std::string(1, list->entries[0].name) + ":";
}

}  // namespace dklink::cli
