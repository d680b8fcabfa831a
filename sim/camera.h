// The simulated camera as a USB device model, and the sessions that host code opens on it.
//
// Cameras are named and live in a registry of the process: a camera exists from the first time
// its name is used (an open, or a test's CameraControl) until the process ends, and keeps its
// state across opens and closes. While a test has it unplugged, every open is refused and every
// transfer fails with Status::NoDevice.
//
// Endpoints:
// - Control: transfers are synchronous and run one at a time; the Protocol answers them.
// - Bulk-OUT: each transfer goes to the Protocol, which takes its bytes (all of them, normally).
// - Bulk-IN and interrupt-IN: the camera queues transfers to send (bulk-IN transfers, interrupt
//   packets). Reads wait, oldest first, until the front of the queue is there; a read takes at
//   most what it asked for from the front transfer and completes, and what is left of that
//   transfer stays in front for the next read. A read never spans two transfers, so a read
//   larger than what is queued completes short, and a zero-length transfer completes a read with
//   no bytes.
//
// Every asynchronous transfer completes exactly once: with its data, with a fault's status, with
// Cancelled when its session cancels it or closes, or with NoDevice when the camera is unplugged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sim/protocol.h"
#include "sim/usb.h"

namespace dk::sim {

class Port;

class Camera {
public:
    explicit Camera(std::string name);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const std::string& name() const { return name_; }

    // A new session, or null while the camera is unplugged.
    std::unique_ptr<Port> open();

    struct Core;  // the model's state; camera.cpp and control.cpp

    Core& core() { return *core_; }

private:
    const std::string name_;
    std::unique_ptr<Core> core_;
};

// The camera named `name`, made on first use. The reference stays valid until the process ends.
Camera& camera(std::string_view name);

// A session on a camera: what one open device handle sees. Closing it (destroying it) cancels
// its own pending transfers and waits for their completions; other sessions are not touched.
// A session opened before an unplug stays dead after the replug.
class Port {
public:
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // A control transfer, synchronous. For an IN transfer `data` receives the data stage (at
    // most min(wLength, data.size()) bytes); for an OUT transfer it holds it. Returns TimedOut
    // when `timeoutMs` (dk::clock; 0xFFFFFFFF: no bound) runs out first.
    ControlOutcome control(const Setup& setup, std::span<std::uint8_t> data,
                           std::uint32_t timeoutMs);

    // Starts a transfer on BulkIn, BulkOut or InterruptIn (Control completes with Stalled).
    // `buffer` must stay valid until `done` has run. Returns the transfer's id.
    std::uint64_t submit(Endpoint endpoint, std::span<std::uint8_t> buffer, Done done);

    // Cancels a pending transfer of this session: it completes with Cancelled. Ids of finished
    // transfers and of other sessions are ignored.
    void cancel(std::uint64_t id);

private:
    friend class Camera;
    Port(Camera::Core& core, std::uint64_t id) : core_(core), id_(id) {}

    Camera::Core& core_;
    const std::uint64_t id_;
};

}  // namespace dk::sim
