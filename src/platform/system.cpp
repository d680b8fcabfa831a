// Time, system version, memory, the C run-time's allocation and time zone, failure injection.
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/clock.h"
#include "platform/blocks.h"
#include "platform/injection.h"
#include "platform/kernel.h"

namespace dk::platform {
namespace {

constexpr DWORD kDefaultMajorVersion = 5;
constexpr DWORD kDefaultMinorVersion = 1;
constexpr DWORD kBuildNumber = 2600;
constexpr DWORD kPlatformWin32Nt = 2;

// The values GetVersionExA and _timezone report, shared by all threads under `mutex`.
// setSystemVersion and setTimezone change them for tests; resetSystem restores the defaults and
// clears the override, but keeps loadedTimezone.
struct SystemSettings {
    std::mutex mutex;
    DWORD majorVersion = kDefaultMajorVersion;
    DWORD minorVersion = kDefaultMinorVersion;
    bool versionFails = false;
    std::optional<long> timezoneOverride;
    std::optional<long> loadedTimezone;  // the host's, once _tzset has run
};

SystemSettings& settings() {
    static SystemSettings s;
    return s;
}

// ----- failure injection ----------------------------------------------------------------------

struct Injection {
    bool armed = false;
    unsigned remaining = 0;  // calls until the failing one, that one included
    test::Repeat repeat = test::Repeat::Once;
    bool hit = false;
};
// One countdown per Resource, indexed by the enum's value, so each Resource must stay below
// kResourceCount. Being thread_local, arming a failure in one thread leaves calls made on other
// threads unaffected.
constexpr std::size_t kResourceCount = 4;
thread_local std::array<Injection, kResourceCount> t_injections;

constexpr std::size_t kSecurityStepCount = 6;
// Unlike t_injections, shared by every thread: each count is how many coming calls of that step
// fail.
std::array<std::atomic<unsigned>, kSecurityStepCount> g_securityFailures{};

// ----- live blocks ----------------------------------------------------------------------------

struct Block {
    BlockKind kind;
    std::size_t size;
};

// Every block allocateBlock handed out, with its kind and requested size, so that freeBlock and
// blockSize can turn away pointers from elsewhere or of the other kind.
struct BlockRegistry {
    std::mutex mutex;
    std::unordered_map<const void*, Block> live;
};

BlockRegistry& blocks() {
    static BlockRegistry* const registry = new BlockRegistry;  // blocks may outlive statics
    return *registry;
}

}  // namespace

// Example: failNth(r, 3, Once) sets remaining to 3. The first call drops it to 2 and the second to
// 1, both passing. The third fails, marks the hit and disarms. With any other repeat it stays
// armed at 1, so every later call fails too.
bool injectedFailure(test::Resource resource) {
    Injection& injection = t_injections[static_cast<std::size_t>(resource)];
    if (!injection.armed) return false;
    if (injection.remaining > 1) {
        --injection.remaining;
        return false;
    }
    injection.hit = true;
    if (injection.repeat == test::Repeat::Once) injection.armed = false;
    return true;
}

// Decrements only while the count is positive. A failed exchange reloads `count` and retries, so
// concurrent callers together take exactly the armed number of failures.
bool securityStepFails(test::SecurityStep step) {
    auto& pending = g_securityFailures[static_cast<std::size_t>(step)];
    unsigned count = pending.load();
    while (count > 0) {
        if (pending.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
}

void* allocateBlock(BlockKind kind, std::size_t bytes) {
    // calloc gives the zero-filled memory LocalAlloc promises. A zero-byte request still gets a
    // distinct one-byte block, so it can be recorded and freed, while the recorded size stays 0.
    void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (block == nullptr) return nullptr;
    BlockRegistry& r = blocks();
    std::lock_guard guard(r.mutex);
    r.live.emplace(block, Block{kind, bytes});
    return block;
}

// The entry is erased under the lock and the memory freed after it. An unknown pointer or a kind
// mismatch returns false and leaves the block alone.
bool freeBlock(void* block, BlockKind kind) {
    {
        BlockRegistry& r = blocks();
        std::lock_guard guard(r.mutex);
        const auto found = r.live.find(block);
        if (found == r.live.end() || found->second.kind != kind) return false;
        r.live.erase(found);
    }
    std::free(block);
    return true;
}

// 0 for an unknown pointer or the wrong kind, the same as for a live zero-byte block.
std::size_t blockSize(const void* block, BlockKind kind) {
    BlockRegistry& r = blocks();
    std::lock_guard guard(r.mutex);
    const auto found = r.live.find(block);
    return found == r.live.end() || found->second.kind != kind ? 0 : found->second.size;
}

std::size_t liveBlockCount() {
    BlockRegistry& r = blocks();
    std::lock_guard guard(r.mutex);
    return r.live.size();
}

namespace test {

// Also clears `hit`, so injectionHit reports only this arming.
void failNth(Resource resource, unsigned n, Repeat repeat) {
    // n = 0 names no call: it disarms.
    t_injections[static_cast<std::size_t>(resource)] = Injection{n > 0, n, repeat, false};
}

bool injectionHit(Resource resource) {
    return t_injections[static_cast<std::size_t>(resource)].hit;
}

void clearFailures() { t_injections = {}; }

void failSecurityStep(SecurityStep step, unsigned times) {
    g_securityFailures[static_cast<std::size_t>(step)] = times;
}

void setSystemVersion(DWORD major, DWORD minor, bool fails) {
    SystemSettings& s = settings();
    std::lock_guard guard(s.mutex);
    s.majorVersion = major;
    s.minorVersion = minor;
    s.versionFails = fails;
}

void setTimezone(long secondsWest) {
    SystemSettings& s = settings();
    std::lock_guard guard(s.mutex);
    s.timezoneOverride = secondsWest;
}

void resetSystem() {
    {
        SystemSettings& s = settings();
        std::lock_guard guard(s.mutex);
        s.majorVersion = kDefaultMajorVersion;
        s.minorVersion = kDefaultMinorVersion;
        s.versionFails = false;
        s.timezoneOverride.reset();
    }
    for (auto& pending : g_securityFailures) pending = 0;
    clearFailures();
}

// Loaded modules count as open handles alongside the kernel's handle table.
std::size_t openHandleCount() { return handleCount() + loadedModuleCount(); }

std::size_t runningThreadCount() { return dk::platform::runningThreadCount(); }

std::size_t localAllocCount() { return liveBlockCount(); }

}  // namespace test
}  // namespace dk::platform

using namespace dk::platform;

DWORD GetTickCount() { return dk::clock::ticks(); }

void Sleep(DWORD milliseconds) { dk::clock::sleep(milliseconds); }

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    // The size must match exactly; a larger structure is refused too.
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SystemSettings& s = settings();
    std::lock_guard guard(s.mutex);
    if (s.versionFails) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    info->dwMajorVersion = s.majorVersion;
    info->dwMinorVersion = s.minorVersion;
    info->dwBuildNumber = kBuildNumber;
    info->dwPlatformId = kPlatformWin32Nt;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    if (injectedFailure(test::Resource::Allocation)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Only fixed memory exists here, and it is always zero-filled, LMEM_ZEROINIT or not.
    if ((flags & ~LPTR) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* block = allocateBlock(BlockKind::Local, bytes);
    if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

// Null on success or null input. A pointer not from LocalAlloc keeps its memory, sets
// ERROR_INVALID_HANDLE and is handed back.
HLOCAL LocalFree(HLOCAL memory) {
    if (memory == nullptr || freeBlock(memory, BlockKind::Local)) return nullptr;
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
}

namespace crt {

void* malloc(std::size_t bytes) {
    if (injectedFailure(dk::platform::test::Resource::Allocation)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return std::malloc(bytes);
}

void free(void* memory) { std::free(memory); }

// Copies the host's ::timezone, seconds west of UTC, after tzset loads it; a test override still
// wins in _timezone.
void _tzset() {
    ::tzset();
    SystemSettings& s = settings();
    std::lock_guard guard(s.mutex);
    s.loadedTimezone = ::timezone;
}

// The override comes first, then the loaded host value. The lock is dropped before _tzset, which
// takes the same non-recursive mutex. The recursive call then returns from loadedTimezone.
long _timezone() {
    {
        SystemSettings& s = settings();
        std::lock_guard guard(s.mutex);
        if (s.timezoneOverride) return *s.timezoneOverride;
        if (s.loadedTimezone) return *s.loadedTimezone;
    }
    // Read before any _tzset: load it now rather than report a value never loaded.
    _tzset();
    return _timezone();
}

}  // namespace crt
