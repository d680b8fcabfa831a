// Many host threads on one connected object, for a bounded time: operations interleave with
// settings changes and the notifications they raise. Every operation must succeed with a value
// the camera can have held, every notification must arrive intact, and nothing may be left
// behind. The ThreadSanitizer build runs it too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "sim/control.h"
#include "support/camera_route.h"
#include "support/notification_recorder.h"
#include "support/platform_fixture.h"

namespace {

constexpr int kThreads = 8;
constexpr auto kDuration = std::chrono::milliseconds(1500);

// Over every road to the camera that camera_route.h chooses.
class Stress : public dk::test::PlatformTest,
               public ::testing::WithParamInterface<dk::test::Route> {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The dispatcher's 50 ms spacing is 2.5 ms of real time; a 30,000 ms wait for the access
        // mutex is still 1.5 s, far beyond what eight threads make each other wait.
        dk::clock::setSpeed(20);
    }
};

INSTANTIATE_TEST_SUITE_P(Routes, Stress, dk::test::testRoutes(), dk::test::routeTestName);

TEST_P(Stress, EightThreadsOnOneObjectWhileSettingsChangeAndEventsArrive) {
    const std::string name = "stress-" + dk::test::routeName(GetParam());
    dk::sim::CameraControl(name).reset();
    const dk::test::CameraRoute route(GetParam(), name);
    ASSERT_FALSE(route.path().empty());
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->openPort(route.path().c_str()), dkOK);
    dk::test::NotificationRecorder log;
    ASSERT_EQ(object->connect(0, dk::test::NotificationRecorder::record, log.userValue()), dkOK);

    std::atomic<int> failures{0};
    std::atomic<int> changes{0};
    std::atomic<long> operations{0};
    const auto until = std::chrono::steady_clock::now() + kDuration;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
                std::uint32_t result = dkOK;
                // Thread 0 changes a setting every few milliseconds, each change raising an event;
                // the others read and wait.
                switch (t == 0 ? 0 : 1 + (i + static_cast<std::uint32_t>(t)) % 4) {
                    case 0: {
                        std::uint32_t buzzer = i & 1;
                        result = object->setCameraInfo(kInfoBuzzerSetting, &buzzer);
                        if (result == dkOK) ++changes;
                        std::this_thread::sleep_for(std::chrono::milliseconds(3));
                        break;
                    }
                    case 1: {
                        std::uint32_t buzzer = 7;
                        result = object->getCameraInfo(kInfoBuzzerSetting, &buzzer);
                        if (result == dkOK && buzzer > 1) ++failures;
                        break;
                    }
                    case 2: {
                        std::uint32_t battery = 0;
                        result = object->getCameraInfo(kInfoBatteryStatus, &battery);
                        if (result == dkOK && battery != 100) ++failures;
                        break;
                    }
                    case 3: {
                        ModelDescrip model{};
                        result = object->getModelDescrip(&model);
                        if (result == dkOK && std::strcmp(model.description, "Alpha 10") != 0) {
                            ++failures;
                        }
                        break;
                    }
                    default:
                        result = object->waitForIdle(0, 0, 0);
                        break;
                }
                if (result != dkOK) ++failures;
                ++operations;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(failures, 0);
    EXPECT_GT(operations, kThreads);
    // Every change raised one event; the dispatcher hands them over one at a time.
    ASSERT_TRUE(log.waitFor(static_cast<std::size_t>(changes.load())));
    const auto deliveries = log.deliveries();
    EXPECT_EQ(deliveries.size(), static_cast<std::size_t>(changes.load()));
    for (const auto& delivery : deliveries) {
        EXPECT_EQ(delivery.id, 0x32000009u);
        ASSERT_EQ(delivery.payload.size(), 4u);
        EXPECT_LE(delivery.payload[0], 1);
    }
    EXPECT_EQ(object->disconnect(), dkOK);
    object->closePort();
    DKLL_DeleteObject(object);
}

}  // namespace
