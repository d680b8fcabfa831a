// The camera's behaviour on its endpoints: the plug-in point of the simulated camera.
//
// The USB model (camera.h) owns the endpoints, the sessions, timing and faults; a Protocol owns
// what the camera means: it answers control transfers, consumes bulk-OUT transfers, and sends
// bulk-IN transfers and interrupt packets through the Endpoints it is handed.
//
// Every hook runs with the camera's lock held, on the thread that made the transfer (or on the
// camera's timer thread for a transfer a fault delayed), one hook at a time per camera. A hook
// must not block, sleep or wait: what the camera does later it queues with a delay. Hooks may
// read dk::clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "sim/usb.h"

namespace dk::sim {

// Bulk-IN transfers made only when the host reaches them, so that a data phase of any size
// streams without the camera holding it. The model calls it with the camera's lock held, like a
// hook, and so it must not block either.
class TransferProducer {
public:
    virtual ~TransferProducer() = default;
    // Transfers still to come (a stall counts as one).
    virtual std::size_t remainingTransfers() const = 0;
    // The next transfer, called only while some remain; nullopt stalls the read that reached it
    // and ends the producer.
    virtual std::optional<Bytes> next() = 0;
};

// The camera's sending side, valid only during a hook.
class Endpoints {
public:
    // Queues one bulk-IN transfer: the next reads take it (see camera.h for how reads take
    // data). `delayMs` virtual milliseconds pass before it can be read.
    virtual void sendBulkIn(Bytes transfer, std::uint32_t delayMs) = 0;
    // Queues the transfers of `producer`, in order, each made when the reads reach it; the
    // first can be read `delayMs` virtual milliseconds from now.
    virtual void sendBulkIn(std::unique_ptr<TransferProducer> producer, std::uint32_t delayMs) = 0;
    // Queues one interrupt packet, for one interrupt-IN read.
    virtual void raiseInterrupt(Bytes packet, std::uint32_t delayMs) = 0;
    // Drops every bulk-IN transfer queued and not yet read to the end.
    virtual void discardBulkIn() = 0;

protected:
    ~Endpoints() = default;
};

// A control transfer's answer: a stall, or success with the IN data stage (at most wLength bytes
// of it are sent; an OUT transfer's answer carries no data).
struct ControlReply {
    bool stall = false;
    Bytes data;

    static ControlReply stalled() { return {true, {}}; }
    static ControlReply ok(Bytes data = {}) { return {false, std::move(data)}; }
};

// The camera's behaviour. This base is the bare device: it stalls every control request and
// takes every bulk-OUT byte without meaning anything by it.
class Protocol {
public:
    virtual ~Protocol() = default;

    // A control transfer. For an OUT transfer `data` is its data stage; for an IN transfer it is
    // empty and the reply carries the data stage.
    virtual ControlReply control(Endpoints& endpoints, const Setup& setup,
                                 std::span<const std::uint8_t> data);

    // A bulk-OUT transfer: the bytes the camera takes (all of them, normally), or nullopt to
    // stall.
    virtual std::optional<std::uint32_t> bulkOut(Endpoints& endpoints,
                                                  std::span<const std::uint8_t> data);

    // The camera was unplugged: its queues are emptied; a protocol forgets its connection.
    virtual void unplugged() {}
};

// The protocol the camera named `cameraName` starts with, and gets back from
// CameraControl::reset().
std::unique_ptr<Protocol> makeDefaultProtocol(std::string_view cameraName);

}  // namespace dk::sim
