// Fault sweeps: a whole connect and disconnect runs with the N-th allocation (or event, mutex,
// thread creation) failing, for N = 1, 2, ... until a run no longer reaches the injection. Every
// run must end with a documented result, the same object able to connect again, nothing left
// behind (handles, threads, memory blocks, local memory), and the access mutex free.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "base/clock.h"
#include "boundary/comm_object.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "sim/control.h"
#include "support/camera_route.h"
#include "support/platform_fixture.h"
#include "util/memory_block.h"

namespace {

namespace hooks = dk::platform::test;

const std::set<std::uint32_t> kConnectResults = {
    dkOK,           dkLLERROR_COMMUNICATION, dkLLERROR_MEMORY,         dkLLERROR_NEGOTIATION,
    dkLLERROR_PORT_NOT_OPEN, dkLLERROR_INVALID_PARAMETER,
};

struct Sweep {
    hooks::Resource resource;
    const char* name;
};

// Each sweep runs over every road to the camera that camera_route.h chooses.
class FaultSweep : public dk::test::PlatformTest,
                   public ::testing::WithParamInterface<std::tuple<Sweep, dk::test::Route>> {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        dk::clock::setSpeed(dk::test::clockSpeed(std::get<1>(GetParam()), 50));
    }
};

TEST_P(FaultSweep, ConnectAndDisconnectSurviveEveryFailure) {
    const auto [sweep, road] = GetParam();
    const std::string name = std::string("sweep-") + sweep.name + "-" + dk::test::routeName(road);
    const dk::test::CameraRoute route(road, name);
    const std::string& path = route.path();
    ASSERT_FALSE(path.empty());
    const std::size_t blocks = dk::memory_block_test::liveBlockCount();
    const std::size_t handles = hooks::openHandleCount();
    const std::size_t localAllocations = hooks::localAllocCount();

    bool reached = true;
    unsigned n = 1;
    for (; reached && n < 500; ++n) {
        SCOPED_TRACE(n);
        dk::sim::CameraControl(name).reset();
        dkLLCommObject* object = DKLL_GetObject();
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(object->openPort(path.c_str()), dkOK);

        hooks::failNth(sweep.resource, n);
        const std::uint32_t result = object->connect(0, nullptr, 0);
        reached = hooks::injectionHit(sweep.resource);
        hooks::clearFailures();
        EXPECT_EQ(kConnectResults.count(result), 1u) << std::hex << result;
        // A failed attempt leaves nothing in the way of the next one on the same object.
        const std::uint32_t retry = object->connect(0, nullptr, 0);
        EXPECT_TRUE(retry == dkOK || retry == dkLLERROR_PORT_IS_IN_USE) << std::hex << retry;

        object->disconnect();
        // Nobody keeps the access mutex: another thread gains it at once.
        const HANDLE access = static_cast<dk::CommObject*>(object)->m_mutex;
        if (access != nullptr) {
            std::thread([access] {
                EXPECT_EQ(WaitForSingleObject(access, 0), WAIT_OBJECT_0);
                ReleaseMutex(access);
            }).join();
        }
        object->closePort();
        DKLL_DeleteObject(object);

        EXPECT_EQ(hooks::runningThreadCount(), 0u);
        EXPECT_EQ(hooks::openHandleCount(), handles);
        EXPECT_EQ(dk::memory_block_test::liveBlockCount(), blocks);
        EXPECT_EQ(hooks::localAllocCount(), localAllocations);
    }
    EXPECT_FALSE(reached) << "the sweep did not reach a clean run";
    EXPECT_GT(n, 2u) << "connect makes more than one of these";
}

INSTANTIATE_TEST_SUITE_P(Resources, FaultSweep,
                         ::testing::Combine(
                             ::testing::Values(Sweep{hooks::Resource::Allocation, "allocation"},
                                               Sweep{hooks::Resource::Event, "event"},
                                               Sweep{hooks::Resource::Mutex, "mutex"},
                                               Sweep{hooks::Resource::Thread, "thread"}),
                             dk::test::testRoutes()),
                         [](const auto& sweep) {
                             return std::string(std::get<0>(sweep.param).name) + "_" +
                                    dk::test::routeName(std::get<1>(sweep.param));
                         });

}  // namespace
