#include "platform/named_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "platform/sha256.h"
#include "platform/test_hooks.h"

namespace dk::platform {
namespace {

// Byte offsets of the lock file (see the header).
constexpr off_t kOwnershipByte = 0;
constexpr off_t kPresenceByte = 1;
constexpr off_t kCreationByte = 2;

// How often an open retries a creation lock that another process holds (real time).
constexpr auto kCreationLockPoll = std::chrono::milliseconds(1);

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
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Takes or gives up a lock on one byte, without blocking.
bool lockByte(int fd, off_t offset, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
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

// Takes the creation lock, waiting at most kCreationLockWait for another process to give it up.
bool lockCreationByte(int fd) {
    const std::uint64_t deadline = dk::clock::deadlineAfter(kCreationLockWait);
    for (;;) {
        if (lockByte(fd, kCreationByte, F_WRLCK)) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        if (dk::clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(kCreationLockPoll);
    }
}

// The object root, checked: a directory whose owner is root or the caller, and sticky if others
// may write to it (like /dev/shm and /tmp), so that no other unprivileged user can remove,
// replace or rename what is in it. The path itself may be a symbolic link: the checks apply to
// the directory it reaches, and only the directory's descriptor is used from then on.
UniqueFd openObjectRoot(DWORD& error) {
    UniqueFd root(::open(currentObjectRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info = {};
    if (!root || ::fstat(root.get(), &info) != 0) {
        error = errorFromErrno(errno);
        return UniqueFd();
    }
    const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!trustedOwner || (othersWrite && (info.st_mode & S_ISVTX) == 0)) {
        error = ERROR_ACCESS_DENIED;
        return UniqueFd();
    }
    return root;
}

mode_t modeFor(LockFileAccess access) {
    return access == LockFileAccess::EveryUser ? 0666 : 0600;
}

// Opens the lock file, creating it with `mode` if it is missing (the mode is applied in full,
// whatever the umask). An existing file is opened without O_CREAT: in a sticky world-writable
// directory the kernel may refuse O_CREAT on another user's file (protected_regular). `info`
// receives the file's status.
UniqueFd openLockFile(int root, const std::string& name, mode_t mode, struct stat& info,
                      DWORD& error) {
    for (;;) {
        UniqueFd fd(::openat(root, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!fd && errno == ENOENT) {
            fd = UniqueFd(::openat(root, name.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!fd && errno == EEXIST) continue;  // created meanwhile by someone else
            if (fd && ::fchmod(fd.get(), mode) != 0) {
                error = errorFromErrno(errno);
                return UniqueFd();
            }
        }
        if (!fd) {
            // A missing file was just created; ENOENT here means the root itself went away.
            error = errorFromErrno(errno);
            return UniqueFd();
        }
        // Only a plain file of its own: never a device, a FIFO or a hard link to another file
        // whose first byte the held mark would overwrite.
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

// Opens a new object on a lock file nobody has open: no held mark from an earlier object, and,
// when the file is the caller's own, the mode of the new creator's security.
bool startNewObject(int fd, const struct stat& info, mode_t mode) {
    if (!writeHeldMark(fd, false)) return false;
    if (info.st_uid != ::geteuid() || (info.st_mode & 07777) == mode) return true;
    return ::fchmod(fd, mode) == 0;
}

}  // namespace

std::string objectFileName(std::string_view name) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(name.size());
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
    std::string file(kLockFilePrefix);
    if (escaped.size() <= kMaxPlainFileName) return file + escaped;
    // Keep a readable prefix, cut before an escape it would split.
    constexpr std::size_t kPrefix = 100;
    std::size_t cut = kPrefix;
    if (escaped[cut - 1] == '%') cut -= 1;
    else if (escaped[cut - 2] == '%') cut -= 2;
    return file + escaped.substr(0, cut) + '~' +
           sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

std::unique_ptr<LockFile> LockFile::open(std::string_view name, LockFileAccess access,
                                         bool& existed, DWORD& error) {
    const UniqueFd root = openObjectRoot(error);
    if (!root) return nullptr;
    const mode_t mode = modeFor(access);
    struct stat info = {};
    UniqueFd fd = openLockFile(root.get(), objectFileName(name), mode, info, error);
    if (!fd) return nullptr;
    if (!lockCreationByte(fd.get())) {
        error = errorFromErrno(errno);
        return nullptr;
    }
    existed = byteLockedElsewhere(fd.get(), kPresenceByte);
    bool joined = lockByte(fd.get(), kPresenceByte, F_RDLCK);
    // A name nobody has open is a new object: whatever an earlier one left is gone with it.
    if (joined && !existed) joined = startNewObject(fd.get(), info, mode);
    if (!joined) error = errorFromErrno(errno);
    lockByte(fd.get(), kCreationByte, F_UNLCK);
    if (!joined) return nullptr;
    return std::unique_ptr<LockFile>(new LockFile(fd.release()));
}

LockFile::~LockFile() { ::close(fd_); }

bool LockFile::tryLock() { return lockByte(fd_, kOwnershipByte, F_WRLCK); }

bool LockFile::markHeld() {
    char mark = 0;
    const bool wasHeld = ::pread(fd_, &mark, 1, kOwnershipByte) == 1 && mark != 0;
    writeHeldMark(fd_, true);
    return wasHeld;
}

void LockFile::unlock(bool clean) {
    if (clean) writeHeldMark(fd_, false);
    lockByte(fd_, kOwnershipByte, F_UNLCK);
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
