// Sessions on the simulated camera through the device layer: what one device handle may rely on
// while other handles to the same camera come and go. Each test runs over the backends that
// reach the camera (camera_route.h: sim: and usbip:, through the cameras' USB/IP server on a
// loopback port, and usb: where chosen), so the waits below allow for a completion that comes
// from another thread.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <optional>

#include "base/clock.h"
#include "device/usb_device.h"
#include "sim/control.h"
#include "support/camera_route.h"
#include "support/completion_probe.h"
#include "support/usbip_peer.h"

namespace dk::device {
namespace {

using Probe = test::CompletionProbe<Status>;

constexpr const char* kCamera = "device-tests";
constexpr SetupPacket kWakeUp{0xC0, 0x0C, 85, 0, 1};

class SimBackend : public ::testing::TestWithParam<test::Route> {
protected:
    // The bare device: these tests are about sessions, not about what the camera means.
    void SetUp() override {
        camera.reset();
        camera.setProtocol(std::make_unique<sim::Protocol>());
        route_.emplace(GetParam(), kCamera);
        ASSERT_FALSE(route_->path().empty());
    }
    void TearDown() override {
        route_.reset();
        camera.reset();
        dk::clock::reset();
    }

    std::unique_ptr<UsbDevice> openCamera() const { return open(route_->path()); }

    // Waits until the camera has `n` transfers on `endpoint` from the sessions.
    bool pendingOnCamera(sim::Endpoint endpoint, std::size_t n) {
        return test::eventually([&] { return camera.pendingTransfers(endpoint) == n; });
    }

    sim::CameraControl camera{kCamera};

private:
    std::optional<test::CameraRoute> route_;
};

INSTANTIATE_TEST_SUITE_P(Routes, SimBackend, test::testRoutes(), test::routeTestName);

TEST_P(SimBackend, EachTransferCompletesOnceWithTheCamerasStatus) {
    const auto device = openCamera();
    ASSERT_NE(device, nullptr);
    std::array<std::uint8_t, 8> buffer{};

    // Data arriving after the read was made.
    Probe read;
    device->submit(Pipe::BulkIn, buffer, read.callback());
    EXPECT_EQ(read.calls(), 0);
    camera.sendBulkIn({1, 2, 3});
    ASSERT_TRUE(read.wait());
    EXPECT_EQ(read.status(), Status::Completed);
    EXPECT_EQ(read.transferred(), 3u);
    EXPECT_EQ(buffer[2], 3);

    Probe stalled;
    camera.stallNext(sim::Endpoint::BulkOut);
    device->submit(Pipe::BulkOut, buffer, stalled.callback());
    ASSERT_TRUE(stalled.wait());
    EXPECT_EQ(stalled.status(), Status::Stalled);

    // The bare camera stalls control requests; a delayed answer runs out the transfer's bound.
    EXPECT_EQ(device->control(kWakeUp, buffer, 3000).status, Status::Stalled);
    dk::clock::setSpeed(1000);
    camera.delayNext(sim::Endpoint::Control, 10000000);
    EXPECT_EQ(device->control(kWakeUp, buffer, 3000).status, Status::TimedOut);

    camera.sendBulkIn({4});
    EXPECT_EQ(read.calls(), 1);
    EXPECT_EQ(stalled.calls(), 1);
}

TEST_P(SimBackend, CancelTouchesOnlyItsOwnSessionAndCompletesOnce) {
    const auto first = openCamera();
    const auto second = openCamera();
    std::array<std::uint8_t, 8> a{}, b{};
    Probe probeA, probeB;
    const TransferId idA = first->submit(Pipe::InterruptIn, a, probeA.callback());
    second->submit(Pipe::InterruptIn, b, probeB.callback());
    ASSERT_TRUE(pendingOnCamera(sim::Endpoint::InterruptIn, 2));

    second->cancel(idA);  // not the second session's transfer
    EXPECT_EQ(probeA.calls(), 0);
    first->cancel(idA);
    EXPECT_EQ(probeA.calls(), 1);
    EXPECT_EQ(probeA.status(), Status::Cancelled);
    first->cancel(idA);
    EXPECT_EQ(probeA.calls(), 1);
    ASSERT_TRUE(pendingOnCamera(sim::Endpoint::InterruptIn, 1)) << "the cancel reached the camera";

    EXPECT_EQ(probeB.calls(), 0);
    camera.raiseInterrupt({7});
    ASSERT_TRUE(probeB.wait());
    EXPECT_EQ(probeB.status(), Status::Completed);
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(probeA.calls(), 1);
}

TEST_P(SimBackend, ClosingASessionCancelsOnlyItsOwnTransfers) {
    auto listener = openCamera();
    const auto probeSession = openCamera();
    std::array<std::uint8_t, 8> a{}, b{};
    Probe closed, kept;
    listener->submit(Pipe::InterruptIn, a, closed.callback());
    probeSession->submit(Pipe::InterruptIn, b, kept.callback());
    ASSERT_TRUE(pendingOnCamera(sim::Endpoint::InterruptIn, 2));

    listener.reset();
    EXPECT_EQ(closed.calls(), 1);
    EXPECT_EQ(closed.status(), Status::Cancelled);
    EXPECT_EQ(kept.calls(), 0);
    ASSERT_TRUE(pendingOnCamera(sim::Endpoint::InterruptIn, 1)) << "the close reached the camera";
    camera.raiseInterrupt({9});
    ASSERT_TRUE(kept.wait());
    EXPECT_EQ(kept.status(), Status::Completed);
}

TEST_P(SimBackend, UnplugFailsPendingTransfersAndRefusesOpensUntilReplugged) {
    if (GetParam() == test::Route::Usb) {
        GTEST_SKIP() << "a camera the kernel let go comes back only with a new attach";
    }
    const auto first = openCamera();
    const auto second = openCamera();
    std::array<std::uint8_t, 8> a{}, b{};
    Probe probeA, probeB;
    first->submit(Pipe::BulkIn, a, probeA.callback());
    second->submit(Pipe::InterruptIn, b, probeB.callback());
    ASSERT_TRUE(pendingOnCamera(sim::Endpoint::BulkIn, 1));
    ASSERT_TRUE(pendingOnCamera(sim::Endpoint::InterruptIn, 1));

    camera.unplug();
    ASSERT_TRUE(probeA.wait());
    ASSERT_TRUE(probeB.wait());
    EXPECT_EQ(probeA.status(), Status::NoDevice);
    EXPECT_EQ(probeB.status(), Status::NoDevice);
    EXPECT_EQ(openCamera(), nullptr);
    EXPECT_EQ(first->control(kWakeUp, a, 3000).status, Status::NoDevice);

    camera.replug();
    const auto fresh = openCamera();
    ASSERT_NE(fresh, nullptr);
    Probe stale;
    first->submit(Pipe::BulkOut, a, stale.callback());
    EXPECT_EQ(stale.status(), Status::NoDevice);  // a handle from before the unplug stays dead
    EXPECT_EQ(probeA.calls(), 1);
    EXPECT_EQ(probeB.calls(), 1);
}

TEST_P(SimBackend, CompletionsRunWithoutTheCamerasLockAndCloseWaitsForThem) {
    const auto first = openCamera();
    auto second = openCamera();
    std::array<std::uint8_t, 8> a{}, b{};

    // A completion that calls into another session of the same camera must not deadlock.
    Probe chained;
    first->submit(Pipe::BulkIn, a, [&](Status, std::uint32_t) {
        second->submit(Pipe::BulkOut, b, chained.callback());
    });
    camera.sendBulkIn({1});
    ASSERT_TRUE(chained.wait());
    EXPECT_EQ(chained.status(), Status::Completed);

    // Closing a session returns only after its completions have returned, also when one runs
    // on another thread.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    second->submit(Pipe::InterruptIn, b, [&](Status, std::uint32_t) {
        entered.set_value();
        released.wait();
    });
    ASSERT_TRUE(pendingOnCamera(sim::Endpoint::InterruptIn, 1));
    auto sender = std::async(std::launch::async, [&] { camera.raiseInterrupt({2}); });
    entered.get_future().wait();
    auto closer = std::async(std::launch::async, [&] { second.reset(); });
    EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    closer.get();
    sender.get();
}

}  // namespace
}  // namespace dk::device
