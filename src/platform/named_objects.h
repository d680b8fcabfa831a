// Named kernel objects across processes (internal): a lock file per name, in a machine-wide or a
// per-user directory under the object root.
//
// Layout of a lock file, by byte offset; bytes are locked with open-file-description locks, which
// the kernel releases when the last descriptor of the description closes (also when a process
// dies), and never a shared-memory mutex that any writer of the file could corrupt:
//   0  ownership: write-locked by the process whose thread owns the mutex. The byte's content is
//      the "held" mark: set by every owner on gaining, cleared on a clean release, so an owner
//      that finds it set gained a mutex that was abandoned.
//   1  presence: read-locked by every process that has the name open.
//   2  creation: write-locked (blocking, briefly) while a process opens the name, so that
//      "does the object exist already" and joining it are one step.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace dk::platform {

enum class Namespace {
    Global,  // machine-wide: every local user may open the name
    User,    // the calling user's own, like a Windows session's
};

// The file name for an object name: one path component, the same for equal names and different
// for different ones. Bytes other than [A-Za-z0-9_-] become %XX, so the result never holds '/',
// "..", control characters or a leading dot; a result longer than kMaxPlainFileName becomes a
// prefix of it, '~' (which no escaped name contains) and the SHA-256 of the name.
inline constexpr std::size_t kMaxPlainFileName = 200;
std::string objectFileName(std::string_view name);

// The directory of a namespace under `root`.
std::string namespaceDirectory(const std::string& root, Namespace ns);

class LockFile {
public:
    // Opens the lock file of `name`, creating directories and file as needed. `existed` tells
    // whether another descriptor (another process, as a rule) has the name open; when none has,
    // the object is new and an old held mark is cleared. Null with `error` on failure.
    static std::unique_ptr<LockFile> open(Namespace ns, std::string_view name, bool& existed,
                                          DWORD& error);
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

// The object root (default "/tmp/.dklink-objects"); tests point it elsewhere.
std::string currentObjectRoot();

}  // namespace dk::platform
