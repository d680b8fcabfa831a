// The object's lifetime against its own notification threads: callbacks that use, disconnect or
// delete their object while the host stops or deletes it. Each test ends with no library thread
// left; the sanitizer build shows any use of freed memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "boundary/comm_object.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "support/camera_route.h"
#include "support/platform_fixture.h"

namespace {

namespace hooks = dk::platform::test;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        sleepMs(1);
    }
    return condition();
}

// What a callback of these tests does; it runs on the object's dispatcher thread.
struct Scene {
    dkLLCommObject* object = nullptr;
    std::atomic<int> stage{0};
    std::atomic<bool> hostDeleting{false};
};

// Each test runs over every road to the camera that camera_route.h chooses.
class ObjectLifetime : public dk::test::PlatformTest,
                       public ::testing::WithParamInterface<dk::test::Route> {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The stop's 5,000 ms wait is 100 ms of real time (1 s over usbip).
        dk::clock::setSpeed(dk::test::clockSpeed(GetParam(), 50));
        name_ = std::string("lifetime-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dk::sim::CameraControl(name_).reset();
        route_.emplace(GetParam(), name_);
        ASSERT_FALSE(route_->path().empty());
        scene.object = DKLL_GetObject();
        ASSERT_NE(scene.object, nullptr);
        ASSERT_EQ(scene.object->openPort(route_->path().c_str()), dkOK);
    }
    void TearDown() override {
        route_.reset();
        PlatformTest::TearDown();
    }

    void connectWith(NotificationCallback callback) {
        ASSERT_EQ(scene.object->connect(0, callback, reinterpret_cast<std::uintptr_t>(&scene)),
                  dkOK);
    }
    void raiseEvent() { dk::sim::ProtocolControl(name_).raiseEvent(0x32000009, {}); }

    dk::sim::CameraControl camera() { return dk::sim::CameraControl(name_); }
    HANDLE accessMutex() const { return static_cast<dk::CommObject*>(scene.object)->m_mutex; }

    static Scene& sceneOf(std::uintptr_t user) { return *reinterpret_cast<Scene*>(user); }

    Scene scene;

private:
    std::string name_;
    std::optional<dk::test::CameraRoute> route_;
};

INSTANTIATE_TEST_SUITE_P(Routes, ObjectLifetime, dk::test::testRoutes(), dk::test::routeTestName);

// A callback blocked on its own object's access mutex outlives disconnect's stop; the host then
// closes the port and deletes the object. The deletion waits for the thread, which still uses
// the object after the stop has let it go.
TEST_P(ObjectLifetime, DeletionWaitsForACallbackThatOutlivedTheStop) {
    static HANDLE mutex = nullptr;
    const NotificationCallback callback = [](std::uint32_t, const void*, std::uint32_t,
                                             std::uintptr_t user) -> std::uint32_t {
        Scene& own = sceneOf(user);
        own.stage = 1;
        // Wait until disconnect holds the access mutex, then wait for it as any operation does.
        while (WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) {
            ReleaseMutex(mutex);
            sleepMs(1);
        }
        EXPECT_EQ(own.object->waitForIdle(0, 0, 0), dkOK);
        own.stage = 2;
        while (!own.hostDeleting) sleepMs(1);
        sleepMs(20);  // the host is inside DKLL_DeleteObject by now
        EXPECT_EQ(own.object->noOperation(0), dkOK);
        EXPECT_EQ(own.object->waitForIdle(0, 0, 0), dkOK);
        own.stage = 3;
        return 0;
    };
    mutex = accessMutex();
    hooks::TraceCapture trace;
    connectWith(callback);
    raiseEvent();
    ASSERT_TRUE(eventually([&] { return scene.stage >= 1; }));
    EXPECT_EQ(scene.object->disconnect(), dkOK);
    EXPECT_TRUE(trace.contains("m_hEventCheckThread\x83X\x83\x8C\x83" "b\x83h\x82\xF0\x8FI\x97\xB9"
                               "\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD"))
        << "the stop gave up on the callback's thread";
    scene.object->closePort();
    scene.hostDeleting = true;
    DKLL_DeleteObject(scene.object);
    EXPECT_EQ(scene.stage, 3);
    EXPECT_EQ(hooks::runningThreadCount(), 0u);
}

// A callback that deletes its own object: its thread finishes the deletion once the callback has
// returned.
TEST_P(ObjectLifetime, ACallbackMayDeleteItsOwnObject) {
    const NotificationCallback callback = [](std::uint32_t, const void*, std::uint32_t,
                                             std::uintptr_t user) -> std::uint32_t {
        Scene& own = sceneOf(user);
        DKLL_DeleteObject(own.object);
        own.stage = 1;
        return 0;
    };
    connectWith(callback);
    raiseEvent();
    ASSERT_TRUE(eventually([&] { return scene.stage == 1 && hooks::runningThreadCount() == 0; }));
    if (dk::test::cameraSeesPortsOpen(GetParam())) {
        EXPECT_EQ(camera().openPorts(), 0u) << "the port was closed";
    }
}

// The host deletes the object while its callback's disconnect is still running: both stop the
// threads, one after the other, and each resource is released once.
TEST_P(ObjectLifetime, DeletionRacingACallbacksDisconnect) {
    const NotificationCallback callback = [](std::uint32_t, const void*, std::uint32_t,
                                             std::uintptr_t user) -> std::uint32_t {
        Scene& own = sceneOf(user);
        own.stage = 1;
        EXPECT_EQ(own.object->disconnect(), dkOK);
        own.stage = 2;
        return 0;
    };
    connectWith(callback);
    // The shutdown request is answered late, so that the host's deletion starts its stop while
    // the callback's disconnect has yet to reach its own.
    camera().delayNext(dk::sim::Endpoint::Control, 2000);
    raiseEvent();
    ASSERT_TRUE(eventually([&] { return scene.stage >= 1; }));
    DKLL_DeleteObject(scene.object);
    EXPECT_EQ(scene.stage, 2);
    EXPECT_EQ(hooks::runningThreadCount(), 0u);
}

}  // namespace
