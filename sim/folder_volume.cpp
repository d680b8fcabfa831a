// A drive backed by a folder of the host. A later daemon serves this folder over the network, so
// no camera path may reach outside it: paths are resolved by the kernel beneath the folder
// (openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS), or, where openat2 is missing, one
// name at a time with O_NOFOLLOW opens, which refuse every symbolic link. New entries are made
// with *at calls on a parent resolved so, under a last name that holds no '/' and follows no
// link. The folder's settings file is told by its identity (device and inode), not its name, so
// no spelling of a path reaches it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>

#include "sim/volume.h"

namespace dk::sim {
namespace {

// Set once openat2 reports ENOSYS, or set by useComponentWalk. From then on, every open in every
// Folder takes the name-by-name walk.
std::atomic<bool> componentWalk{false};

// The settings file is small; a larger one is not the camera's.
constexpr off_t kLargestSettingsFile = 4096;

// Owns one descriptor and closes it on destruction or reassignment. It may also hold openBeneath's
// -errno: valid() treats that as no descriptor, and release() reads it back without closing
// anything.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this self-move guard, reset would close the very descriptor about to be taken
        // back.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// An open file's content, read with pread. A file that shrank after it was opened reads as
// zeros past its end, so that a data phase still sends what it announced.
class FileSource final : public ByteSource {
public:
    FileSource(Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    // Loops until `out` is full, because pread may return fewer bytes than asked. EINTR retries;
    // any other error fails the whole read.
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            // Reaching end of file before the announced size: if 100 bytes were announced and the
            // file is now 60, a read of 40 at offset 60 gets 40 zeros and still succeeds.
            if (n == 0) {
                std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), 0);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    Fd fd_;
    std::uint64_t size_;
};

// Tells a symbolic link apart from a plain non-directory after an O_NOFOLLOW directory open fails
// with ENOTDIR.
bool isLink(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The fallback: each directory on the way opened with O_NOFOLLOW from the one before, ".."
// going back to the one before it and never above the root.
int walkBeneath(int root, std::string_view path, int flags, mode_t mode) {
    // An absolute path is refused with EXDEV, the same code openBeneath documents for a path that
    // would leave the root.
    if (!path.empty() && path.front() == '/') return -EXDEV;
    std::vector<std::string> names;
    std::size_t at = 0;
    // Splits on '/' and drops empty and "." names, so "a//./b/" yields a, b. The <= lets the name
    // after the last slash be read too.
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        std::string name(path.substr(at, end - at));
        at = end + 1;
        if (!name.empty() && name != ".") names.push_back(std::move(name));
    }
    // The last name is opened with the caller's flags. A path made only of '/' and "." names the
    // root itself as ".".
    std::string last = names.empty() ? "." : names.back();
    if (!names.empty()) names.pop_back();
    std::vector<Fd> opened;
    // `opened` is a stack of the directories entered. The root is never on it, so a pop from an
    // empty stack means the path tried to go above the root.
    auto current = [&] { return opened.empty() ? root : opened.back().get(); };
    auto climb = [&] {
        if (opened.empty()) return false;
        opened.pop_back();
        return true;
    };
    for (const std::string& name : names) {
        if (name == "..") {
            // A ".." above the root gives EXDEV: for "a/../../b", "a" is entered, the first ".."
            // leaves it, and the second finds nothing left to leave.
            if (!climb()) return -EXDEV;
            continue;
        }
        Fd next(::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            const int error = errno;
            // An O_NOFOLLOW directory open of a link fails with ENOTDIR. Such a link is reported
            // as ELOOP, which errorOf turns into a refused path; a real non-directory keeps
            // ENOTDIR.
            return -(error == ENOTDIR && isLink(current(), name) ? ELOOP : error);
        }
        opened.push_back(std::move(next));
    }
    // A trailing ".." opens the directory above as ".".
    if (last == "..") {
        if (!climb()) return -EXDEV;
        last = ".";
    }
    Fd fd(::openat(current(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return -errno;
    struct stat st {};
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so a link as the last name
    // is caught here.
    if ((flags & O_PATH) != 0 && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
    return fd.release();
}

// Opens `path` beneath `root`: the descriptor, or -errno (EXDEV or ELOOP for a path that would
// leave the root).
int openBeneath(int root, std::string_view path, int flags, mode_t mode = 0) {
    const std::string text = path.empty() ? std::string(".") : std::string(path);
    if (!componentWalk.load()) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        // openat2 rejects a nonzero mode without O_CREAT, so the mode is passed only when
        // creating.
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, root, text.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // Only ENOSYS (a kernel without openat2) switches to the walk, and it does so for the rest
        // of the process. Any other error is returned as it is, such as EXDEV for a path leaving
        // the root.
        if (errno != ENOSYS) return -errno;
        componentWalk.store(true);
    }
    return walkBeneath(root, text, flags, mode);
}

// Maps errno to a camera error code; any errno not listed becomes kErrorIo. ENOTDIR means a
// directory on the way is really a file.
std::uint32_t errorOf(int error) {
    switch (error) {
        case ENOENT: return kErrorNoSuchFile;
        case ENOTDIR: return kErrorNoSuchDirectory;
        case EXDEV:
        case ELOOP: return kErrorPathRefused;
        case EEXIST: return kErrorExists;
        case ENOTEMPTY: return kErrorNotEmpty;
        case EISDIR: return kErrorWrongKind;
        case EACCES:
        case EPERM:
        case EROFS: return kErrorReadOnly;
        case ENOSPC:
        case EDQUOT: return kErrorDiskFull;
        case ENAMETOOLONG: return kErrorBadValue;
        default: return kErrorIo;
    }
}

// Camera times are local seconds. The offset counts seconds west of UTC, so with an offset of
// -3600 a UTC stamp of 0 becomes 3600. The result wraps to 32 bits.
std::uint32_t cameraTime(std::int64_t utc) {
    return static_cast<std::uint32_t>(utc - hostZoneOffset());
}

// The inverse of cameraTime; the nanoseconds are always zero.
timespec hostTime(std::uint32_t time) {
    return {static_cast<time_t>(static_cast<std::int64_t>(time) + hostZoneOffset()), 0};
}

class Folder final : public Volume {
public:
    explicit Folder(const std::filesystem::path& folder)
        : root_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        // With no root, every operation answers kErrorIo, space() is empty and no settings are
        // kept.
        if (!root_.valid()) return;
        // Made now, if missing, so that its identity is known before any camera path could
        // make a file of that name. Only one camera made on a new folder makes it.
        constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        // O_CREAT with O_EXCL creates the file only if no entry of that name exists, so of several
        // cameras on one folder only one sees `made`.
        Fd settings(::openat(root_.get(), kSettingsFileName, kFlags | O_CREAT | O_EXCL, 0600));
        const bool made = settings.valid();
        if (!made) settings = Fd(::openat(root_.get(), kSettingsFileName, kFlags));
        // Fresh only when this camera made the file and the file is the folder's sole entry, that
        // is, the folder was empty.
        fresh_ = made && holdsOnly(1);
        struct stat st {};
        if (settings.valid() && ::fstat(settings.get(), &st) == 0) {
            settingsId_ = {st.st_dev, st.st_ino};
            // If the name holds something else, such as a directory, its identity is still kept so
            // no camera path can reach it, but no settings are read or saved.
            keepsSettings_ = S_ISREG(st.st_mode);
        }
    }

    std::uint32_t stat(std::string_view path, EntryInfo& out) override {
        if (!root_.valid()) return kErrorIo;
        struct stat st {};
        Fd fd;
        if (const std::uint32_t error = openEntry(path, O_PATH, fd, st)) {
            // ENOENT is refined to tell a missing last name from a missing directory on the way.
            return error == kErrorNoSuchFile ? missing(path) : error;
        }
        out = infoOf(leafOf(path), st);
        return 0;
    }

    std::uint32_t list(std::string_view path, std::vector<EntryInfo>& out) override {
        if (!root_.valid()) return kErrorIo;
        struct stat st {};
        Fd fd;
        if (const std::uint32_t error = openEntry(path, O_RDONLY | O_NONBLOCK, fd, st)) {
            return error == kErrorNoSuchFile ? missing(path) : error;
        }
        if (!S_ISDIR(st.st_mode)) return kErrorWrongKind;
        // fdopendir takes the descriptor over only on success, so release follows only then; on
        // failure `fd` still closes it.
        DIR* const dir = ::fdopendir(fd.get());
        if (dir == nullptr) return kErrorIo;
        fd.release();
        out.clear();
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat child {};
            // AT_SYMLINK_NOFOLLOW stats a link itself, so links are filtered out below rather than
            // followed. Entries that vanish during the listing are skipped.
            if (::fstatat(::dirfd(dir), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Links and special files are not listed; neither is the settings file.
            if (!S_ISREG(child.st_mode) && !S_ISDIR(child.st_mode)) continue;
            if (isSettings(child)) continue;
            out.push_back(infoOf(name, child));
        }
        ::closedir(dir);
        return 0;
    }

    std::uint32_t makeDirectory(std::string_view path, std::uint32_t time) override {
        Fd parent;
        std::string leaf;
        if (const std::uint32_t error = openParent(path, parent, leaf)) return error;
        if (::mkdirat(parent.get(), leaf.c_str(), 0755) != 0) return errorOf(errno);
        // Only the modification time is set; UTIME_OMIT keeps the access time. A failure to set it
        // does not fail the call.
        const timespec times[2] = {{0, UTIME_OMIT}, hostTime(time)};
        ::utimensat(parent.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return 0;
    }

    std::uint32_t removeDirectory(std::string_view path) override { return remove(path, true); }
    std::uint32_t removeFile(std::string_view path) override { return remove(path, false); }

    std::uint32_t open(std::string_view path, std::shared_ptr<const ByteSource>& out) override {
        if (!root_.valid()) return kErrorIo;
        struct stat st {};
        Fd fd;
        if (const std::uint32_t error = openEntry(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd, st)) {
            return error == kErrorNoSuchFile ? missing(path) : error;
        }
        if (!S_ISREG(st.st_mode)) return kErrorWrongKind;
        // The size is fixed at open, and the source reads exactly that many bytes even if the file
        // changes afterwards.
        out = std::make_shared<FileSource>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
        return 0;
    }

    std::uint32_t writeAt(std::string_view path, std::uint64_t offset,
                          std::span<const std::uint8_t> data, bool create, bool truncate,
                          std::uint32_t time) override {
        Fd parent;
        std::string leaf;
        if (const std::uint32_t error = openParent(path, parent, leaf)) return error;
        const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                          (create ? O_CREAT : 0);
        // O_NOFOLLOW makes a link as the leaf fail rather than be written through. O_NONBLOCK
        // keeps a FIFO from blocking the open before the kind check below.
        const Fd fd(::openat(parent.get(), leaf.c_str(), flags, 0644));
        if (!fd.valid()) return errorOf(errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return kErrorIo;
        if (!S_ISREG(st.st_mode)) return kErrorWrongKind;
        // Checked by identity after opening, so no spelling of the path, a hard link included,
        // writes to the settings file. The check comes before truncation, so that file is never
        // emptied.
        if (isSettings(st)) return kErrorPathRefused;
        if (truncate && ::ftruncate(fd.get(), 0) != 0) return errorOf(errno);
        std::size_t done = 0;
        // pwrite may write less than asked, so the loop continues from where it stopped.
        while (done < data.size()) {
            const ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done,
                                       static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errorOf(errno);
            done += static_cast<std::size_t>(n);
        }
        const timespec times[2] = {{0, UTIME_OMIT}, hostTime(time)};
        ::futimens(fd.get(), times);
        return 0;
    }

    // Only read-only is kept, as the owner's write permission; the other bits follow from the
    // entry (directory, archive for files, hidden for a name starting with '.').
    std::uint32_t setAttributes(std::string_view path, std::uint32_t attributes) override {
        struct stat st {};
        Fd fd;
        if (const std::uint32_t error = openToChange(path, fd, st)) return error;
        // Setting read-only clears all three write bits, but clearing it restores only the
        // owner's: 0664 becomes 0444, then 0644.
        const mode_t mode = (attributes & kAttributeReadOnly) != 0
                                ? st.st_mode & ~static_cast<mode_t>(0222)
                                : st.st_mode | S_IWUSR;
        // The mask keeps the permission and special bits and drops the file-type bits of st_mode.
        if (::fchmod(fd.get(), mode & 07777) != 0) return errorOf(errno);
        return 0;
    }

    std::uint32_t setTime(std::string_view path, std::uint32_t time) override {
        struct stat st {};
        Fd fd;
        if (const std::uint32_t error = openToChange(path, fd, st)) return error;
        const timespec times[2] = {{0, UTIME_OMIT}, hostTime(time)};
        if (::futimens(fd.get(), times) != 0) return errorOf(errno);
        return 0;
    }

    Space space() override {
        struct statvfs fs {};
        if (!root_.valid() || ::fstatvfs(root_.get(), &fs) != 0) return {};
        // Total space and the space available to an unprivileged user, counted in fragment-size
        // units; f_bavail leaves out blocks reserved for root.
        return {static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize,
                static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize};
    }

    std::optional<std::string> loadSettings() override {
        const Fd fd = openSettings(O_RDONLY);
        if (!fd.valid()) return std::nullopt;
        struct stat st {};
        // A file over 4096 bytes, or one that is no longer the camera's, reads as no settings.
        if (::fstat(fd.get(), &st) != 0 || st.st_size > kLargestSettingsFile) return std::nullopt;
        ::flock(fd.get(), LOCK_SH);
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
        ::flock(fd.get(), LOCK_UN);
        if (n < 0) return std::nullopt;
        // A short read shrinks the text to what was actually read.
        text.resize(static_cast<std::size_t>(n));
        return text;
    }

    void saveSettings(std::string_view text) override {
        const Fd fd = openSettings(O_WRONLY);
        if (!fd.valid()) return;
        ::flock(fd.get(), LOCK_EX);
        // The exclusive lock covers both the truncation and the write. Truncating first drops any
        // earlier text longer than the new one.
        if (::ftruncate(fd.get(), 0) == 0) {
            [[maybe_unused]] const ssize_t n = ::pwrite(fd.get(), text.data(), text.size(), 0);
        }
        ::flock(fd.get(), LOCK_UN);
    }

    bool keepsSettings() const override { return keepsSettings_; }
    bool fresh() const override { return fresh_; }

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
    };

    // Whether the folder holds at most `count` entries.
    bool holdsOnly(std::size_t count) const {
        // A separate descriptor is opened because root_ is opened with O_PATH, which cannot be
        // read as a directory.
        Fd fd(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* const dir = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
        if (dir == nullptr) return false;
        fd.release();
        std::size_t entries = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") ++entries;
        }
        ::closedir(dir);
        // Counts every entry except "." and "..", the settings file included.
        return entries <= count;
    }

    bool isSettings(const struct stat& st) const {
        // Without a stored identity (the settings file could not be opened or stat'd), nothing
        // matches.
        return settingsId_ && st.st_dev == settingsId_->device && st.st_ino == settingsId_->inode;
    }

    // The settings file, opened only if it is still the one the camera made or found.
    Fd openSettings(int flags) const {
        // keepsSettings_ is false when the name was not a regular file at construction.
        if (!keepsSettings_) return Fd();
        Fd fd(::openat(root_.get(), kSettingsFileName,
                       flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !isSettings(st)) {
            return Fd();
        }
        return fd;
    }

    // Trailing slashes are dropped first, so "a/b/" and "b" both give "b".
    static std::string leafOf(std::string_view path) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const std::size_t slash = path.rfind('/');
        return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }

    static EntryInfo infoOf(std::string name, const struct stat& st) {
        EntryInfo info;
        info.directory = S_ISDIR(st.st_mode);
        // Files always carry the archive bit. Read-only follows the owner's write bit, and hidden
        // follows a leading '.'.
        info.attributes = info.directory ? kAttributeDirectory : kAttributeArchive;
        if ((st.st_mode & S_IWUSR) == 0) info.attributes |= kAttributeReadOnly;
        if (!name.empty() && name.front() == '.') info.attributes |= kAttributeHidden;
        info.size = info.directory ? 0 : static_cast<std::uint64_t>(st.st_size);
        info.time = cameraTime(st.st_mtim.tv_sec);
        info.name = std::move(name);
        return info;
    }

    std::uint32_t openEntry(std::string_view path, int flags, Fd& fd, struct stat& st) const {
        fd = Fd(openBeneath(root_.get(), path, flags));
        // On failure `fd` holds -errno; release returns it without closing anything, and its
        // negation is the errno.
        if (!fd.valid()) return errorOf(-fd.release());
        if (::fstat(fd.get(), &st) != 0) return kErrorIo;
        // The settings file is refused by identity, whatever path reached it.
        if (isSettings(st)) return kErrorPathRefused;
        return 0;
    }

    // A file or directory whose mode or times change through the descriptor.
    std::uint32_t openToChange(std::string_view path, Fd& fd, struct stat& st) const {
        if (!root_.valid()) return kErrorIo;
        return openEntry(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd, st);
    }

    // After ENOENT: whether the last name or a directory on the way is missing.
    std::uint32_t missing(std::string_view path) const {
        std::string_view parent;
        std::string_view leaf;
        // A path that cannot be split keeps the plain missing-file error.
        if (splitLeaf(path, parent, leaf) != 0) return kErrorNoSuchFile;
        // If the parent opens, only the last name was missing; otherwise a directory on the way
        // was.
        const Fd fd(openBeneath(root_.get(), parent, O_PATH | O_DIRECTORY));
        return fd.valid() ? kErrorNoSuchFile : kErrorNoSuchDirectory;
    }

    std::uint32_t openParent(std::string_view path, Fd& parent, std::string& leaf) const {
        if (!root_.valid()) return kErrorIo;
        std::string_view parentPath;
        std::string_view leafName;
        if (const std::uint32_t error = splitLeaf(path, parentPath, leafName)) return error;
        parent = Fd(openBeneath(root_.get(), parentPath, O_PATH | O_DIRECTORY));
        if (!parent.valid()) {
            const std::uint32_t error = errorOf(-parent.release());
            // A missing parent means a missing directory, not a missing file.
            return error == kErrorNoSuchFile ? kErrorNoSuchDirectory : error;
        }
        leaf = leafName;
        return 0;
    }

    std::uint32_t remove(std::string_view path, bool directory) {
        Fd parent;
        std::string leaf;
        if (const std::uint32_t error = openParent(path, parent, leaf)) return error;
        struct stat st {};
        // A link as the leaf is examined itself. It is not a directory, so removeFile unlinks the
        // link and never its target.
        if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errorOf(errno);
        }
        if (isSettings(st)) return kErrorPathRefused;
        if (S_ISDIR(st.st_mode) != directory) return kErrorWrongKind;
        if (::unlinkat(parent.get(), leaf.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
            // rmdir may report a non-empty directory as EEXIST instead of ENOTEMPTY; both become
            // kErrorNotEmpty.
            return errno == EEXIST ? kErrorNotEmpty : errorOf(errno);
        }
        return 0;
    }

    Fd root_;
    std::optional<Identity> settingsId_;
    bool keepsSettings_ = false;
    bool fresh_ = false;
};

}  // namespace

// The volume is returned even when the folder cannot be opened; its operations then answer
// kErrorIo.
std::unique_ptr<Volume> makeFolderVolume(const std::filesystem::path& folder) {
    return std::make_unique<Folder>(folder);
}

// Lets tests force the name-by-name walk or turn it off again, for every Folder in the process.
void useComponentWalk(bool on) { componentWalk.store(on); }

std::int64_t hostZoneOffset() {
    // Read once: listing a folder converts every entry's time.
    static const std::int64_t offset = [] {
        ::tzset();
        // tzset sets timezone to the standard offset in seconds west of UTC; summer time is not
        // applied.
        return static_cast<std::int64_t>(::timezone);
    }();
    return offset;
}

}  // namespace dk::sim
