// A camera on the kernel's USB stack pulled out in the middle of a large read: the read fails,
// every later operation fails at once, and deleting the object leaves nothing running. It runs
// only over the usb road (camera_route.h), which needs vhci-hcd: scripts/vm-test.sh chooses it
// inside its virtual machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "sim/control.h"
#include "support/camera_route.h"
#include "support/platform_fixture.h"

namespace {

using Route = dk::test::Route;
using Bytes = std::vector<std::uint8_t>;

constexpr char kLargePicture[] = "A:\\DCIM\\100TOVIK\\IMG_0003.JPG";

std::vector<Route> usbRoutes() {
    const auto chosen = dk::test::selectedRoutes();
    if (std::find(chosen.begin(), chosen.end(), Route::Usb) == chosen.end()) return {};
    return {Route::Usb};
}

class UsbUnplug : public dk::test::PlatformTest, public ::testing::WithParamInterface<Route> {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        dk::clock::setSpeed(dk::test::clockSpeed(GetParam(), 100));
        dk::sim::CameraControl(kName).reset();
    }

    static constexpr char kName[] = "usb-unplug";
};

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UsbUnplug);
INSTANTIATE_TEST_SUITE_P(Routes, UsbUnplug, ::testing::ValuesIn(usbRoutes()),
                         dk::test::routeTestName);

TEST_P(UsbUnplug, AReadCutByUnpluggingFailsAndSoDoesEverythingAfterIt) {
    std::optional<dk::test::CameraRoute> route(std::in_place, GetParam(), kName);
    ASSERT_FALSE(route->path().empty()) << route->error();
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->openPort(route->path().c_str()), dkOK);
    ASSERT_EQ(object->connect(0, nullptr, 0), dkOK);

    std::uint32_t length = 0;
    ASSERT_EQ(object->getFile(kLargePicture, &length), dkOK);
    ASSERT_GT(length, 2'000'000u);
    Bytes piece(100'003);  // not a whole number of 512-byte packets
    std::uint32_t done = 0;
    for (; done < length / 3; done += static_cast<std::uint32_t>(piece.size())) {
        ASSERT_EQ(object->usbReadData(piece.data(), static_cast<std::uint32_t>(piece.size())),
                  dkOK)
            << "at " << done;
    }

    route->unplug();
    EXPECT_NE(object->usbReadData(piece.data(), static_cast<std::uint32_t>(piece.size())), dkOK);
    // Later calls find the device gone at once, without waiting out a time-out.
    const auto start = std::chrono::steady_clock::now();
    char owner[32] = {};
    EXPECT_NE(object->getCameraInfo(kInfoOwnerName, owner), dkOK);
    EXPECT_NE(object->getFile(kLargePicture, &length), dkOK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    object->disconnect();
    EXPECT_EQ(object->closePort(), dkOK);
    DKLL_DeleteObject(object);

    // Attached again it is a new device, and works. The camera never saw the disconnect; being
    // bus-powered, it starts afresh when plugged in.
    route.reset();
    dk::sim::CameraControl(kName).reset();
    route.emplace(GetParam(), kName);
    ASSERT_FALSE(route->path().empty()) << route->error();
    object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(route->path().c_str()), dkOK);
    ASSERT_EQ(object->connect(0, nullptr, 0), dkOK);
    EXPECT_EQ(object->getCameraInfo(kInfoOwnerName, owner), dkOK);
    EXPECT_EQ(object->disconnect(), dkOK);
    DKLL_DeleteObject(object);
}

}  // namespace
