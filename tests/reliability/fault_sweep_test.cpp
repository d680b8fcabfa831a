// Fault sweeps over the whole table of operations, on a connected simulated camera:
// - every camera fault the simulator can inject that reaches the operation's traffic, one at a
//   time;
// - every allocation, event, mutex and thread creation made during the operation failing, the
//   N-th for N = 1, 2, ... until a run no longer reaches the injection.
// After each run: a documented result, no wait past the operation's own time-outs, the access
// mutex free once the host ended any data phase, nothing left behind, and a disconnect and a
// reconnect on the same object that work.
//
// DKLINK_SWEEP_OPERATIONS=all sweeps all 49 operations (the manual run); the suite sweeps a
// spread of them that covers every shape of traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "boundary/comm_object.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "reliability/operation_table.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "support/platform_fixture.h"
#include "util/memory_block.h"

namespace {

namespace hooks = dk::platform::test;
using dk::reliability::Operation;
using dk::reliability::OperationRun;
using dk::reliability::Shape;
using dk::sim::Endpoint;

// Under the sanitizers every step takes many times as long in real time, which an accelerated
// clock turns into virtual time past the bounds; the clock runs slower there, and
// DKLINK_SWEEP_CLOCK_SPEED sets it for slower tools still (Valgrind: 1).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kDefaultClockSpeed = 10;
#else
constexpr double kDefaultClockSpeed = 50;
#endif

double clockSpeed() {
    static const double speed = [] {
        const char* chosen = std::getenv("DKLINK_SWEEP_CLOCK_SPEED");
        const double value = chosen != nullptr ? std::atof(chosen) : 0;
        return value > 0 ? value : kDefaultClockSpeed;
    }();
    return speed;
}
// The longest bound of one exchange is a listing's 180,000 ms; an operation that chains
// exchanges (the drive list: one per drive after the strings) stays within their sum, and none
// chains more than this allows.
constexpr std::uint64_t kLongestRunMs = 200000;
constexpr std::uint32_t kRefusal = 0x80000005;

enum class Fault {
    StallBulkIn,
    StallBulkOut,
    ShortReply,
    WrongCategory,
    WrongIdentifier,
    RefusedRequest,
    WrongLength,
    TruncatedData,
    StalledData,
    GarbledInterrupt,
    RefusedAnnouncement,
    RefusedNegotiation,
    RefusedShutdown,
    UnplugMidOperation,
    UnplugMidDataPhase,
};

struct FaultCase {
    Fault fault;
    const char* name;
    std::set<Shape> reaches;
};

const std::vector<FaultCase>& faultCases() {
    const std::set<Shape> exchanges = {Shape::NonStream, Shape::StreamIn, Shape::StreamOut};
    const std::set<Shape> dataPhases = {Shape::StreamIn, Shape::PhaseRead};
    const std::set<Shape> talking = {Shape::NonStream, Shape::StreamIn, Shape::StreamOut,
                                     Shape::Connection, Shape::PhaseRead};
    std::set<Shape> every = talking;
    every.insert(Shape::Local);
    static const std::vector<FaultCase> cases = {
        {Fault::StallBulkIn, "stall_bulk_in", exchanges},
        {Fault::StallBulkOut, "stall_bulk_out", exchanges},
        {Fault::ShortReply, "short_reply", exchanges},
        {Fault::WrongCategory, "wrong_category", exchanges},
        {Fault::WrongIdentifier, "wrong_identifier", exchanges},
        {Fault::RefusedRequest, "refused_request", exchanges},
        {Fault::WrongLength, "wrong_length", dataPhases},
        {Fault::TruncatedData, "truncated_data", dataPhases},
        {Fault::StalledData, "stalled_data", dataPhases},
        {Fault::GarbledInterrupt, "garbled_interrupt", every},
        {Fault::RefusedAnnouncement, "refused_announcement", {Shape::StreamOut}},
        {Fault::RefusedNegotiation, "refused_negotiation", {Shape::Connection}},
        {Fault::RefusedShutdown, "refused_shutdown", {Shape::Connection}},
        {Fault::UnplugMidOperation, "unplug_mid_operation", talking},
        {Fault::UnplugMidDataPhase, "unplug_mid_data_phase", dataPhases},
    };
    return cases;
}

bool documented(std::uint32_t result) {
    static const std::set<std::uint32_t> codes = {
#define DK_RESULT_CODE(name, value) value,
        DKLINK_RESULT_CODES(DK_RESULT_CODE)
#undef DK_RESULT_CODE
    };
    // Camera errors pass through as the camera's own codes.
    return codes.count(result) == 1 || (result & 0x80000000u) != 0;
}

bool sweepAll() {
    const char* which = std::getenv("DKLINK_SWEEP_OPERATIONS");
    return which != nullptr && std::string(which) == "all";
}

// The operations of a sweep: all, or every third one with each shape kept.
std::vector<const Operation*> sweptOperations() {
    std::vector<const Operation*> swept;
    std::set<Shape> shapes;
    for (const Operation& operation : dk::reliability::operations()) {
        if (sweepAll() || operation.slot % 3 == 0 || shapes.insert(operation.shape).second) {
            swept.push_back(&operation);
        }
    }
    return swept;
}

bool accessMutexFree(dkLLCommObject* object) {
    const HANDLE access = static_cast<dk::CommObject*>(object)->m_mutex;
    if (access == nullptr) return true;
    bool free = false;
    std::thread([&] {
        free = WaitForSingleObject(access, 0) == WAIT_OBJECT_0;
        if (free) ReleaseMutex(access);
    }).join();
    return free;
}

bool ownsPhase(dkLLCommObject* object) {
    return static_cast<dk::CommObject*>(object)->ownsPendingPhase();
}

class ReliabilitySweep : public dk::test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        dk::clock::setSpeed(clockSpeed());
        blocks_ = dk::memory_block_test::liveBlockCount();
    }

    // A connected object on a fresh camera.
    std::unique_ptr<OperationRun> start(const std::string& camera) {
        dk::sim::CameraControl(camera).reset();
        auto run = std::make_unique<OperationRun>();
        run->path = "sim:" + camera;
        run->object = DKLL_GetObject();
        if (run->object == nullptr || run->object->openPort(run->path.c_str()) != dkOK ||
            run->object->connect(0, nullptr, 0) != dkOK) {
            ADD_FAILURE() << "no connected object";
            return nullptr;
        }
        return run;
    }

    // The preparation, `arm`, the call, the reading of any phase it opened, then `disarm`, on a
    // thread of their own (a phase, like an injected creation failure, belongs to the thread
    // that made it), so that a hang fails the sweep instead of stalling it. The outcome is the
    // first failure, or dkOK.
    struct Steps {
        std::function<void()> arm;
        std::function<void()> midPhase;
        std::function<void()> disarm;
    };
    std::uint32_t prepareAndCall(const Operation& operation, OperationRun& run,
                                 const Steps& steps) {
        const hooks::TraceCapture trace;
        std::uint64_t took = 0;
        auto done = std::async(std::launch::async, [&] {
            if (!operation.prepare(run)) {
                ADD_FAILURE() << "preparation failed";
                return dkOK;
            }
            steps.arm();
            const std::uint64_t begun = dk::clock::now();
            std::uint32_t result = operation.call(run);
            if (result == dkOK && operation.shape == Shape::StreamIn && run.length > 0 &&
                ownsPhase(run.object)) {
                if (steps.midPhase) steps.midPhase();
                std::vector<std::uint8_t> piece(4096);
                for (std::uint32_t left = run.length; left > 0 && result == dkOK;) {
                    const std::uint32_t n = std::min<std::uint32_t>(left, 4096);
                    result = run.object->usbReadData(piece.data(), n);
                    left -= n;
                }
            }
            took = dk::clock::now() - begun;
            if (steps.disarm) steps.disarm();
            // A phase the host gave up on ends with abortTransfer; its result does not matter
            // here, only that the phase ends.
            if (ownsPhase(run.object)) run.object->abortTransfer(1);
            EXPECT_FALSE(ownsPhase(run.object)) << "abortTransfer(1) left the phase";
            return result;
        });
        const auto limit = std::chrono::milliseconds(
            static_cast<std::int64_t>(kLongestRunMs / clockSpeed()) + 20000);
        if (done.wait_for(limit) != std::future_status::ready) {
            std::fprintf(stderr, "%s hung\n", operation.name);
            std::abort();  // the thread cannot be taken back; the hang is the finding
        }
        const std::uint32_t result = done.get();
        EXPECT_LE(took, kLongestRunMs) << "waited past its time-outs";
        if (took > kLongestRunMs) {
            for (const std::string& line : trace.texts()) std::printf("  trace: %s\n", line.c_str());
        }
        return result;
    }

    // Checks what the run left, then that the object disconnects and connects again, and
    // deletes it.
    void finish(const Operation& operation, OperationRun& run, std::uint32_t result,
                bool refusedShutdown = false) {
        EXPECT_TRUE(documented(result)) << std::hex << result;
        EXPECT_TRUE(accessMutexFree(run.object)) << "the access mutex is held";
        const std::string camera = run.path.substr(4);
        dk::sim::CameraControl control(camera);
        dk::sim::ProtocolControl protocol(camera);
        // The camera keeps its session when it refused to shut down, or when the host closed the
        // port without disconnecting; the next connect then finds it in use, as it would find
        // another host's.
        const bool mayKeepSession = refusedShutdown || operation.shape == Shape::Local;
        protocol.setNegotiationStatus(0);
        protocol.setShutDownStatus(0);
        const std::uint32_t disconnected = run.object->disconnect();
        EXPECT_TRUE(documented(disconnected)) << std::hex << disconnected;
        const bool keptSession = control.plugged() && protocol.connected();
        EXPECT_TRUE(!keptSession || mayKeepSession) << "the camera kept a session the host ended";
        run.object->closePort();
        if (!control.plugged()) control.replug();
        EXPECT_EQ(run.object->openPort(run.path.c_str()), dkOK);
        const std::uint32_t reconnected = run.object->connect(0, nullptr, 0);
        EXPECT_EQ(reconnected, keptSession ? dkLLERROR_PORT_IS_IN_USE : dkOK) << "no reconnect";
        EXPECT_EQ(run.object->disconnect(), dkOK);
        run.object->closePort();
        DKLL_DeleteObject(run.object);
        EXPECT_EQ(hooks::runningThreadCount(), 0u) << "threads left";
        EXPECT_EQ(hooks::openHandleCount(), 0u) << "handles left";
        EXPECT_EQ(hooks::localAllocCount(), 0u) << "local memory left";
        EXPECT_EQ(dk::memory_block_test::liveBlockCount(), blocks_) << "memory blocks left";
    }

    std::size_t blocks_ = 0;
};

// Arms `fault` on `camera`; what must happen while the call runs is returned (unplugging).
void inject(Fault fault, const std::string& camera) {
    dk::sim::CameraControl control(camera);
    dk::sim::ProtocolControl protocol(camera);
    switch (fault) {
        case Fault::StallBulkIn: control.stallNext(Endpoint::BulkIn); break;
        case Fault::StallBulkOut: control.stallNext(Endpoint::BulkOut); break;
        case Fault::ShortReply: protocol.shortenNextFrame(6); break;
        case Fault::WrongCategory: protocol.setNextFrameCategory(0x7777); break;
        case Fault::WrongIdentifier: protocol.setNextReplyId(0x0BADF00D); break;
        case Fault::RefusedRequest: protocol.refuseNextRequest(kRefusal); break;
        case Fault::WrongLength: protocol.misannounceNextData(1000); break;
        case Fault::TruncatedData: protocol.withholdNextData(700); break;
        case Fault::StalledData: protocol.stallNextData(100); break;
        case Fault::GarbledInterrupt: {
            const std::uint8_t payload[8] = {1, 2, 3, 4};
            protocol.garbleNextEvent(dk::sim::EventGarble::Oversize);
            protocol.raiseEvent(0x30000001, payload);
            protocol.garbleNextEvent(dk::sim::EventGarble::ZeroLength);
            protocol.raiseEvent(0x30000002, payload);
            break;
        }
        case Fault::RefusedAnnouncement: protocol.refuseNextAnnouncement(kRefusal); break;
        case Fault::RefusedNegotiation: protocol.setNegotiationStatus(kRefusal); break;
        case Fault::RefusedShutdown: protocol.setShutDownStatus(kRefusal); break;
        case Fault::UnplugMidOperation:
            // The camera holds its next answer back; the cable goes while the host waits.
            control.delayNext(Endpoint::BulkIn, 400);
            control.delayNext(Endpoint::Control, 400);
            break;
        case Fault::UnplugMidDataPhase: break;
    }
}

struct Tally {
    int runs = 0;
    std::map<std::uint32_t, int> results;
};

TEST_F(ReliabilitySweep, EveryOperationSurvivesEveryCameraFault) {
    Tally tally;
    for (const Operation* operation : sweptOperations()) {
        for (const FaultCase& fault : faultCases()) {
            if (fault.reaches.count(operation->shape) == 0) continue;
            SCOPED_TRACE(std::string(operation->name) + " / " + fault.name);
            const std::string camera = "reliability-fault";
            const std::unique_ptr<OperationRun> run = start(camera);
            ASSERT_NE(run, nullptr);
            // A read phase's faults are armed before the phase is opened, the others between
            // the preparation and the call.
            const bool phaseFault = operation->shape == Shape::PhaseRead;
            if (phaseFault) inject(fault.fault, camera);
            std::thread unplugger;
            const auto arm = [&] {
                if (!phaseFault) inject(fault.fault, camera);
                if (phaseFault && fault.fault == Fault::UnplugMidDataPhase) {
                    dk::sim::CameraControl(camera).unplug();
                }
                if (fault.fault == Fault::UnplugMidOperation) {
                    unplugger = std::thread([camera] {
                        dk::clock::sleep(150);
                        dk::sim::CameraControl(camera).unplug();
                    });
                }
            };
            const auto midPhase = [&] {
                if (fault.fault == Fault::UnplugMidDataPhase) {
                    dk::sim::CameraControl(camera).unplug();
                }
            };
            const std::uint32_t result = prepareAndCall(*operation, *run, {arm, midPhase, {}});
            if (unplugger.joinable()) unplugger.join();
            ++tally.runs;
            ++tally.results[result];
            if (std::getenv("DKLINK_SWEEP_VERBOSE") != nullptr) {
                std::printf("%-32s %-22s 0x%08X\n", operation->name, fault.name, result);
            }
            finish(*operation, *run, result, fault.fault == Fault::RefusedShutdown);
            if (HasFailure()) return;
        }
    }
    std::string summary;
    for (const auto& [result, count] : tally.results) {
        char line[48];
        std::snprintf(line, sizeof line, " 0x%08X x%d", result, count);
        summary += line;
    }
    std::printf("%d fault runs over %zu operations; results:%s\n", tally.runs,
                sweptOperations().size(), summary.c_str());
}

struct Resource {
    hooks::Resource resource;
    const char* name;
};

TEST_F(ReliabilitySweep, EveryOperationSurvivesEveryCreationFailure) {
    const Resource resources[] = {{hooks::Resource::Allocation, "allocation"},
                                  {hooks::Resource::Event, "event"},
                                  {hooks::Resource::Mutex, "mutex"},
                                  {hooks::Resource::Thread, "thread"}};
    int runs = 0;
    int injected = 0;
    for (const Operation* operation : sweptOperations()) {
        for (const Resource& resource : resources) {
            bool reached = true;
            for (unsigned n = 1; reached; ++n) {
                SCOPED_TRACE(std::string(operation->name) + " / " + resource.name + " #" +
                             std::to_string(n));
                ASSERT_LT(n, 200u) << "no clean run";
                const std::string camera = "reliability-creation";
                const std::unique_ptr<OperationRun> run = start(camera);
                ASSERT_NE(run, nullptr);
                const std::uint32_t result = prepareAndCall(
                    *operation, *run,
                    {[&] { hooks::failNth(resource.resource, n); }, {},
                     [&] {
                         reached = hooks::injectionHit(resource.resource);
                         hooks::clearFailures();
                     }});
                ++runs;
                if (reached) ++injected;
                finish(*operation, *run, result);
                if (HasFailure()) return;
            }
        }
    }
    std::printf("%d creation-failure runs over %zu operations, %d with a failure injected\n",
                runs, sweptOperations().size(), injected);
}

}  // namespace
