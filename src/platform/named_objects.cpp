#include "platform/named_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/sha256.h"
#include "platform/test_hooks.h"

namespace dk::platform {
namespace {

constexpr const char* kDefaultObjectRoot = "/tmp/.dklink-objects";
// Byte offsets of the lock file (see the header).
constexpr off_t kOwnershipByte = 0;
constexpr off_t kPresenceByte = 1;
constexpr off_t kCreationByte = 2;

struct RootSetting {
    std::mutex mutex;
    std::string root;  // empty: the default
};

RootSetting& rootSetting() {
    static RootSetting s;
    return s;
}

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        UniqueFd old(std::exchange(fd_, other.release()));
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

DWORD errorFromErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENOTDIR:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

bool lockByte(int fd, off_t offset, short type, bool wait) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    const int command = wait ? F_OFD_SETLKW : F_OFD_SETLK;
    for (;;) {
        if (::fcntl(fd, command, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Whether a description other than `fd`'s holds a lock on the byte.
bool byteLockedElsewhere(int fd, off_t offset) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

// Opens a directory without following a symbolic link at its last component, creating it with
// `mode` first when it is missing (`mode` is applied in full, whatever the umask).
UniqueFd openDirectory(int parent, const std::string& path, mode_t mode, DWORD& error) {
    const bool created = ::mkdirat(parent, path.c_str(), mode) == 0;
    if (!created && errno != EEXIST) {
        error = errorFromErrno(errno);
        return UniqueFd();
    }
    UniqueFd fd(::openat(parent, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        error = errorFromErrno(errno);
        return UniqueFd();
    }
    if (created && ::fchmod(fd.get(), mode) != 0) {
        error = errorFromErrno(errno);
        return UniqueFd();
    }
    return fd;
}

std::string namespaceComponent(Namespace ns) {
    return ns == Namespace::Global ? "global" : "user-" + std::to_string(::geteuid());
}

// Whether a directory's entries are safe from other users: a directory others may write to
// must be sticky (like /tmp), or they could remove or replace what is in it; with `privateTo`
// it must be that user's alone.
bool safeDirectory(int fd, std::optional<uid_t> privateTo, DWORD& error) {
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        error = errorFromErrno(errno);
        return false;
    }
    const bool safe = privateTo ? info.st_uid == *privateTo && (info.st_mode & 07777) == 0700
                                : (info.st_mode & S_IWOTH) == 0 || (info.st_mode & S_ISVTX) != 0;
    if (!safe) error = ERROR_ACCESS_DENIED;
    return safe;
}

// The directory of a namespace under the root, both checked.
UniqueFd openNamespaceDirectory(Namespace ns, DWORD& error) {
    // The root is shared by every user, like /tmp.
    const UniqueFd root = openDirectory(AT_FDCWD, currentObjectRoot(), 01777, error);
    if (!root || !safeDirectory(root.get(), std::nullopt, error)) return UniqueFd();
    const bool global = ns == Namespace::Global;
    UniqueFd directory =
        openDirectory(root.get(), namespaceComponent(ns), global ? 01777 : 0700, error);
    const auto owner = global ? std::nullopt : std::optional<uid_t>(::geteuid());
    if (!directory || !safeDirectory(directory.get(), owner, error)) return UniqueFd();
    return directory;
}

// Opens the lock file, creating it with `mode` if it is missing. An existing file is opened
// without O_CREAT: in a sticky world-writable directory the kernel may refuse O_CREAT on another
// user's file (protected_regular).
UniqueFd openLockFile(int directory, const std::string& name, mode_t mode, DWORD& error) {
    for (;;) {
        UniqueFd fd(::openat(directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!fd && errno == ENOENT) {
            fd = UniqueFd(::openat(directory, name.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!fd && errno == EEXIST) continue;  // created meanwhile by someone else
            if (fd && ::fchmod(fd.get(), mode) != 0) {
                error = errorFromErrno(errno);
                return UniqueFd();
            }
        }
        if (!fd) {
            error = errorFromErrno(errno);
            return UniqueFd();
        }
        // Only a plain file of its own: never a device, a FIFO or a hard link to another file
        // whose first byte the held mark would overwrite.
        struct stat info = {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
            error = ERROR_ACCESS_DENIED;
            return UniqueFd();
        }
        return fd;
    }
}

bool writeHeldMark(int fd, bool held) {
    const char mark = held ? 1 : 0;
    return ::pwrite(fd, &mark, 1, kOwnershipByte) == 1;
}

}  // namespace

std::string objectFileName(std::string_view name) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '_' || byte == '-';
        if (plain) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0F];
        }
    }
    if (escaped.size() <= kMaxPlainFileName) return escaped;
    // Keep a readable prefix, cut before an escape it would split.
    constexpr std::size_t kPrefix = 100;
    std::size_t cut = kPrefix;
    if (escaped[cut - 1] == '%') cut -= 1;
    else if (escaped[cut - 2] == '%') cut -= 2;
    return escaped.substr(0, cut) + '~' +
           sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

std::string namespaceDirectory(const std::string& root, Namespace ns) {
    return root + '/' + namespaceComponent(ns);
}

std::unique_ptr<LockFile> LockFile::open(Namespace ns, std::string_view name, bool& existed,
                                         DWORD& error) {
    const UniqueFd directory = openNamespaceDirectory(ns, error);
    if (!directory) return nullptr;
    const mode_t mode = ns == Namespace::Global ? 0666 : 0600;
    UniqueFd fd = openLockFile(directory.get(), objectFileName(name), mode, error);
    if (!fd) return nullptr;
    if (!lockByte(fd.get(), kCreationByte, F_WRLCK, true)) {
        error = errorFromErrno(errno);
        return nullptr;
    }
    existed = byteLockedElsewhere(fd.get(), kPresenceByte);
    bool joined = lockByte(fd.get(), kPresenceByte, F_RDLCK, false);
    // A name nobody has open is a new object: whatever an earlier one left is gone with it.
    if (joined && !existed) joined = writeHeldMark(fd.get(), false);
    if (!joined) error = errorFromErrno(errno);
    lockByte(fd.get(), kCreationByte, F_UNLCK, false);
    if (!joined) return nullptr;
    return std::unique_ptr<LockFile>(new LockFile(fd.release()));
}

LockFile::~LockFile() { ::close(fd_); }

bool LockFile::tryLock() { return lockByte(fd_, kOwnershipByte, F_WRLCK, false); }

bool LockFile::markHeld() {
    char mark = 0;
    const bool wasHeld = ::pread(fd_, &mark, 1, kOwnershipByte) == 1 && mark != 0;
    writeHeldMark(fd_, true);
    return wasHeld;
}

void LockFile::unlock(bool clean) {
    if (clean) writeHeldMark(fd_, false);
    lockByte(fd_, kOwnershipByte, F_UNLCK, false);
}

std::string currentObjectRoot() {
    RootSetting& s = rootSetting();
    std::lock_guard guard(s.mutex);
    return s.root.empty() ? kDefaultObjectRoot : s.root;
}

namespace test {

void setObjectRoot(const std::string& directory) {
    RootSetting& s = rootSetting();
    std::lock_guard guard(s.mutex);
    s.root = directory;
}

std::string objectRoot() { return currentObjectRoot(); }

}  // namespace test
}  // namespace dk::platform
