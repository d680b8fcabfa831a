// The simulated camera's own USB vocabulary. The simulator shares no code with the library
// above it (only the process clock), so that a fault on one side is not hidden by the same
// fault on the other; these types mirror what travels on a USB bus, not the library's types.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace dk::sim {

using Bytes = std::vector<std::uint8_t>;

// The eight bytes that open a control transfer.
struct Setup {
    std::uint8_t requestType = 0;  // bmRequestType; bit 7 set: data stage device-to-host
    std::uint8_t request = 0;      // bRequest
    std::uint16_t value = 0;       // wValue
    std::uint16_t index = 0;       // wIndex
    std::uint16_t length = 0;      // wLength: bytes of the data stage

    bool isIn() const { return (requestType & 0x80) != 0; }
};

// The camera's endpoints: the default control pipe and its three others.
enum class Endpoint { Control, BulkIn, BulkOut, InterruptIn };
const char* endpointName(Endpoint endpoint);

// How a transfer ended.
enum class Status {
    Ok,         // moved its bytes (an IN transfer possibly fewer than asked)
    Stalled,    // the camera stalled the endpoint
    Cancelled,  // the session cancelled it or closed
    NoDevice,   // the camera is unplugged
    TimedOut,   // a control transfer's time bound ran out before the camera answered
};
const char* statusName(Status status);

struct ControlOutcome {
    Status status = Status::Ok;
    std::uint32_t transferred = 0;  // bytes of the data stage moved
};

// Runs exactly once per asynchronous transfer, from whichever thread finishes it (the
// submitting thread included, before submit returns), with no lock of the camera held.
using Done = std::function<void(Status status, std::uint32_t transferred)>;

}  // namespace dk::sim
