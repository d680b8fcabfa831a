// Storage: drive strings and the per-drive query, directory listings, directories, whole-file
// reads and writes, deleting, attributes and times, the path record, and files read by handle.
#include <algorithm>
#include <string_view>
#include <vector>

#include "sim/remote_api.h"
#include "sim/wire.h"

namespace dk::sim {
namespace {

// Paths longer than this are refused.
constexpr std::size_t kLongestPath = 1024;
constexpr std::size_t kDriveStringsRoom = 32;
constexpr std::size_t kPathRecordSize = 168;

// getDir entry flags.
constexpr std::uint8_t kListRecursive = 0x01;
constexpr std::uint8_t kListPattern = 0x40;  // a name pattern follows the directory

// Listing records: u32 record size, u32 attributes, u64 size, u32 time, u16 name length, name.
constexpr std::size_t kRecordHeaderSize = 22;

// The payload's strings, read one after another.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> payload, std::size_t at = 0)
        : payload_(payload), at_(at) {}

    // A NUL-terminated string; false when there is no NUL or it is too long for a path.
    bool string(std::string_view& out) {
        const auto begin =
            payload_.begin() + static_cast<std::ptrdiff_t>(std::min(at_, payload_.size()));
        const auto nul = std::find(begin, payload_.end(), 0);
        if (nul == payload_.end()) return false;
        out = std::string_view(reinterpret_cast<const char*>(&*begin),
                               static_cast<std::size_t>(nul - begin));
        at_ += out.size() + 1;
        return out.size() <= kLongestPath;
    }
    bool byte(std::uint8_t& out) {
        if (at_ >= payload_.size()) return false;
        out = payload_[at_++];
        return true;
    }
    bool atEnd() const { return at_ == payload_.size(); }
    std::span<const std::uint8_t> rest() const {
        return payload_.subspan(std::min(at_, payload_.size()));
    }

private:
    std::span<const std::uint8_t> payload_;
    std::size_t at_;
};

// A payload that is one path with its NUL, from `at` to its end.
bool onlyPath(std::span<const std::uint8_t> payload, std::size_t at, std::string_view& path) {
    Reader reader(payload, at);
    return reader.string(path) && reader.atEnd();
}

// Strings until an empty one, which ends the payload.
bool pathList(std::span<const std::uint8_t> payload, std::size_t at,
              std::vector<std::string_view>& paths) {
    Reader reader(payload, at);
    for (;;) {
        std::string_view path;
        if (!reader.string(path)) return false;
        if (path.empty()) return reader.atEnd();
        paths.push_back(path);
    }
}

Answer resultOf(std::uint32_t error) { return error != 0 ? Answer::error(error) : Answer::ok(); }

std::uint32_t saturated(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

Bytes normalDriveStrings(const std::vector<std::string>& drives) {
    Bytes data;
    for (const std::string& drive : drives) {
        data.insert(data.end(), drive.begin(), drive.end());
        data.push_back(0);
    }
    data.push_back(0);
    return data;
}

// Each drive name with its NUL, then an empty string ("A:\0\0"), or the shape a test chose.
Answer getDriveStrings(CommandContext& camera, const Request&) {
    const CameraState& state = camera.state();
    Bytes data = normalDriveStrings(state.drives);
    switch (state.driveStrings) {
        case DriveStrings::Normal: break;
        case DriveStrings::Empty: data.clear(); break;
        case DriveStrings::LeadingNul: data.insert(data.begin(), 0); break;
        case DriveStrings::Unterminated: {
            const std::string name = state.drives.empty() || state.drives[0].empty()
                                         ? std::string("A:")
                                         : state.drives[0];
            data.clear();
            while (data.size() < kDriveStringsRoom) data.push_back(name[data.size() % name.size()]);
            break;
        }
        case DriveStrings::Oversize:
            data.resize(std::max(data.size(), kDriveStringsRoom + 1), 0);
            break;
    }
    return Answer::streamed(std::move(data));
}

// The drive's root; reply: capacity and free space, each in KiB (saturated to 32 bits).
Answer getDriveInfo(CommandContext& camera, const Request& request) {
    std::string_view root;
    if (!onlyPath(request.payload, 0, root)) return Answer::error(kErrorBadRequest);
    Space space;
    if (const std::uint32_t error = camera.storage().space(root, space))
        return Answer::error(error);
    Bytes data;
    wire::append32(data, saturated(space.capacity / 1024));
    wire::append32(data, saturated(space.free / 1024));
    return Answer::ok(std::move(data));
}

void appendRecord(Bytes& out, const EntryInfo& entry) {
    const std::size_t at = out.size();
    out.resize(at + kRecordHeaderSize);
    wire::store32(out, at, static_cast<std::uint32_t>(kRecordHeaderSize + entry.name.size()));
    wire::store32(out, at + 4, entry.attributes);
    wire::store32(out, at + 8, static_cast<std::uint32_t>(entry.size));
    wire::store32(out, at + 12, static_cast<std::uint32_t>(entry.size >> 32));
    wire::store32(out, at + 16, entry.time);
    wire::store16(out, at + 20, static_cast<std::uint16_t>(entry.name.size()));
    out.insert(out.end(), entry.name.begin(), entry.name.end());
}

// The request: entries of a flags byte, a directory, and with flag 0x40 a name pattern, ended
// by an entry with an empty directory. The data: for each entry in turn, a u32 count and that
// many records.
Answer getDir(CommandContext& camera, const Request& request) {
    Reader reader(request.payload);
    Bytes data;
    for (;;) {
        std::uint8_t flags = 0;
        std::string_view dir;
        if (!reader.byte(flags) || !reader.string(dir)) return Answer::error(kErrorBadRequest);
        if (dir.empty()) break;
        std::string_view pattern = "*";
        if ((flags & kListPattern) != 0 && !reader.string(pattern)) {
            return Answer::error(kErrorBadRequest);
        }
        if ((flags & ~(kListRecursive | kListPattern)) != 0) return Answer::error(kErrorBadValue);
        std::vector<EntryInfo> entries;
        if (const std::uint32_t error =
                camera.storage().list(dir, (flags & kListRecursive) != 0, entries)) {
            return Answer::error(error);
        }
        std::erase_if(entries, [&](const EntryInfo& entry) {
            const std::size_t slash = entry.name.rfind('\\');
            return !nameMatches(pattern, std::string_view(entry.name).substr(
                                             slash == std::string::npos ? 0 : slash + 1));
        });
        wire::append32(data, static_cast<std::uint32_t>(entries.size()));
        for (const EntryInfo& entry : entries) appendRecord(data, entry);
    }
    if (!reader.atEnd()) return Answer::error(kErrorBadRequest);
    return Answer::streamed(std::move(data));
}

Answer createDir(CommandContext& camera, const Request& request) {
    std::string_view path;
    if (!onlyPath(request.payload, 0, path)) return Answer::error(kErrorBadRequest);
    return resultOf(camera.storage().createDirectory(path, camera.state().clock.now()));
}

Answer removeDir(CommandContext& camera, const Request& request) {
    std::string_view path;
    if (!onlyPath(request.payload, 0, path)) return Answer::error(kErrorBadRequest);
    return resultOf(camera.storage().removeDirectory(path));
}

// Payload: u32 mode (0 the whole file, 1 its JPEG header), u32 block size (not read), path.
Answer getFile(CommandContext& camera, const Request& request) {
    std::string_view path;
    if (request.payload.size() < 8 || !onlyPath(request.payload, 8, path)) {
        return Answer::error(kErrorBadRequest);
    }
    const std::uint32_t mode = wire::load32(request.payload, 0);
    if (mode > 1) return Answer::error(kErrorBadValue);
    Stream stream;
    Storage& storage = camera.storage();
    const std::uint32_t error =
        mode == 0 ? storage.readFile(path, stream) : storage.readJpegHeader(path, stream);
    return error != 0 ? Answer::error(error) : Answer::streamed(std::move(stream));
}

// Payload: u32 mode, u32 offset, u32 length N, path, N bytes. Reply: N and the file's size.
Answer putFile(CommandContext& camera, const Request& request) {
    if (request.payload.size() < 12) return Answer::error(kErrorBadRequest);
    Reader reader(request.payload, 12);
    std::string_view path;
    const std::uint32_t length = wire::load32(request.payload, 8);
    if (!reader.string(path) || reader.rest().size() != length) {
        return Answer::error(kErrorBadRequest);
    }
    std::uint64_t size = 0;
    const auto mode = static_cast<WriteMode>(wire::load32(request.payload, 0));
    if (const std::uint32_t error =
            camera.storage().write(path, mode, wire::load32(request.payload, 4), reader.rest(),
                                   camera.state().clock.now(), size)) {
        return Answer::error(error);
    }
    Bytes data;
    wire::append32(data, length);
    wire::append32(data, saturated(size));
    return Answer::ok(std::move(data));
}

Answer deleteFiles(CommandContext& camera, const Request& request) {
    std::vector<std::string_view> paths;
    if (!pathList(request.payload, 0, paths)) return Answer::error(kErrorBadRequest);
    return resultOf(camera.storage().deleteFiles(paths));
}

Answer setFileAttributes(CommandContext& camera, const Request& request) {
    std::vector<std::string_view> paths;
    if (request.payload.size() < 4 || !pathList(request.payload, 4, paths)) {
        return Answer::error(kErrorBadRequest);
    }
    return resultOf(camera.storage().setAttributes(paths, wire::load32(request.payload, 0)));
}

Answer setFileTimes(CommandContext& camera, const Request& request) {
    std::vector<std::string_view> paths;
    if (request.payload.size() < 4 || !pathList(request.payload, 4, paths)) {
        return Answer::error(kErrorBadRequest);
    }
    return resultOf(camera.storage().setTimes(paths, wire::load32(request.payload, 0)));
}

// A 168-byte record and a path that must name an entry; the camera keeps both.
Answer sendPathRecord(CommandContext& camera, const Request& request) {
    std::string_view path;
    if (request.payload.size() < kPathRecordSize ||
        !onlyPath(request.payload, kPathRecordSize, path)) {
        return Answer::error(kErrorBadRequest);
    }
    EntryInfo info;
    if (const std::uint32_t error = camera.storage().stat(path, info)) return Answer::error(error);
    CameraState& state = camera.state();
    state.pathRecord.assign(request.payload.begin(),
                            request.payload.begin() + static_cast<std::ptrdiff_t>(kPathRecordSize));
    state.recordedPath = path;
    return Answer::ok();
}

Answer openFile(CommandContext& camera, const Request& request) {
    std::string_view path;
    if (!onlyPath(request.payload, 0, path)) return Answer::error(kErrorBadRequest);
    std::uint32_t handle = 0;
    if (const std::uint32_t error = camera.storage().openFile(path, handle)) {
        return Answer::error(error);
    }
    Bytes data;
    wire::append32(data, handle);
    return Answer::ok(std::move(data));
}

// Payload: u32 handle, u32 block size (not read), u32 size: at most that many bytes from the
// file's position, which moves past them.
Answer readFile(CommandContext& camera, const Request& request) {
    Stream stream;
    if (const std::uint32_t error = camera.storage().read(
            wire::load32(request.payload, 0), wire::load32(request.payload, 8), stream)) {
        return Answer::error(error);
    }
    return Answer::streamed(std::move(stream));
}

Answer seekFile(CommandContext& camera, const Request& request) {
    return resultOf(camera.storage().seek(wire::load32(request.payload, 0),
                                          wire::load32(request.payload, 4),
                                          wire::load32(request.payload, 8)));
}

Answer closeFile(CommandContext& camera, const Request& request) {
    return resultOf(camera.storage().close(wire::load32(request.payload, 0)));
}

constexpr Command kCommands[] = {
    {0x1100000A, Exchange::StreamIn, 0, 0, getDriveStrings},
    {0x11000009, Exchange::NonStream, kAnySize, 8, getDriveInfo},
    {0x1100000B, Exchange::StreamIn, kAnySize, 0, getDir},
    {0x11000005, Exchange::NonStream, kAnySize, 0, createDir},
    {0x11000006, Exchange::NonStream, kAnySize, 0, removeDir},
    {0x11000001, Exchange::StreamIn, kAnySize, 0, getFile},
    {0x11000003, Exchange::StreamOut, kAnySize, 8, putFile},
    {0x1100000D, Exchange::NonStream, kAnySize, 0, deleteFiles},
    {0x1100000E, Exchange::NonStream, kAnySize, 0, setFileAttributes},
    {0x1100000F, Exchange::NonStream, kAnySize, 0, setFileTimes},
    {0x12000011, Exchange::NonStream, kAnySize, 0, sendPathRecord},
    {0x11000012, Exchange::NonStream, kAnySize, 4, openFile},
    {0x11000015, Exchange::StreamIn, 12, 0, readFile},
    {0x11000014, Exchange::NonStream, 12, 0, seekFile},
    {0x11000013, Exchange::NonStream, 4, 0, closeFile},
};

}  // namespace

std::span<const Command> storageCommands() { return kCommands; }

}  // namespace dk::sim
