/*
 * Maps camera paths onto per-drive volumes and carries out the file operations the host asks for.
 * A path goes through locate, which picks the longest drive name it starts with and rewrites the
 * rest with '/'. Then resolve fetches or makes that drive's volume, and each operation checks
 * kinds, attributes and room before calling the volume. Drive 0 is built in the constructor:
 * either a host folder, seeded with the default pictures when fresh, or a memory card with lazily
 * encoded pictures or none. Open files map a handle to a shared byte source and a position.
 * Per-camera storage choices live in a mutex-guarded map that is consulted before the environment.
 */
#include "sim/storage.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "sim/picture.h"

namespace dk::sim {
namespace {

// A walk of a recursive listing goes no deeper.
constexpr int kDeepestListing = 32;
// A JPEG's header segments are looked for in its first bytes only.
constexpr std::uint64_t kLongestJpegHeader = 1u << 20;

// The default pictures: a small one, a middle one, and one of several megabytes.
constexpr PictureRecipe kPictureRecipes[kDefaultPictures] = {
    {640, 480, 1, 0, 90},
    {1600, 1200, 2, 6, 90},
    {2592, 1944, 3, 40, 95},
};
// 2004-01-01 10:00:00, the first picture's time; the others follow a minute apart.
constexpr std::uint32_t kPictureTime = 1072951200;

// The picture folder as a volume path.
std::string pictureFolder() {
    std::string folder = kPictureFolder;
    // Volume paths use '/', so "DCIM\100TOVIK" becomes "DCIM/100TOVIK".
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
}

// Default picture i (from 0): its path on the volume, and its time.
std::string picturePath(std::size_t i) {
    // Names count from 1: i = 0 gives "DCIM/100TOVIK/IMG_0001.JPG".
    return pictureFolder() + "/IMG_000" + std::to_string(i + 1) + ".JPG";
}
std::uint32_t pictureTime(std::size_t i) {
    // Picture 2 is stamped 120 seconds after the first.
    return kPictureTime + 60 * static_cast<std::uint32_t>(i);
}

// A new folder gets the default pictures as files. Failures leave what was written: the
// folder is the camera's card from now on, seeded or not.
void seedFolder(Volume& folder) {
    const std::string directory = pictureFolder();
    // Makes each ancestor before the folder itself: for "DCIM/100TOVIK" the loop makes "DCIM", and
    // the call after the loop makes the full path.
    for (std::size_t slash = directory.find('/'); slash != std::string::npos;
         slash = directory.find('/', slash + 1)) {
        folder.makeDirectory(directory.substr(0, slash), kPictureTime);
    }
    folder.makeDirectory(directory, kPictureTime);
    for (std::size_t i = 0; i < kDefaultPictures; ++i) {
        const std::shared_ptr<const Bytes> bytes = sharedPicture(kPictureRecipes[i]);
        // Each picture is written whole at offset 0, created and truncated, with its own time.
        folder.writeAt(picturePath(i), 0, *bytes, true, true, pictureTime(i));
    }
    // Writing into the directories changed their times.
    for (std::string path = directory; !path.empty();
         path.resize(std::min(path.size(), path.rfind('/')))) {
        // Works from the deepest directory up: "DCIM/100TOVIK" is set, then cut at its last '/' to
        // "DCIM". That is set too and, having no '/', ends the loop.
        folder.setTime(path, kPictureTime);
        if (path.find('/') == std::string::npos) break;
    }
}

// A default picture: encoded (once per process) when its size or bytes are first needed, so
// that making a camera costs nothing.
class PictureSource final : public ByteSource {
public:
    // Holds only the recipe; nothing is encoded until size or read is called.
    explicit PictureSource(const PictureRecipe& recipe) : recipe_(recipe) {}
    std::uint64_t size() const override { return bytes().size(); }
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        const Bytes& all = bytes();
        // The bounds test cannot overflow: with 100 bytes, offset 90 and a 20-byte span, 20 > 100
        // - 90 refuses the read. An offset past the end is refused before the subtraction.
        if (offset > all.size() || out.size() > all.size() - offset) return false;
        std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    }

private:
    const Bytes& bytes() const {
        // Fills the mutable cache on first use; later calls reuse the same shared bytes.
        if (!bytes_) bytes_ = sharedPicture(recipe_);
        return *bytes_;
    }
    PictureRecipe recipe_;
    mutable std::shared_ptr<const Bytes> bytes_;
};

struct Choices {
    std::mutex mutex;
    // The transparent comparator lets storageFor look up a string_view without building a string.
    std::map<std::string, StorageOptions, std::less<>> byCamera;
};

Choices& choices() {
    static Choices* const all = new Choices;  // never destroyed, like the cameras
    return *all;
}

}  // namespace

// Iterative '*' and '?' matching, backtracking to the last '*'.
bool nameMatches(std::string_view pattern, std::string_view name) {
    // p and n index pattern and name; star is the last '*' seen, and mark is the name position it
    // was last tried from.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // On a mismatch after a '*', that '*' swallows one more byte and matching retries just
            // after it. For "a*c" against "abc", 'a' matches and '*' is recorded with mark 1. Then
            // 'c' fails on 'b', so n moves to 2 and 'c' matches.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars match nothing, so "IMG*" accepts "IMG"; any other leftover pattern fails.
    return p == pattern.size();
}

// Trailing '/' are dropped first, so "DCIM/X/" gives parent "DCIM" and leaf "X"; a path with no
// '/' has an empty parent. An empty leaf (the root ""), "." or ".." is refused.
std::uint32_t splitLeaf(std::string_view path, std::string_view& parent, std::string_view& leaf) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return kErrorPathRefused;
    return 0;
}

void chooseStorage(std::string_view cameraName, StorageOptions options) {
    Choices& all = choices();
    std::lock_guard guard(all.mutex);
    // The lock guards the map only; a new choice replaces any earlier one for that name.
    all.byCamera.insert_or_assign(std::string(cameraName), std::move(options));
}

StorageOptions storageFor(std::string_view cameraName) {
    {
        Choices& all = choices();
        std::lock_guard guard(all.mutex);
        const auto found = all.byCamera.find(cameraName);
        // A stored choice is copied out under the lock and wins over the environment, which is
        // read after the lock is released.
        if (found != all.byCamera.end()) return found->second;
    }
    StorageOptions options;
    const char* const folder = std::getenv(folderVariable(cameraName).c_str());
    // An empty value counts as unset and falls through to the card variable.
    if (folder != nullptr && *folder != '\0') {
        options.kind = StorageOptions::Kind::Folder;
        options.folder = folder;
        return options;
    }
    const char* const card = std::getenv(cardVariable(cameraName).c_str());
    // Only the exact value "empty" changes the kind; any other value keeps the default Pictures
    // card.
    if (card != nullptr && std::string_view(card) == "empty") {
        options.kind = StorageOptions::Kind::Empty;
    }
    return options;
}

std::string folderVariable(std::string_view cameraName) {
    return cameraVariable("DKLINK_SIM_FOLDER_", cameraName);
}

std::string cardVariable(std::string_view cameraName) {
    return cameraVariable("DKLINK_SIM_CARD_", cameraName);
}

std::string cameraVariable(std::string_view prefix, std::string_view cameraName) {
    std::string name(prefix);
    for (const char c : cameraName) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        // Clearing bit 0x20 turns an ASCII lower-case letter into its capital and leaves capitals
        // alone, so "cam-1" becomes "CAM_1".
        name.push_back(letter ? static_cast<char>(c & ~0x20) : digit ? c : '_');
    }
    return name;
}

// drives_ is a reference to the caller's vector, which must outlive this Storage.
Storage::Storage(const std::vector<std::string>& drives, const StorageOptions& options)
    : drives_(drives), capacity_(options.capacity) {
    if (options.kind == StorageOptions::Kind::Folder) {
        volumes_.push_back(makeFolderVolume(options.folder));
        // Only a folder reported fresh is seeded; a used folder keeps what it has.
        if (volumes_.front()->fresh()) seedFolder(*volumes_.front());
        return;
    }
    std::unique_ptr<MemoryVolume> card = makeMemoryVolume(capacity_);
    if (options.kind == StorageOptions::Kind::Pictures) {
        card->addDirectories(pictureFolder(), kPictureTime);
        for (std::size_t i = 0; i < kDefaultPictures; ++i) {
            // Each file is a PictureSource, so making the card encodes nothing; an Empty card
            // skips this and stays without entries.
            card->addFile(picturePath(i), std::make_shared<PictureSource>(kPictureRecipes[i]),
                          kAttributeArchive, pictureTime(i));
        }
    }
    volumes_.push_back(std::move(card));
}

Volume& Storage::volume(std::size_t drive) {
    while (volumes_.size() <= drive) volumes_.push_back(makeMemoryVolume(capacity_));
    return *volumes_[drive];
}

MemoryVolume* Storage::memory(std::size_t drive) {
    // Goes through volume(), so it may make the drive; the cast gives null when the volume is a
    // host folder.
    return dynamic_cast<MemoryVolume*>(&volume(drive));
}

void Storage::setCapacity(std::uint64_t capacity) {
    capacity_ = capacity;
    for (auto& volume : volumes_) {
        // Folder volumes are skipped; capacity_ also sizes memory cards that volume() makes later.
        if (auto* const card = dynamic_cast<MemoryVolume*>(volume.get())) {
            card->setCapacity(capacity);
        }
    }
}

std::uint32_t Storage::locate(std::string_view path, std::size_t& drive,
                              std::string& onDrive) const {
    // drives_.size() marks that no drive has matched yet.
    std::size_t best = drives_.size();
    for (std::size_t i = 0; i < drives_.size(); ++i) {
        const std::string& name = drives_[i];
        if (name.empty() || !path.starts_with(name)) continue;
        // A drive name must end at a separator or at the path's end, so drive "A:" does not claim
        // "A:B\X".
        if (path.size() > name.size() && path[name.size()] != '\\' && path[name.size()] != '/') {
            continue;
        }
        // The longest matching name wins when one drive name begins with another.
        if (best == drives_.size() || name.size() > drives_[best].size()) best = i;
    }
    if (best == drives_.size()) return kErrorNoSuchDirectory;
    std::string_view rest = path.substr(drives_[best].size());
    // Drops the one separator after the drive name: "A:\DCIM\X.JPG" becomes "DCIM/X.JPG", and both
    // "A:" and "A:\" become "", the root.
    if (!rest.empty()) rest.remove_prefix(1);  // the root's separator
    onDrive.assign(rest);
    std::replace(onDrive.begin(), onDrive.end(), '\\', '/');
    drive = best;
    return 0;
}

std::uint32_t Storage::resolve(std::string_view path, Volume*& out, std::string& onDrive) {
    std::size_t drive = 0;
    if (const std::uint32_t error = locate(path, drive, onDrive)) return error;
    out = &volume(drive);
    return 0;
}

std::uint32_t Storage::stat(std::string_view path, EntryInfo& out) {
    Volume* volume = nullptr;
    std::string onDrive;
    if (const std::uint32_t error = resolve(path, volume, onDrive)) return error;
    return volume->stat(onDrive, out);
}

std::uint32_t Storage::list(std::string_view path, bool recursive, std::vector<EntryInfo>& out) {
    Volume* volume = nullptr;
    std::string onDrive;
    if (const std::uint32_t error = resolve(path, volume, onDrive)) return error;
    std::vector<EntryInfo> entries;
    if (const std::uint32_t error = volume->list(onDrive, entries)) return error;
    // out is cleared only once the volume listing succeeded, so on error it keeps what it had.
    out.clear();
    std::sort(entries.begin(), entries.end(),
              [](const EntryInfo& a, const EntryInfo& b) { return a.name < b.name; });
    for (EntryInfo& entry : entries) {
        const bool descend = recursive && entry.directory;
        // The name is copied before the entry is moved into out.
        const std::string name = entry.name;
        out.push_back(std::move(entry));
        // Top-level names stay bare; walk builds the volume path with '/' and the reported names
        // with '\'.
        if (descend) walk(*volume, onDrive.empty() ? name : onDrive + "/" + name, name, 1, out);
    }
    return 0;
}

void Storage::walk(Volume& volume, const std::string& dir, const std::string& prefix, int depth,
                   std::vector<EntryInfo>& out) {
    // The top listing's subdirectories are walked at depth 1, so names are reported at most 32
    // levels deep. Anything deeper is left out without an error.
    if (depth >= kDeepestListing) return;
    std::vector<EntryInfo> entries;
    // A subdirectory that cannot be listed adds nothing and does not fail the listing.
    if (volume.list(dir, entries) != 0) return;
    std::sort(entries.begin(), entries.end(),
              [](const EntryInfo& a, const EntryInfo& b) { return a.name < b.name; });
    for (EntryInfo& entry : entries) {
        const std::string name = entry.name;
        const bool descend = entry.directory;
        // With prefix "100TOVIK", a file is reported as "100TOVIK\IMG_0001.JPG".
        entry.name = prefix + "\\" + name;
        out.push_back(std::move(entry));
        if (descend) walk(volume, dir + "/" + name, prefix + "\\" + name, depth + 1, out);
    }
}

std::uint32_t Storage::createDirectory(std::string_view path, std::uint32_t time) {
    Volume* volume = nullptr;
    std::string onDrive;
    if (const std::uint32_t error = resolve(path, volume, onDrive)) return error;
    return volume->makeDirectory(onDrive, time);
}

std::uint32_t Storage::removeDirectory(std::string_view path) {
    Volume* volume = nullptr;
    std::string onDrive;
    if (const std::uint32_t error = resolve(path, volume, onDrive)) return error;
    std::string_view parent;
    std::string_view leaf;
    // The root has no leaf, so it cannot be removed.
    if (const std::uint32_t error = splitLeaf(onDrive, parent, leaf)) return error;  // the root
    EntryInfo info;
    // Existence, kind, read-only and emptiness are checked in that order, each with its own error,
    // before the volume is asked.
    if (const std::uint32_t error = volume->stat(onDrive, info)) return error;
    if (!info.directory) return kErrorWrongKind;
    if ((info.attributes & kAttributeReadOnly) != 0) return kErrorReadOnly;
    std::vector<EntryInfo> entries;
    if (const std::uint32_t error = volume->list(onDrive, entries)) return error;
    if (!entries.empty()) return kErrorNotEmpty;
    return volume->removeDirectory(onDrive);
}

std::uint32_t Storage::statAll(std::span<const std::string_view> paths,
                               std::vector<std::pair<Volume*, std::string>>& out,
                               bool filesOnly) {
    // Every path is resolved and checked before the caller changes anything, and the first bad
    // path ends the call with its error. out is appended to, not cleared.
    for (const std::string_view path : paths) {
        Volume* volume = nullptr;
        std::string onDrive;
        if (const std::uint32_t error = resolve(path, volume, onDrive)) return error;
        EntryInfo info;
        if (const std::uint32_t error = volume->stat(onDrive, info)) return error;
        // Only deletion passes filesOnly, which refuses directories and read-only files;
        // attributes and times may be set on both.
        if (filesOnly && info.directory) return kErrorWrongKind;
        if (filesOnly && (info.attributes & kAttributeReadOnly) != 0) return kErrorReadOnly;
        out.emplace_back(volume, std::move(onDrive));
    }
    return 0;
}

std::uint32_t Storage::deleteFiles(std::span<const std::string_view> paths) {
    std::vector<std::pair<Volume*, std::string>> files;
    // Nothing is removed unless every path names a file that may be deleted.
    if (const std::uint32_t error = statAll(paths, files, true)) return error;
    for (const auto& [volume, onDrive] : files) {
        // Open handles keep reading what they opened: their sources hold the content.
        if (const std::uint32_t error = volume->removeFile(onDrive)) return error;
    }
    return 0;
}

std::uint32_t Storage::setAttributes(std::span<const std::string_view> paths,
                                     std::uint32_t attributes) {
    // Bits outside the settable ones are refused, except the directory bit, which is accepted too.
    if ((attributes & ~(kSettableAttributes | kAttributeDirectory)) != 0) return kErrorBadValue;
    std::vector<std::pair<Volume*, std::string>> entries;
    if (const std::uint32_t error = statAll(paths, entries, false)) return error;
    for (const auto& [volume, onDrive] : entries) {
        if (const std::uint32_t error = volume->setAttributes(onDrive, attributes)) return error;
    }
    return 0;
}

std::uint32_t Storage::setTimes(std::span<const std::string_view> paths, std::uint32_t time) {
    std::vector<std::pair<Volume*, std::string>> entries;
    if (const std::uint32_t error = statAll(paths, entries, false)) return error;
    for (const auto& [volume, onDrive] : entries) {
        // Every path gets the same time; an error from the volume stops at that path.
        if (const std::uint32_t error = volume->setTime(onDrive, time)) return error;
    }
    return 0;
}

std::uint32_t Storage::readFile(std::string_view path, Stream& out) {
    Volume* volume = nullptr;
    std::string onDrive;
    if (const std::uint32_t error = resolve(path, volume, onDrive)) return error;
    std::shared_ptr<const ByteSource> source;
    if (const std::uint32_t error = volume->open(onDrive, source)) return error;
    // The stream shares the source and covers the whole file, read from the source later.
    const std::uint64_t size = source->size();
    // Files larger than UINT32_MAX bytes cannot be read whole.
    if (size > UINT32_MAX) return kErrorTooLarge;
    out = {std::move(source), 0, size};
    return 0;
}

// Walks the segments from SOI to SOS: each marker (fill bytes 0xFF skipped) and, but for the
// markers that stand alone, a big-endian length that counts itself.
std::uint32_t Storage::readJpegHeader(std::string_view path, Stream& out) {
    Stream file;
    if (const std::uint32_t error = readFile(path, file)) return error;
    const ByteSource& source = *file.source;
    // Segments are searched only within the first MiB or the file, whichever is shorter.
    const std::uint64_t limit = std::min(file.length, kLongestJpegHeader);
    std::uint8_t bytes[4];
    if (limit < 2 || !source.read(0, std::span(bytes, 2)) || bytes[0] != 0xFF ||
        bytes[1] != 0xD8) {
        return kErrorNotJpeg;
    }
    std::uint64_t at = 2;
    while (at + 2 <= limit) {
        if (!source.read(at, std::span(bytes, 2)) || bytes[0] != 0xFF) return kErrorNotJpeg;
        const std::uint8_t marker = bytes[1];
        // An 0xFF after 0xFF is fill: move one byte and read the marker again.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        // An end-of-image marker before start of scan, or no room for the length, means no header.
        if (marker == 0xD9 || at + 4 > limit || !source.read(at + 2, std::span(bytes + 2, 2))) {
            return kErrorNotJpeg;
        }
        const std::uint64_t length = static_cast<std::uint64_t>(bytes[2]) << 8 | bytes[3];
        if (length < 2) return kErrorNotJpeg;
        // The marker's two bytes come on top of the length: a segment at 600 with length 12 is
        // followed by one at 614.
        at += 2 + length;
        if (marker == 0xDA) {
            // The start-of-scan segment may end beyond the search limit but not beyond the file;
            // the stream covers bytes 0 up to its end.
            if (at > file.length) return kErrorNotJpeg;
            out = {file.source, 0, at};
            return 0;
        }
    }
    return kErrorNotJpeg;
}

std::uint32_t Storage::write(std::string_view path, WriteMode mode, std::uint32_t offset,
                             std::span<const std::uint8_t> data, std::uint32_t time,
                             std::uint64_t& size) {
    Volume* volume = nullptr;
    std::string onDrive;
    if (const std::uint32_t error = resolve(path, volume, onDrive)) return error;
    EntryInfo info;
    const std::uint32_t missing = volume->stat(onDrive, info);
    // Only a missing file is acceptable here; any other stat error is returned.
    if (missing != 0 && missing != kErrorNoSuchFile) return missing;
    const bool exists = missing == 0;
    if (exists && info.directory) return kErrorWrongKind;
    if (exists && (info.attributes & kAttributeReadOnly) != 0) return kErrorReadOnly;

    const std::uint64_t oldSize = exists ? info.size : 0;
    std::uint64_t at = offset;
    bool create = false;
    bool truncate = false;
    switch (mode) {
        case WriteMode::Create:
            if (exists) return kErrorExists;
            if (offset != 0) return kErrorBadValue;
            create = true;
            break;
        case WriteMode::Replace:
            // At offset 0, Replace makes the file or cuts an existing one to nothing; any other
            // offset is handled as Update.
            if (offset == 0) {
                create = true;
                truncate = exists;
                break;
            }
            [[fallthrough]];
        case WriteMode::Update:
            if (!exists) return kErrorNoSuchFile;
            // An offset equal to the size is allowed and writes at the end.
            if (offset > oldSize) return kErrorBadValue;
            break;
        case WriteMode::Append:
            if (offset != 0) return kErrorBadValue;
            // Append writes after the current end; the offset field must be 0.
            at = oldSize;
            create = !exists;
            break;
        // The mode comes from the request unchecked, so unknown values end here.
        default: return kErrorBadValue;
    }
    const std::uint64_t kept = truncate ? 0 : oldSize;
    const std::uint64_t newSize = std::max(kept, at + data.size());
    // Room is needed only for growth. A 100-byte file updated at 90 with 20 bytes grows to 110 and
    // needs 10; replaced at 0 with 30 bytes, it needs none.
    const std::uint64_t growth = newSize > oldSize ? newSize - oldSize : 0;
    if (growth > volume->space().free) return kErrorDiskFull;
    if (const std::uint32_t error = volume->writeAt(onDrive, at, data, create, truncate, time)) {
        return error;
    }
    // size is set only on success.
    size = newSize;
    return 0;
}

std::uint32_t Storage::space(std::string_view root, Space& out) {
    Volume* volume = nullptr;
    std::string onDrive;
    if (const std::uint32_t error = resolve(root, volume, onDrive)) return error;
    // Only a drive's root is accepted; "A:\DCIM" is refused.
    if (!onDrive.empty()) return kErrorBadValue;
    out = volume->space();
    return 0;
}

std::uint32_t Storage::openFile(std::string_view path, std::uint32_t& handle) {
    // The limit is checked before the path, so a full table reports too-many-open even for a bad
    // path.
    if (open_.size() >= kMaxOpenFiles) return kErrorTooManyOpen;
    Volume* volume = nullptr;
    std::string onDrive;
    if (const std::uint32_t error = resolve(path, volume, onDrive)) return error;
    std::shared_ptr<const ByteSource> source;
    if (const std::uint32_t error = volume->open(onDrive, source)) return error;
    while (nextHandle_ == 0 || open_.contains(nextHandle_)) ++nextHandle_;
    handle = nextHandle_++;
    open_.emplace(handle, OpenFile{std::move(source), 0});
    return 0;
}

std::uint32_t Storage::read(std::uint32_t handle, std::uint32_t size, Stream& out) {
    const auto found = open_.find(handle);
    if (found == open_.end()) return kErrorBadHandle;
    OpenFile& file = found->second;
    const std::uint64_t total = file.source->size();
    // A position past the source's end gives zero bytes rather than an underflow.
    const std::uint64_t left = total > file.position ? total - file.position : 0;
    const std::uint64_t n = std::min<std::uint64_t>(size, left);
    // The stream covers at most size bytes from the position; at the end of the file it is empty,
    // not an error.
    out = {file.source, file.position, n};
    file.position += n;
    return 0;
}

std::uint32_t Storage::seek(std::uint32_t handle, std::uint32_t offset, std::uint32_t origin) {
    const auto found = open_.find(handle);
    if (found == open_.end()) return kErrorBadHandle;
    OpenFile& file = found->second;
    // For Current and End the offset is read as signed: 0xFFFFFFF6 means -10, so End lands 10
    // bytes before the end. Begin uses it unsigned.
    const auto delta = static_cast<std::int64_t>(static_cast<std::int32_t>(offset));
    std::int64_t target = 0;
    switch (static_cast<SeekOrigin>(origin)) {
        case SeekOrigin::Begin: target = offset; break;
        case SeekOrigin::Current: target = static_cast<std::int64_t>(file.position) + delta; break;
        case SeekOrigin::End:
            target = static_cast<std::int64_t>(file.source->size()) + delta;
            break;
        default: return kErrorBadValue;
    }
    // The target must lie between 0 and the size; seeking to the size itself is allowed.
    if (target < 0 || static_cast<std::uint64_t>(target) > file.source->size()) {
        return kErrorBadValue;
    }
    file.position = static_cast<std::uint64_t>(target);
    return 0;
}

std::uint32_t Storage::close(std::uint32_t handle) {
    // erase returns how many entries it removed, so an unknown handle gives the bad-handle error.
    return open_.erase(handle) == 1 ? 0 : kErrorBadHandle;
}

// Drops every handle; nextHandle_ keeps counting, so freed numbers are not handed out again until
// it wraps.
void Storage::closeAll() { open_.clear(); }

}  // namespace dk::sim
