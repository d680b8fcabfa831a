// A recording tap for making seed corpora from real sessions: "tap:NAME" opens the simulated
// camera "sim:NAME" and records what every completed bulk-in and interrupt-in transfer brought.
#pragma once

#include <vector>

#include "device/usb_device.h"
#include "support/frames.h"

namespace dk::fuzz {

// Registers the "tap" scheme (once).
void installTapDevice();
// What the completed transfers on `pipe` (BulkIn or InterruptIn) brought since the last call,
// one entry per transfer, in order.
std::vector<Bytes> takeTapped(device::Pipe pipe);

}  // namespace dk::fuzz
