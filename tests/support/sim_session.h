// A fixture for a host's session with a simulated camera through the public header: a camera of
// the test's own (factory state) reached over a road of camera_route.h, an object connected to
// it, named objects under a private root, the accelerated clock, and readers for data phases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "sim/storage.h"
#include "support/camera_route.h"
#include "support/listing.h"
#include "support/notification_recorder.h"
#include "support/platform_fixture.h"
#include "support/wire.h"

namespace dk::test {

// How fast the sessions' clock runs: a 30,000 ms wait takes 300 ms (over usbip at most
// kUsbipClockSpeed: 10 s).
inline constexpr double kSimSessionClockSpeed = 100;

// Each session runs over every road to the camera that camera_route.h chooses: a suite on it is
// instantiated with testRoutes().
class SimSession : public PlatformTest, public ::testing::WithParamInterface<Route> {
protected:
    using Bytes = std::vector<std::uint8_t>;

    void SetUp() override {
        PlatformTest::SetUp();
        dk::clock::setSpeed(clockSpeed(GetParam(), kSimSessionClockSpeed));
        // "Routes/Suite" and "Test/usbip" make the camera "Suite-Test-usbip".
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string suite = test->test_suite_name();
        name_ = suite.substr(suite.find('/') + 1) + "-" + test->name();
        std::replace(name_.begin(), name_.end(), '/', '-');
        dk::sim::CameraControl(name_).reset();
        // Encoded before the clock counts: over usbip a camera's work runs against the host's
        // accelerated time-outs, and under load an encoding inside a request could outlast them.
        dk::sim::prepareDefaultPictures();
        route_.emplace(GetParam(), name_);
        ASSERT_FALSE(path().empty()) << route_->error();
        object = DKLL_GetObject();
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(object->openPort(path().c_str()), dkOK);
        ASSERT_EQ(object->connect(0, nullptr, 0), dkOK);
    }
    void TearDown() override {
        DKLL_DeleteObject(object);
        route_.reset();
        PlatformTest::TearDown();
    }

    const std::string& name() const { return name_; }
    const std::string& path() const { return route_->path(); }
    CameraRoute& route() { return *route_; }
    dk::sim::ProtocolControl protocol() const { return dk::sim::ProtocolControl(name()); }

    // Reads a pending phase of `length` bytes in pieces of the given sizes, over and over.
    Bytes readPhase(std::uint32_t length, std::initializer_list<std::uint32_t> pieces = {65536}) {
        Bytes data(length);
        std::uint32_t done = 0;
        for (auto piece = pieces.begin(); done < length;) {
            const std::uint32_t size = std::min(*piece, length - done);
            const std::uint32_t result = object->usbReadData(data.data() + done, size);
            EXPECT_EQ(result, dkOK) << "at " << done;
            if (result != dkOK) break;
            done += size;
            if (++piece == pieces.end()) piece = pieces.begin();
        }
        return data;
    }

    // The whole file, by getFile.
    Bytes readFile(const char* path, std::initializer_list<std::uint32_t> pieces = {65536}) {
        std::uint32_t length = 0;
        EXPECT_EQ(object->getFile(path, &length), dkOK) << path;
        return readPhase(length, pieces);
    }

    // Whether another thread finds the device idle (it would give up after the time-out while
    // this thread kept the access mutex).
    bool idleForOthers() {
        return std::async(std::launch::async, [this] {
                   return object->waitForIdle(0, 0, 0);
               }).get() == dkOK;
    }

    dkLLCommObject* object = nullptr;
    // A callback's recorder for the test: it outlives the object, which TearDown deletes (its
    // threads ended) first, so no late event reaches a recorder that is gone.
    dk::test::NotificationRecorder notifications;

private:
    std::string name_;
    std::optional<CameraRoute> route_;
};

}  // namespace dk::test
