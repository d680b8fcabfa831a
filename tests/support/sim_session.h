// A fixture for a host's session with a simulated camera through the public header: a camera of
// the test's own (factory state), an object connected to it, named objects under a private
// root, the accelerated clock, and readers for data phases.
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
#include "support/camera_route.h"
#include "support/platform_fixture.h"
#include "support/wire.h"

namespace dk::test {

// One entry of the camera's directory listing (its format is the simulated camera's own).
struct ListedEntry {
    std::string name;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::uint32_t time = 0;  // last change, camera time
};

// The entries of a listing of one directory: a u32 count, then that many records.
inline std::vector<ListedEntry> parseListing(const std::vector<std::uint8_t>& data) {
    const auto load32 = [&data](std::size_t at) { return wire::get32(data, at); };
    std::vector<ListedEntry> out;
    if (data.size() < 4) return out;
    const std::uint32_t count = load32(0);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count && at + 22 <= data.size(); ++i) {
        const std::size_t nameLength = data[at + 20] | (data[at + 21] << 8);
        if (at + 22 + nameLength > data.size()) break;
        out.push_back({std::string(data.begin() + static_cast<std::ptrdiff_t>(at + 22),
                                   data.begin() + static_cast<std::ptrdiff_t>(at + 22 + nameLength)),
                       load32(at + 4), load32(at + 8) | (std::uint64_t{load32(at + 12)} << 32),
                       load32(at + 16)});
        at += load32(at);
    }
    return out;
}

// How fast the sessions' clock runs: a 30,000 ms wait takes 300 ms.
inline constexpr double kSimSessionClockSpeed = 100;

class SimSession : public PlatformTest {
protected:
    using Bytes = std::vector<std::uint8_t>;

    // The camera is reached over the first road camera_route.h chooses (sim: unless told).
    void SetUp() override {
        PlatformTest::SetUp();
        dk::clock::setSpeed(clockSpeed(primaryRoute(), kSimSessionClockSpeed));
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string(test->test_suite_name()) + "-" + test->name();
        dk::sim::CameraControl(name_).reset();
        route_.emplace(primaryRoute(), name_);
        ASSERT_FALSE(route_->path().empty()) << route_->error();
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

private:
    std::string name_;
    std::optional<CameraRoute> route_;
};

}  // namespace dk::test
