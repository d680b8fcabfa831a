// Test control of a simulated camera: what a test does to the camera from outside the USB
// cable. Internal to tests; nothing in the library reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "sim/camera.h"
#include "sim/protocol.h"
#include "sim/usb.h"

namespace dk::sim {

// A transfer the camera received: a control transfer (its setup, and the data stage of an OUT
// transfer) or a bulk-OUT transfer (its bytes as offered).
struct Received {
    Endpoint endpoint = Endpoint::Control;
    Setup setup;
    Bytes data;
};

class CameraControl {
public:
    explicit CameraControl(std::string_view name);  // the registry's camera, made if new
    explicit CameraControl(Camera& camera);

    // Unplugging fails every pending transfer with NoDevice, empties the camera's queues, tells
    // the protocol, and refuses opens until replug(). Sessions opened before stay dead.
    void unplug();
    void replug();
    bool plugged() const;

    // Puts the camera back as new for the next test: plugged, the default protocol, empty
    // queues, no faults, no recording. Open sessions and their pending transfers are kept.
    void reset();

    // Replaces the camera's behaviour.
    void setProtocol(std::unique_ptr<Protocol> protocol);
    // Runs `use` on the camera's protocol and the endpoints it sends through, with the camera's
    // lock held as during a hook, then delivers what it queued.
    void withProtocol(const std::function<void(Protocol&, Endpoints&)>& use);

    // The camera sends, as its protocol would: one bulk-IN transfer, one interrupt packet.
    void sendBulkIn(Bytes transfer, std::uint32_t delayMs = 0);
    void raiseInterrupt(Bytes packet, std::uint32_t delayMs = 0);

    // Faults for the next transfer made on an endpoint (queued: each call affects one more
    // transfer, in order):
    // - stallNext: the transfer is stalled; the protocol does not see it and no data moves.
    // - delayNext: the transfer is answered `ms` virtual milliseconds after it was made
    //   (control: if its time bound is shorter it times out and the protocol never sees it;
    //   bulk-OUT: the protocol takes it then; IN reads: they complete no earlier).
    void stallNext(Endpoint endpoint);
    void delayNext(Endpoint endpoint, std::uint32_t ms);

    // Recording of received transfers (off until switched on).
    void setRecording(bool on);
    std::vector<Received> takeReceived();

    // Transfers made on `endpoint` and not yet completed, over all sessions.
    std::size_t pendingTransfers(Endpoint endpoint) const;
    // Bulk-IN transfers or interrupt packets queued and not yet read.
    std::size_t queued(Endpoint endpoint) const;
    std::size_t openPorts() const;

private:
    Camera::Core& core_;
};

}  // namespace dk::sim
