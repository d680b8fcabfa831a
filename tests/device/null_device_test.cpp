// The factory and the null backend.
#include <gtest/gtest.h>

#include <array>

#include "device/usb_device.h"
#include "support/completion_probe.h"

namespace dk::device {
namespace {

using Probe = test::CompletionProbe<Status>;

// The paths cover no colon at all, an empty name before the colon, an unknown backend name, and an
// empty device after the colon; each must give nullptr.
TEST(DeviceFactory, PathsThatNameNoBackendOrNoDeviceOpenNothing) {
    for (const char* path : {"", "cam0", "nosuch:cam0", ":cam0", "sim:"}) {
        EXPECT_EQ(open(path), nullptr) << "path \"" << path << "\"";
    }
}

// The null backend takes any device name and fails control, bulk and interrupt transfers alike
// with Error and nothing transferred.
TEST(NullDevice, FailsEveryTransferWithErrorAndCompletesEachOnce) {
    const auto device = open("null:anything");
    ASSERT_NE(device, nullptr);
    std::array<std::uint8_t, 4> buffer{};
    const ControlResult control = device->control(SetupPacket{0xC0, 0x0C, 85, 0, 1}, buffer, 3000);
    EXPECT_EQ(control.status, Status::Error);
    EXPECT_EQ(control.transferred, 0u);

    for (const Pipe pipe : {Pipe::BulkIn, Pipe::BulkOut, Pipe::InterruptIn}) {
        SCOPED_TRACE(pipeName(pipe));
        Probe probe;
        const TransferId id = device->submit(pipe, buffer, probe.callback());
        // The callback runs inside submit, so the count is checked without waiting.
        EXPECT_EQ(probe.calls(), 1);  // before submit returned
        EXPECT_EQ(probe.status(), Status::Error);
        EXPECT_EQ(probe.transferred(), 0u);
        // Cancelling a transfer that has already completed must not call its callback a second
        // time.
        device->cancel(id);
        EXPECT_EQ(probe.calls(), 1);
    }
}

}  // namespace
}  // namespace dk::device
