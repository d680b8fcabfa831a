// dklink's benchmarks: each one runs the library's path and a baseline without the library (the
// raw device session, bench/raw_host.h) on the same camera transfers, alternately, in one run,
// and reports both and their ratio as counters. A shared, loaded machine moves absolute figures;
// the ratio of two paths measured side by side is what counts.
//
//   dklink_bench [--smoke] [Google Benchmark flags]
//
// --smoke runs every benchmark once on small sizes, for the test suite: nothing is judged there.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_host.h"
#include "dklink/dklink.h"
#include "sim/protocol_control.h"
#include "sim/storage.h"
#include "sim/usbip/server.h"

extern char** environ;

namespace dk::bench {
namespace {

// What a run reads and writes: the benchmark's sizes, or the smoke's.
struct Sizes {
    std::uint32_t readFile;           // the read phase's file
    std::int64_t readIterations;      // pairs of read phases
    std::uint32_t putTotal;           // bytes written per putFile pass, in 64 KiB pieces
    std::int64_t putIterations;
    std::int64_t roundTrips;          // pairs of battery round trips
    std::chrono::milliseconds idle;   // wall time an idle object is watched
    std::uint64_t rssFile;            // the file read while peak RSS is watched
    std::uint64_t rssSmallFile;       // the CLI baseline's file
};

constexpr Sizes kFull{256u << 20, 5, 8u << 20, 5, 2000, std::chrono::seconds(10), 1ull << 30,
                      1u << 20};
constexpr Sizes kSmoke{1u << 20, 1, 128u << 10, 1, 1, std::chrono::milliseconds(50), 4u << 20,
                       1u << 20};
Sizes sizes = kFull;

constexpr std::uint32_t kPutPiece = 64u << 10;
constexpr std::uint32_t kRssPiece = 1u << 20;
constexpr std::uint64_t kSeed = 15;
constexpr std::uint64_t kCardCapacity = 4ull << 30;
// GNU time (Debian's time), which reports the peak RSS of the program it runs.
constexpr const char* kTime = "/usr/bin/time";
const std::string kReadPath = "A:\\BENCH\\READ.BIN";
const std::string kRssPath = "A:\\BENCH\\LARGE.BIN";
const std::string kPutPath = "A:\\BENCH\\PUT.BIN";

enum class Route { Sim, Usbip };

// The two cameras of a route, one for each path (so the library's connect finds its camera
// idle), each with the read benchmarks' files; over usbip both are served by one server on a
// loopback port of this process.
class Site {
public:
    explicit Site(Route route) {
        const std::string suffix = route == Route::Sim ? "sim" : "usbip";
        const std::string libraryCamera = "bench-library-" + suffix;
        const std::string rawCamera = "bench-raw-" + suffix;
        for (const std::string& name : {libraryCamera, rawCamera}) {
            dk::sim::ProtocolControl camera(name);
            // Room for the written file beside the generated ones, which count as used.
            camera.withStorage([](dk::sim::Storage& storage) { storage.setCapacity(kCardCapacity); });
            camera.addGeneratedFile(kReadPath, sizes.readFile, kSeed);
            camera.addGeneratedFile(kRssPath, sizes.rssFile, kSeed);
        }
        if (route == Route::Sim) {
            libraryPath_ = "sim:" + libraryCamera;
            rawPath_ = "sim:" + rawCamera;
            return;
        }
        server_ = std::make_unique<dk::sim::usbip::Server>();
        const std::string libraryBus = server_->exportCamera(libraryCamera);
        const std::string rawBus = server_->exportCamera(rawCamera);
        std::string error;
        if (!server_->start({"127.0.0.1", 0}, error)) throw std::runtime_error(error);
        const std::string prefix =
            "usbip:127.0.0.1:" + std::to_string(server_->address().port) + "/";
        libraryPath_ = prefix + libraryBus;
        rawPath_ = prefix + rawBus;
    }

    const std::string& libraryPath() const { return libraryPath_; }
    const std::string& rawPath() const { return rawPath_; }

private:
    std::unique_ptr<dk::sim::usbip::Server> server_;
    std::string libraryPath_;
    std::string rawPath_;
};

Site& site(Route route) {
    static std::map<Route, std::unique_ptr<Site>> sites;
    auto& found = sites[route];
    if (!found) found = std::make_unique<Site>(route);
    return *found;
}

// A host of the library: one object, connected, through the public header alone.
class LibraryHost {
public:
    explicit LibraryHost(const std::string& path) : object_(DKLL_GetObject()) {
        if (object_ == nullptr) throw std::runtime_error("no object");
        check(object_->openPort(path.c_str()), "openPort");
        check(object_->connect(0, nullptr, 0), "connect");
    }
    ~LibraryHost() {
        object_->disconnect();
        object_->closePort();
        DKLL_DeleteObject(object_);
    }
    LibraryHost(const LibraryHost&) = delete;
    LibraryHost& operator=(const LibraryHost&) = delete;

    dkLLCommObject* operator->() const { return object_; }

    static void check(std::uint32_t result, const char* what) {
        if (result == dkOK) return;
        const char* name = dkResultName(result);
        char code[32];
        std::snprintf(code, sizeof code, "camera error 0x%08X", result);
        throw std::runtime_error(std::string(what) + ": " + (name != nullptr ? name : code));
    }

private:
    dkLLCommObject* object_;
};

using Clock = std::chrono::steady_clock;

// Wall time and the whole process's CPU time of one sample.
struct Sample {
    double wall;
    double cpu;
};

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Sample measure(const std::function<void()>& work) {
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    work();
    return {std::chrono::duration<double>(Clock::now() - start).count(),
            processCpuSeconds() - cpuStart};
}

double fastest(const std::vector<Sample>& samples, double Sample::*field) {
    double best = samples.front().*field;
    for (const Sample& sample : samples) best = std::min(best, sample.*field);
    return best;
}

// The samples of the two paths, taken alternately.
struct Paired {
    std::vector<Sample> library;
    std::vector<Sample> raw;

    // Counters: each path's rate in `unit` per second of wall time (`perSample` units a sample)
    // in its fastest sample, the one the machine's other load disturbed least; `ratio`, the
    // library's rate over the raw path's; and `cpu_ratio`, the same for the process's CPU time,
    // which other processes' load hardly moves.
    void report(benchmark::State& state, const std::string& unit, double perSample) const {
        const double libraryRate = perSample / fastest(library, &Sample::wall);
        const double rawRate = perSample / fastest(raw, &Sample::wall);
        state.counters["library_" + unit] = libraryRate;
        state.counters["raw_" + unit] = rawRate;
        state.counters["ratio"] = libraryRate / rawRate;
        state.counters["cpu_ratio"] = fastest(raw, &Sample::cpu) / fastest(library, &Sample::cpu);
    }
};

void failWith(benchmark::State& state, const std::exception& error) {
    state.SkipWithError(error.what());
}

constexpr double kMiB = 1 << 20;

// Runs the library's work and the raw path's alternately, once each an iteration, on the route's
// two cameras, and reports their rates (`perSample` `unit`s a run of the work).
void runPaired(benchmark::State& state, Route route, const std::string& unit, double perSample,
               const std::function<void(LibraryHost&)>& libraryWork,
               const std::function<void(RawHost&)>& rawWork) {
    try {
        const Site& cameras = site(route);
        LibraryHost library(cameras.libraryPath());
        RawHost raw(cameras.rawPath());
        Paired times;
        for (auto _ : state) {
            times.library.push_back(measure([&] { libraryWork(library); }));
            times.raw.push_back(measure([&] { rawWork(raw); }));
        }
        times.report(state, unit, perSample);
    } catch (const std::exception& error) {
        failWith(state, error);
    }
}

// ----- read data phase: getFile, then usbReadData in pieces -------------------------------------

void libraryReadPhase(LibraryHost& host, const std::string& path, std::span<std::uint8_t> piece) {
    std::uint32_t length = 0;
    LibraryHost::check(host->getFile(path.c_str(), &length), "getFile");
    for (std::uint32_t done = 0; done < length;) {
        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(piece.size(), length - done));
        LibraryHost::check(host->usbReadData(piece.data(), size), "usbReadData");
        done += size;
    }
}

void rawReadPhase(RawHost& host, const std::string& path, std::span<std::uint8_t> piece) {
    const std::uint32_t length = host.getFile(path);
    for (std::uint32_t done = 0; done < length;) {
        const auto size = std::min<std::size_t>(piece.size(), length - done);
        host.readExactly(piece.first(size));
        done += static_cast<std::uint32_t>(size);
    }
}

void readPhase(benchmark::State& state, Route route) {
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(state.range(0)));
    runPaired(
        state, route, "MiBps", sizes.readFile / kMiB,
        [&](LibraryHost& host) { libraryReadPhase(host, kReadPath, piece); },
        [&](RawHost& host) { rawReadPhase(host, kReadPath, piece); });
    state.SetBytesProcessed(2 * state.iterations() * std::int64_t{sizes.readFile});
}

// ----- write data phase: putFile in 64 KiB pieces ----------------------------------------------

void writePhase(benchmark::State& state, Route route) {
    std::vector<std::uint8_t> piece(kPutPiece);
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i * 7);
    runPaired(
        state, route, "MiBps", sizes.putTotal / kMiB,
        [&](LibraryHost& host) {
            for (std::uint32_t offset = 0; offset < sizes.putTotal; offset += kPutPiece) {
                LibraryHost::check(host->putFile(kPutPath.c_str(), kPutPiece, offset, piece.data()),
                                   "putFile");
            }
        },
        [&](RawHost& host) {
            for (std::uint32_t offset = 0; offset < sizes.putTotal; offset += kPutPiece) {
                host.putFile(kPutPath, offset, piece);
            }
        });
    state.SetBytesProcessed(2 * state.iterations() * std::int64_t{sizes.putTotal});
}

// ----- non-stream round trip: the battery ------------------------------------------------------

void roundTrip(benchmark::State& state, Route route) {
    runPaired(
        state, route, "trips_per_s", 1,
        [](LibraryHost& host) {
            std::uint32_t battery = 0;
            LibraryHost::check(host->getCameraInfo(kInfoBatteryStatus, &battery), "getCameraInfo");
            benchmark::DoNotOptimize(battery);
        },
        [](RawHost& host) { benchmark::DoNotOptimize(host.battery()); });
}

// ----- idle cost: CPU time of the process while a connected host waits ------------------------

// Percent of one core the whole process used while this thread slept for the idle time.
double idleCorePercent() {
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(sizes.idle);
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    return 100 * (processCpuSeconds() - cpuBefore) / wall;
}

void idleCost(benchmark::State& state, Route route) {
    try {
        const Site& cameras = site(route);
        for (auto _ : state) {
            double libraryPercent = 0;
            double rawPercent = 0;
            {
                // Its listener and dispatcher threads wait for an event or a stop.
                LibraryHost library(cameras.libraryPath());
                libraryPercent = idleCorePercent();
            }
            {
                RawHost raw(cameras.rawPath());
                raw.listen();
                rawPercent = idleCorePercent();
            }
            state.counters["library_core_pct"] = libraryPercent;
            state.counters["raw_core_pct"] = rawPercent;
        }
    } catch (const std::exception& error) {
        failWith(state, error);
    }
}

// ----- memory: peak RSS across a large read phase ---------------------------------------------

// A /proc/self/status field in KiB.
long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

// How far the peak RSS rose above the RSS at the start while `work` ran, in MiB. The peak is
// reset first (clear_refs 5), so earlier benchmarks' peaks do not hide it.
double peakRiseMiB(const std::function<void()>& work) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long start = statusKiB("VmRSS");
    work();
    return static_cast<double>(statusKiB("VmHWM") - start) / 1024;
}

void hostRss(benchmark::State& state) {
    try {
        const Site& cameras = site(Route::Sim);
        LibraryHost library(cameras.libraryPath());
        RawHost raw(cameras.rawPath());
        std::vector<std::uint8_t> piece(kRssPiece);
        for (auto _ : state) {
            state.counters["library_rise_MiB"] =
                peakRiseMiB([&] { libraryReadPhase(library, kRssPath, piece); });
            state.counters["raw_rise_MiB"] =
                peakRiseMiB([&] { rawReadPhase(raw, kRssPath, piece); });
        }
        state.SetBytesProcessed(2 * state.iterations() * static_cast<std::int64_t>(sizes.rssFile));
    } catch (const std::exception& error) {
        failWith(state, error);
    }
}

// The peak RSS of `dklink get` copying the camera file `name` of `card` into `output`, in MiB.
// GNU time starts it and reports its peak: the peak a child's own accounting gives would also
// hold this process's resident size, which the child's address space had until its exec.
double cliPeakMiB(const std::filesystem::path& card, const std::string& name,
                  const std::filesystem::path& output) {
    const std::filesystem::path report = output / "peak";
    std::vector<std::string> arguments{kTime, "-f", "%M", "-o", report.string(), DKLINK_CLI,
                                       "-d", "sim:bench-cli", "--sim-folder", card.string(),
                                       "get", "A:\\" + name, "-o", output.string(), "-f"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // What it says about each file copied is not wanted among the benchmarks' lines.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, kTime, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start dklink");
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("dklink get " + name + " failed");
    }
    std::filesystem::remove(output / name);
    long peakKiB = 0;
    if (!(std::ifstream(report) >> peakKiB)) throw std::runtime_error("no peak from " + report.string());
    return static_cast<double>(peakKiB) / 1024;
}

// A sparse file of `size` bytes.
void makeSparse(const std::filesystem::path& file, std::uint64_t size) {
    std::ofstream{file};
    std::filesystem::resize_file(file, size);
}

// dklink get of the large file against dklink get of a small one: the difference is what the
// large file's size costs.
void cliRss(benchmark::State& state) {
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("dklink-bench-" + std::to_string(getpid()));
    try {
        const std::filesystem::path card = work / "card";
        const std::filesystem::path output = work / "out";
        std::filesystem::create_directories(card);
        std::filesystem::create_directories(output);
        makeSparse(card / "LARGE.BIN", sizes.rssFile);
        makeSparse(card / "SMALL.BIN", sizes.rssSmallFile);
        for (auto _ : state) {
            const double large = cliPeakMiB(card, "LARGE.BIN", output);
            const double small = cliPeakMiB(card, "SMALL.BIN", output);
            state.counters["large_peak_MiB"] = large;
            state.counters["small_peak_MiB"] = small;
            state.counters["rise_MiB"] = large - small;
        }
        state.SetBytesProcessed(state.iterations() *
                                static_cast<std::int64_t>(sizes.rssFile + sizes.rssSmallFile));
    } catch (const std::exception& error) {
        failWith(state, error);
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
}

void registerAll() {
    for (const Route route : {Route::Sim, Route::Usbip}) {
        const std::string road = route == Route::Sim ? "sim" : "usbip";
        benchmark::RegisterBenchmark(("read_phase/" + road).c_str(), readPhase, route)
            ->Arg(4 << 10)
            ->Arg(64 << 10)
            ->Arg(1 << 20)
            ->Iterations(sizes.readIterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("write_phase/" + road).c_str(), writePhase, route)
            ->Iterations(sizes.putIterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("round_trip/" + road).c_str(), roundTrip, route)
            ->Iterations(sizes.roundTrips)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("idle/" + road).c_str(), idleCost, route)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    benchmark::RegisterBenchmark("rss/host", hostRss)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("rss/cli", cliRss)->Iterations(1)->Unit(benchmark::kSecond);
}

}  // namespace
}  // namespace dk::bench

int main(int argc, char** argv) {
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            dk::bench::sizes = dk::bench::kSmoke;
        } else {
            arguments.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    dk::bench::registerAll();
    // A benchmark that failed is skipped with its error; the run fails with it.
    class Failures : public benchmark::ConsoleReporter {
    public:
        void ReportRuns(const std::vector<Run>& runs) override {
            for (const Run& run : runs) failed = failed || run.error_occurred;
            ConsoleReporter::ReportRuns(runs);
        }
        bool failed = false;
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed ? 1 : 0;
}
