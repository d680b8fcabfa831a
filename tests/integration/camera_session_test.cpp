// A host's session with the simulated camera: connect, settings, events, disconnect, through the
// public header. The camera's own test control injects its faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "support/camera_route.h"
#include "support/notification_recorder.h"
#include "support/platform_fixture.h"

namespace {

namespace hooks = dk::platform::test;

// Each test runs over every road to the camera that camera_route.h chooses.
class CameraSession : public dk::test::PlatformTest,
                      public ::testing::WithParamInterface<dk::test::Route> {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The simulated clock's speed depends on the route, so that the library's waits take a
        // route-dependent amount of real time.
        dk::clock::setSpeed(dk::test::clockSpeed(GetParam(), 50));
        // Each test has its own camera name, so no test sees another's camera.
        name_ = std::string("session-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        camera_.emplace(name_);
        // The camera is put back to its starting state before the route attaches to it and before
        // the object opens the port.
        camera_->reset();
        route_.emplace(GetParam(), name_);
        ASSERT_FALSE(path().empty());
        object = DKLL_GetObject();
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(object->openPort(path().c_str()), dkOK);
    }
    void TearDown() override {
        // The object goes before the route, so its port is closed while the device path still
        // exists.
        DKLL_DeleteObject(object);  // stops what runs and closes the port itself
        route_.reset();
        PlatformTest::TearDown();
    }

    // The camera's name, and the device path of that camera.
    const std::string& name() const { return name_; }
    const std::string& path() const { return route_->path(); }
    // Built afresh by name on each call, so each state() read reflects the camera at that moment.
    dk::sim::ProtocolControl protocol() { return dk::sim::ProtocolControl(name()); }

    dkLLCommObject* object = nullptr;
    dk::test::NotificationRecorder log;

private:
    std::string name_;
    // Optional because the name is known only in SetUp; route_ is reset in TearDown after the
    // object is gone.
    std::optional<dk::sim::CameraControl> camera_;
    std::optional<dk::test::CameraRoute> route_;
};

INSTANTIATE_TEST_SUITE_P(Routes, CameraSession, dk::test::testRoutes(), dk::test::routeTestName);

TEST_P(CameraSession, ConnectsReadsChangesAndHearsTheCameraThenDisconnects) {
    ASSERT_EQ(object->connect(0, dk::test::NotificationRecorder::record, log.userValue()),
              dkOK);
    EXPECT_TRUE(protocol().connected());
    EXPECT_EQ(protocol().state().followUps, 1u) << "entry 27 asks for the follow-up";

    ModelDescrip model{};
    EXPECT_EQ(object->getModelDescrip(&model), dkOK);
    EXPECT_STREQ(model.description, "Alpha 10");
    std::uint8_t functionInfo[816] = {};
    // An 816-byte buffer, of which byte 652 must hold 28.
    EXPECT_EQ(object->getCameraInfo(kInfoFunctionInfo, functionInfo), dkOK);
    EXPECT_EQ(functionInfo[652], 28);

    char owner[] = "Someone";
    EXPECT_EQ(object->setCameraInfo(kInfoOwnerName, owner), dkOK);
    char readBack[32] = {};
    EXPECT_EQ(object->getCameraInfo(kInfoOwnerName, readBack), dkOK);
    EXPECT_STREQ(readBack, "Someone");

    std::uint32_t buzzer = 0;
    EXPECT_EQ(object->setCameraInfo(kInfoBuzzerSetting, &buzzer), dkOK);
    // The buzzer change must be the latest of at least two deliveries recorded since connect.
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.deliveries().back().id, 0x32000009u);

    EXPECT_EQ(object->disconnect(), dkOK);
    EXPECT_FALSE(protocol().connected()) << "the shutdown request reached the camera";
}

TEST_P(CameraSession, ASecondObjectFindsTheCameraInUse) {
    ASSERT_EQ(object->connect(0, nullptr, 0), dkOK);
    dkLLCommObject* second = DKLL_GetObject();
    ASSERT_EQ(second->openPort(path().c_str()), dkOK);
    // The fixture's object already holds the camera, so the second object's connect is refused.
    // Its flag query, disconnect and close still succeed, and the top flag bit is set.
    EXPECT_EQ(second->connect(0, nullptr, 0), dkLLERROR_PORT_IS_IN_USE);
    std::uint32_t flags = 0;
    EXPECT_EQ(second->getCameraPropertyFlags(&flags), dkOK);
    EXPECT_EQ(flags & 0x80000000u, 0x80000000u);
    EXPECT_EQ(second->disconnect(), dkOK);
    EXPECT_EQ(second->closePort(), dkOK);
    DKLL_DeleteObject(second);
}

TEST_P(CameraSession, HandshakeFaultsOfTheCamera) {
    struct Case {
        const char* name;
        std::function<void(dk::sim::ProtocolControl&)> fault;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"cannot wake up", [](auto& p) { p.answerWakeUp(0x45); }, dkLLERROR_PORT_NOT_OPEN},
        {"old RemoteAPI",
         [](auto& p) { p.update([](dk::sim::CameraState& s) { s.remoteApiVersion = 0x00020000; }); },
         dkLLERROR_UNSUPPORTED_VERSION},
        {"negotiation refused", [](auto& p) { p.setNegotiationStatus(1); }, dkLLERROR_NEGOTIATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset camera, so an earlier case's fault does not carry into the
        // next one.
        dk::sim::CameraControl(name()).reset();
        auto control = protocol();
        c.fault(control);
        EXPECT_EQ(object->connect(0, nullptr, 0), c.result);
        // A handshake that fails must leave no thread of the object running.
        EXPECT_EQ(hooks::runningThreadCount(), 0u);
    }
}

TEST_P(CameraSession, EventsArriveWhateverTheirPacketsAndGarbledOnesAreDropped) {
    ASSERT_EQ(object->connect(0, dk::test::NotificationRecorder::record, log.userValue()),
              dkOK);
    auto control = protocol();
    const std::uint8_t payload[] = {1, 2, 3, 4, 5, 6, 7, 8};
    control.setEventPackets({8, 64});  // the short start
    control.raiseEvent(0x30000001, payload);
    // The same 8-byte payload, split into packets of the given sizes; an empty list goes back to
    // the default split.
    control.setEventPackets({12, 4});
    control.raiseEvent(0x30000002, payload);
    control.setEventPackets({});
    control.garbleNextEvent(dk::sim::EventGarble::ZeroLength);
    // A zero-length event is dropped, so 0x30000003 never reaches the callback.
    control.raiseEvent(0x30000003, payload);
    // An oversize event is dropped; the packet that would have carried it past 64 bytes (the
    // next event's) goes with it, and reassembly starts afresh after that.
    control.garbleNextEvent(dk::sim::EventGarble::Oversize);
    control.raiseEvent(0x30000004, payload);
    control.raiseEvent(0x30000005, payload);
    control.raiseEvent(0x30000006, payload);
    // After waiting for three deliveries, exactly three must be present: the first two events and
    // the one after the oversize pair.
    ASSERT_TRUE(log.waitFor(3));
    const auto events = log.deliveries();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, 0x30000001u);
    EXPECT_EQ(events[1].id, 0x30000002u);
    EXPECT_EQ(events[2].id, 0x30000006u);
    for (const auto& event : events) {
        EXPECT_EQ(event.payload, std::vector<std::uint8_t>(payload, payload + 8));
    }
}

// Deleting a connected object stops its threads and closes its port first.
TEST_P(CameraSession, DeletingAConnectedObjectLeavesNothingRunning) {
    dkLLCommObject* second = DKLL_GetObject();
    ASSERT_EQ(second->openPort(path().c_str()), dkOK);
    ASSERT_EQ(second->connect(0, nullptr, 0), dkOK);
    // Connecting starts two threads of the object; deleting it must stop both.
    EXPECT_EQ(hooks::runningThreadCount(), 2u);
    DKLL_DeleteObject(second);
    EXPECT_EQ(hooks::runningThreadCount(), 0u);
}

}  // namespace
