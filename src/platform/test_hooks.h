// Internal test hooks of the platform layer. Tests link them from the static core; nothing here
// is reachable from the shared library's exports, and there is no environment variable or file
// that switches any of them on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace dk::platform::test {

// ----- trace capture ---------------------------------------------------------------------------
// While a capture exists, every line built by _TraceMessage (from any thread) is recorded, as the
// whole line ("DKLLUSB: ...\n\r"). Captures do not nest.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> lines() const;
    // The texts of the lines: without the "DKLLUSB: " prefix and the "\n\r" ending.
    std::vector<std::string> texts() const;
    // Whether some line's text equals `text`.
    bool contains(std::string_view text) const;
    std::size_t count(std::string_view text) const;
    void clear();
};

// ----- failure injection -----------------------------------------------------------------------
// The N-th call (counted from now, 1-based) of a kind made by the calling thread fails; with
// Repeat::FromThenOn that call and every later one fail. Calls of other threads neither count
// nor fail, so the library's own threads cannot make a test nondeterministic.
enum class Resource {
    Allocation,  // crt::malloc, LocalAlloc and the memory-block heap
    Event,       // CreateEventA
    Mutex,       // CreateMutexA
    Thread,      // crt::_beginthreadex
};
enum class Repeat { Once, FromThenOn };
void failNth(Resource resource, unsigned n, Repeat repeat = Repeat::Once);
// Whether an injected failure of `resource` was hit since failNth (for fault sweeps).
bool injectionHit(Resource resource);
// Clears every injection of the calling thread.
void clearFailures();

// The steps of the security and module calls, each of which a test can make fail (from any
// thread) the next `times` times.
enum class SecurityStep {
    AllocateAndInitializeSid,
    LoadLibrary,
    GetProcAddress,
    SetEntriesInAcl,
    InitializeSecurityDescriptor,
    SetSecurityDescriptorDacl,
};
void failSecurityStep(SecurityStep step, unsigned times = 1);

// ----- system ----------------------------------------------------------------------------------
// GetVersionExA reports 5.1 unless told otherwise; `fails` makes it return FALSE.
void setSystemVersion(DWORD major, DWORD minor, bool fails = false);
// The run-time's standard-time offset in seconds west of UTC (crt::_timezone); by default it is
// the host's.
void setTimezone(long secondsWest);
// Restores the system version, the time zone and the security steps; clears injections.
void resetSystem();

// ----- resources left behind -------------------------------------------------------------------
std::size_t openHandleCount();     // handles of any kind not yet closed (loaded modules too)
std::size_t runningThreadCount();  // threads started by crt::_beginthreadex that have not ended
std::size_t localAllocCount();     // LocalAlloc blocks (ACLs too) and SIDs not yet freed

// ----- named objects ---------------------------------------------------------------------------
// Directory that holds the lock files of named mutexes (by default /dev/shm); tests point it at a
// private directory. An empty string restores the default.
void setObjectRoot(const std::string& directory);
std::string objectRoot();

}  // namespace dk::platform::test
