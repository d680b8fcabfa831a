// A host process of the cross-process stress: one communication object on a daemon's camera,
// worked for a fixed time, then one line on standard output with what it did and what it held
// at the start and the end.
//
//   reliability_stress_host share PATH SECONDS ID OBJECT_ROOT SHARING
//     8 threads on one object: each writes files of its own, reads them back whole and checks
//     every byte, reads a setting, and lists the folder, in turn; the first thread also changes
//     a setting every other round, and each change raises an event. (The library hands the host
//     one event per 50 ms; events raised faster pile up in its notification queue, which holds
//     4,096, and the heap would grow with them.) The SHARING processes of a camera (IDs 0, 1,
//     ...) connect one after the other and all before any of them starts: connect takes no lock,
//     and its own exchanges with the camera would cross another process's. They also disconnect
//     only once all have finished: a disconnect shuts the camera's connection down for every process on it.
//   reliability_stress_host churn PATH SECONDS ID OBJECT_ROOT SHARING
//     open, connect, a setting read, disconnect, close, again and again.
//
// The line: "ops=N failures=N busy=N corrupt=N events=N fds=A,B threads=A,B heap=A,B"
// (A at the start, after one round of everything; B at the end). A watchdog ends the process
// with status 3 when no operation completes for 20 s.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dklink/dklink.h"
#include "platform/test_hooks.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' run-times export this; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr auto kWatchdogLimit = std::chrono::seconds(20);
constexpr char kFolder[] = "A:\\STRESS";

struct Counts {
    std::atomic<std::uint64_t> ops{0};
    std::atomic<std::uint64_t> failures{0};
    std::atomic<std::uint64_t> busy{0};
    std::atomic<std::uint64_t> corrupt{0};
    std::atomic<std::uint64_t> events{0};
};
Counts counts;

// Bytes the program holds allocated. The allocator's own statistics (mallinfo2) also count
// what its per-thread caches and arenas keep for reuse, which grows for minutes under eight
// threads and would hide a leak; so the sanitizers' exact count is used where they run, and
// elsewhere every allocation and release is counted on its way to glibc.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
std::size_t heapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::atomic<std::int64_t> g_heapInUse{0};

std::size_t heapInUse() { return static_cast<std::size_t>(g_heapInUse.load()); }

void* counted(void* p) {
    if (p != nullptr) g_heapInUse += static_cast<std::int64_t>(malloc_usable_size(p));
    return p;
}
#endif

struct Resources {
    std::size_t fds = 0;
    std::size_t threads = 0;
    std::size_t heap = 0;
};

// The processes sharing a camera meet in `folder`, a file each per stage ("ready-ID" once
// connected, "done-ID" once finished): process `id` connects once the processes before it have,
// starts once all have connected, and disconnects once all have finished.
int countOf(const std::filesystem::path& folder, const std::string& stage) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        count += entry.path().filename().string().rfind(stage + "-", 0) == 0;
    }
    return count;
}

void arrive(const std::filesystem::path& folder, const std::string& stage, int id) {
    std::ofstream(folder / (stage + "-" + std::to_string(id))).put('\n');
}

void waitFor(const std::filesystem::path& folder, const std::string& stage, int count) {
    while (countOf(folder, stage) < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

Resources measure() {
    Resources r;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++r.fds;
    }
    // A thread whose function has returned (a stopped notification thread) can still be counted
    // while it exits, which a loaded machine or a sanitizer's thread teardown draws out; a leaked
    // thread stays. The fewest of the readings over a second counts.
    r.threads = threadCount();
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        r.threads = std::min(r.threads, threadCount());
    }
    r.heap = heapInUse();
    return r;
}

void note(std::uint32_t result, const char* what) {
    counts.ops.fetch_add(1, std::memory_order_relaxed);
    if (result == dkLLERROR_BUSY) counts.busy.fetch_add(1, std::memory_order_relaxed);
    if (result != dkOK) {
        counts.failures.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "%s: 0x%08X\n", what, result);
    }
}

std::uint32_t DKLL_CALLBACK countEvent(std::uint32_t, const void*, std::uint32_t, std::uintptr_t) {
    counts.events.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// Reads a whole phase of `length` bytes into `out`.
std::uint32_t readPhase(dkLLCommObject& object, std::uint32_t length, Bytes& out) {
    out.resize(length);
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t piece = std::min<std::uint32_t>(65536, length - done);
        if (const std::uint32_t result = object.usbReadData(out.data() + done, piece);
            result != dkOK) {
            return result;
        }
        done += piece;
    }
    return dkOK;
}

// One thread's round: a write, its read-back, a setting changed (now and then) and read, a
// listing.
void round(dkLLCommObject& object, int id, int thread, std::uint32_t serial) {
    const std::string path = std::string(kFolder) + "\\P" + std::to_string(id) + "T" +
                             std::to_string(thread) + ".BIN";
    const Bytes written = pattern(9000 + serial % 5 * 11000, static_cast<std::uint32_t>(
                                                                 id * 100000 + thread * 1000) +
                                                                 serial);
    const std::uint32_t put = object.putFile(path.c_str(), static_cast<std::uint32_t>(written.size()),
                                             0, written.data());
    note(put, "putFile");
    if (put == dkOK) {
        std::uint32_t length = 0;
        std::uint32_t result = object.getFile(path.c_str(), &length);
        Bytes read;
        if (result == dkOK) result = readPhase(object, length, read);
        note(result, "getFile");
        if (result == dkOK) {
            std::uint64_t wrong = read.size() > written.size() ? read.size() - written.size()
                                                               : written.size() - read.size();
            for (std::size_t i = 0; i < std::min(read.size(), written.size()); ++i) {
                wrong += read[i] != written[i];
            }
            counts.corrupt.fetch_add(wrong, std::memory_order_relaxed);
            if (wrong != 0) {
                std::fprintf(stderr, "%s: %zu bytes read of %zu written, %llu wrong\n",
                             path.c_str(), read.size(), written.size(),
                             static_cast<unsigned long long>(wrong));
            }
        }
    }
    if (thread == 0 && serial % 2 == 0) {
        std::uint32_t buzzer = serial / 2 % 2;
        note(object.setCameraInfo(kInfoBuzzerSetting, &buzzer), "setCameraInfo");
    }
    std::uint32_t battery = 0;
    note(object.getCameraInfo(kInfoBatteryStatus, &battery), "getCameraInfo");
    const std::string list = std::string(1, '\0') + kFolder + std::string(2, '\0');
    std::uint32_t length = 0;
    std::uint32_t result = object.getDir(list.c_str(), &length);
    Bytes listing;
    if (result == dkOK) result = readPhase(object, length, listing);
    note(result, "getDir");
}

void print(const Resources& start, const Resources& end) {
    std::printf("ops=%llu failures=%llu busy=%llu corrupt=%llu events=%llu fds=%zu,%zu "
                "threads=%zu,%zu heap=%zu,%zu\n",
                static_cast<unsigned long long>(counts.ops.load()),
                static_cast<unsigned long long>(counts.failures.load()),
                static_cast<unsigned long long>(counts.busy.load()),
                static_cast<unsigned long long>(counts.corrupt.load()),
                static_cast<unsigned long long>(counts.events.load()), start.fds, end.fds,
                start.threads, end.threads, start.heap, end.heap);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s share|churn PATH SECONDS ID OBJECT_ROOT SHARING\n",
                     argv[0]);
        return 2;
    }
    const std::string role = argv[1];
    const std::string path = argv[2];
    const auto until = Clock::now() + std::chrono::seconds(std::stoi(argv[3]));
    const int id = std::stoi(argv[4]);
    dk::platform::test::setObjectRoot(argv[5]);
    const int sharing = std::stoi(argv[6]);

    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        std::uint64_t seen = counts.ops.load();
        auto lastProgress = Clock::now();
        while (!finished.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::uint64_t now = counts.ops.load();
            if (now != seen) {
                seen = now;
                lastProgress = Clock::now();
            } else if (Clock::now() - lastProgress > kWatchdogLimit) {
                std::printf("deadlock: no operation completed for 20 s\n");
                std::fflush(stdout);
                std::_Exit(3);
            }
        }
    });

    dkLLCommObject* object = DKLL_GetObject();
    if (object == nullptr || object->openPort(path.c_str()) != dkOK) return 1;
    Resources start;
    Resources end;
    if (role == "churn") {
        const auto cycle = [&] {
            if (object->openPort(path.c_str()) != dkOK) counts.failures.fetch_add(1);
            note(object->connect(0, countEvent, 0), "connect");
            std::uint32_t battery = 0;
            note(object->getCameraInfo(kInfoBatteryStatus, &battery), "getCameraInfo");
            note(object->disconnect(), "disconnect");
            object->closePort();
        };
        object->closePort();
        cycle();
        start = measure();
        while (Clock::now() < until) cycle();
        end = measure();
        object->openPort(path.c_str());
    } else {
        const std::filesystem::path meeting = std::filesystem::path(argv[5]).parent_path();
        waitFor(meeting, "ready", id);
        const std::uint32_t connected = object->connect(0, countEvent, 0);
        // The first process connects the camera; the second finds it in use, and shares it.
        if (connected != dkOK && connected != dkLLERROR_PORT_IS_IN_USE) note(connected, "connect");
        arrive(meeting, "ready", id);
        waitFor(meeting, "ready", sharing);
        // The first process makes the folder; the other gives it the time to.
        if (id == 0) {
            object->createDir(kFolder);
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        for (int t = 0; t < kThreads; ++t) round(*object, id, t, 0);
        start = measure();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::uint32_t serial = 1; Clock::now() < until; ++serial) {
                    round(*object, id, t, serial);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        end = measure();
        arrive(meeting, "done", id);
        waitFor(meeting, "done", sharing);
        object->disconnect();
    }
    object->closePort();
    DKLL_DeleteObject(object);
    finished = true;
    watchdog.join();
    print(start, end);
    return 0;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }
void free(void* p) {
    if (p != nullptr) g_heapInUse -= static_cast<std::int64_t>(malloc_usable_size(p));
    __libc_free(p);
}
void* realloc(void* p, std::size_t size) {
    const std::size_t before = p != nullptr ? malloc_usable_size(p) : 0;
    void* moved = __libc_realloc(p, size);
    // A failed realloc keeps the old block; a realloc to 0 may free it and return null.
    if (moved != nullptr || size == 0) g_heapInUse -= static_cast<std::int64_t>(before);
    if (moved == nullptr && size != 0) return nullptr;
    return counted(moved);
}
void* memalign(std::size_t alignment, std::size_t size) {
    return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = counted(__libc_memalign(alignment, size));
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}  // extern "C"
#endif
