// Named kernel objects across processes (internal): one lock file per name, all in one directory,
// the object root. There is one namespace for the whole machine, as every process of a Windows
// session shares one: a name always reaches the same object, whatever security its creator or its
// openers asked for.
//
// The object root is a directory that no unprivileged user can own or replace: by default
// /dev/shm (root-owned, sticky, world-writable, and in memory, so nothing survives a reboot).
// A root owned by another user than root or the caller is refused, and so is one that others may
// write to without the sticky bit: they could remove or replace the lock files in it.
//
// Security decides who may open a name, never which object it reaches. The creator's security
// attributes give a new lock file its mode, whatever the umask: a DACL granting everyone gives
// 0666 (every local user may open the name), default security 0600 (only the creator's user
// may). An open that the file's mode refuses fails with ERROR_ACCESS_DENIED, as on Windows. So,
// as on Windows, a name that another user created first with private permissions cannot be
// opened, even when they created it only to keep others out; a name another user created open
// to everyone (mode 0666) is shared with them. Lock files stay after the last handle is closed;
// the next object of the name reuses its file, with the mode of the new creator's security when
// the file is the caller's own.
//
// Errors of an open: ERROR_ACCESS_DENIED when the file's mode refuses the caller, the root is
// unsafe, or the name's entry is not a plain file with one link (a symbolic or hard link, a
// directory, a FIFO); ERROR_PATH_NOT_FOUND when the root is missing; ERROR_TIMEOUT when another
// process holds the creation lock too long (below); ERROR_NOT_ENOUGH_MEMORY when the kernel has
// none; ERROR_GEN_FAILURE for anything else.
//
// Layout of a lock file, by byte offset; bytes are locked with open-file-description locks, which
// the kernel releases when the last descriptor of the description closes (also when a process
// dies), and never a shared-memory mutex that any writer of the file could corrupt:
//   0  ownership: write-locked by the process whose thread owns the mutex. The byte's content is
//      the "held" mark: set by every owner on gaining, cleared on a clean release, so an owner
//      that finds it set gained a mutex that was abandoned.
//   1  presence: read-locked by every process that has the name open.
//   2  creation: write-locked while a process opens the name, so that "does the object exist
//      already" and joining it are one step. It is held for a few system calls; a process that
//      finds it held for kCreationLockWait (stopped, or hostile) fails with ERROR_TIMEOUT rather
//      than hanging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace dk::platform {

// Who may open a lock file the caller creates.
enum class LockFileAccess {
    EveryUser,    // a DACL granting everyone: mode 0666
    CreatorUser,  // default security: mode 0600
};

// Virtual milliseconds an open waits for another process's creation lock.
inline constexpr std::uint32_t kCreationLockWait = 5000;

// The file name for an object name: one path component, the same for equal names and different
// for different ones, starting with kLockFilePrefix. Bytes of the name other than [A-Za-z0-9_-]
// become %XX, so the result never holds '/', "..", control characters or a leading dot; an escaped
// name longer than kMaxPlainFileName becomes a prefix of it, '~' (which no escaped name contains)
// and the SHA-256 of the name.
inline constexpr std::string_view kLockFilePrefix = "dklink-mutex-";
inline constexpr std::size_t kMaxPlainFileName = 200;
std::string objectFileName(std::string_view name);

class LockFile {
public:
    // Opens the lock file of `name` in the object root, creating it with `access` if it is
    // missing. `existed` tells whether another descriptor (another process, as a rule) has the
    // name open; when none has, the object is new and an old held mark is cleared. Null with
    // `error` on failure.
    static std::unique_ptr<LockFile> open(std::string_view name, LockFileAccess access,
                                          bool& existed, DWORD& error);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Tries to take the ownership lock without blocking; false when another process has it.
    bool tryLock();
    // After tryLock: sets the held mark and returns whether it was set already (abandoned).
    bool markHeld();
    // Gives the ownership lock up: with `clean` the held mark is cleared first; without it the
    // mark stays and the next owner, in any process, gains the mutex abandoned.
    void unlock(bool clean);

private:
    explicit LockFile(int fd) : fd_(fd) {}
    int fd_;
};

// The object root (default kDefaultObjectRoot); tests point it elsewhere.
inline constexpr const char* kDefaultObjectRoot = "/dev/shm";
std::string currentObjectRoot();

}  // namespace dk::platform
