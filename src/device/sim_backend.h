// The "sim:" backend: a session on the simulated camera NAME of this process.
#pragma once

#include <memory>
#include <string_view>

#include "device/usb_device.h"

namespace dk::device {

// Opens a session on the simulated camera `name` (created on its first open, kept until the
// process ends); null while a test has that camera unplugged.
std::unique_ptr<UsbDevice> openSimDevice(std::string_view name);

}  // namespace dk::device
