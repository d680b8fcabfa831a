// A host process of the cross-process stress: one communication object on a daemon's camera,
// worked for a fixed time, then one line on standard output with what it did and what it held
// at the start and the end.
//
//   reliability_stress_host share PATH SECONDS ID OBJECT_ROOT SHARING
//     8 threads on one object: each writes files of its own, reads them back whole and checks
//     every byte, changes and reads settings (each change raises an event), and lists the
//     folder, in turn. The SHARING processes of a camera (IDs 0, 1, ...) connect one after the
//     other and all before any of them starts: connect takes no lock, and its own exchanges with
//     the camera would cross another process's.
//   reliability_stress_host churn PATH SECONDS ID OBJECT_ROOT SHARING
//     open, connect, a setting read, disconnect, close, again and again.
//
// The line: "ops=N failures=N busy=N corrupt=N events=N fds=A,B threads=A,B heap=A,B"
// (A at the start, after one round of everything; B at the end). A watchdog ends the process
// with status 3 when no operation completes for 20 s.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dklink/dklink.h"
#include "platform/test_hooks.h"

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

struct Resources {
    std::size_t fds = 0;
    std::size_t threads = 0;
    std::size_t heap = 0;
};

// The processes sharing a camera meet in `folder`, a file each: process `id` connects once the
// processes before it have, and starts once all `parties` have.
int readyCount(const std::filesystem::path& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        count += entry.path().filename().string().rfind("ready-", 0) == 0;
    }
    return count;
}

void waitForReady(const std::filesystem::path& folder, int count) {
    while (readyCount(folder) < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Resources measure() {
    Resources r;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++r.fds;
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) r.threads = std::stoul(line.substr(8));
    }
    r.heap = mallinfo2().uordblks;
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

// One thread's round: a write, its read-back, a setting changed and read, a listing.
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
    std::uint32_t buzzer = serial % 2;
    note(object.setCameraInfo(kInfoBuzzerSetting, &buzzer), "setCameraInfo");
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
        waitForReady(meeting, id);
        const std::uint32_t connected = object->connect(0, countEvent, 0);
        // The first process connects the camera; the second finds it in use, and shares it.
        if (connected != dkOK && connected != dkLLERROR_PORT_IS_IN_USE) note(connected, "connect");
        std::ofstream(meeting / ("ready-" + std::to_string(id))).put('\n');
        waitForReady(meeting, sharing);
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
        object->disconnect();
    }
    object->closePort();
    DKLL_DeleteObject(object);
    finished = true;
    watchdog.join();
    print(start, end);
    return 0;
}
