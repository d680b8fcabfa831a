// A fixture for a host's session with a simulated camera through the public header: a camera of
// the test's own (factory state), an object connected to it, named objects under a private
// root, the accelerated clock, and readers for data phases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "support/listing.h"
#include "support/platform_fixture.h"
#include "support/wire.h"

namespace dk::test {

// How fast the sessions' clock runs: a 30,000 ms wait takes 300 ms.
inline constexpr double kSimSessionClockSpeed = 100;

class SimSession : public PlatformTest {
protected:
    using Bytes = std::vector<std::uint8_t>;

    void SetUp() override {
        PlatformTest::SetUp();
        dk::clock::setSpeed(kSimSessionClockSpeed);
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::string("sim:") + test->test_suite_name() + "-" + test->name();
        dk::sim::CameraControl(name()).reset();
        object = DKLL_GetObject();
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(object->openPort(path_.c_str()), dkOK);
        ASSERT_EQ(object->connect(0, nullptr, 0), dkOK);
    }
    void TearDown() override {
        DKLL_DeleteObject(object);
        PlatformTest::TearDown();
    }

    std::string name() const { return path_.substr(4); }
    const std::string& path() const { return path_; }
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

private:
    std::string path_;
};

}  // namespace dk::test
