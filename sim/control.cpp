/*
 * Carries out the test's actions on a simulated camera through a reference to that camera's core.
 * Changes run as lambdas passed to the core's act, which also hands them the core's batch. Queries
 * run through inspect and return a value. The actions touch the core's plugged flag, protocol,
 * queues, per-endpoint fault lists and record of received transfers.
 */
#include "sim/control.h"

#include <utility>

#include "sim/camera_core.h"

namespace dk::sim {

using Core = Camera::Core;

CameraControl::CameraControl(std::string_view name) : core_(camera(name).core()) {}

CameraControl::CameraControl(Camera& camera) : core_(camera.core()) {}

void CameraControl::unplug() {
    // Only unplug passes the batch on to the core; every other change here ignores it.
    core_.act([](Core& core, Core::Batch& batch) { core.unplugLocked(batch); });
}

void CameraControl::replug() {
    // Replugging only sets the flag: queues emptied and sessions failed by unplug stay that way.
    core_.act([](Core& core, Core::Batch&) { core.plugged = true; });
}

bool CameraControl::plugged() const {
    return core_.inspect([](Core& core) { return core.plugged; });
}

void CameraControl::reset() {
    core_.act([](Core& core, Core::Batch&) {
        core.plugged = true;
        core.protocol = makeDefaultProtocol(core.name);
        core.bulkIn.clear();
        core.interrupt.clear();
        // Every endpoint's fault queue is emptied, so stalls and delays queued by one test cannot
        // reach the next.
        for (auto& queue : core.faults) queue.clear();
        core.recording = false;
        core.received.clear();
    });
}

void CameraControl::setProtocol(std::unique_ptr<Protocol> protocol) {
    core_.act([&](Core& core, Core::Batch&) { core.protocol = std::move(protocol); });
}

void CameraControl::withProtocol(const std::function<void(Protocol&, Endpoints&)>& use) {
    // The core itself is passed as the Endpoints the protocol sends through.
    core_.act([&](Core& core, Core::Batch&) { use(*core.protocol, core); });
}

void CameraControl::sendBulkIn(Bytes transfer, std::uint32_t delayMs) {
    core_.act([&](Core& core, Core::Batch&) { core.sendBulkIn(std::move(transfer), delayMs); });
}

void CameraControl::raiseInterrupt(Bytes packet, std::uint32_t delayMs) {
    core_.act([&](Core& core, Core::Batch&) { core.raiseInterrupt(std::move(packet), delayMs); });
}

void CameraControl::stallNext(Endpoint endpoint) {
    core_.act([&](Core& core, Core::Batch&) {
        // Faults are indexed by the endpoint's numeric value: {true, 0} marks a stall and {false,
        // ms} a delay. Each one is appended, so each later call applies one transfer further on.
        core.faults[static_cast<std::size_t>(endpoint)].push_back({true, 0});
    });
}

void CameraControl::delayNext(Endpoint endpoint, std::uint32_t ms) {
    core_.act([&](Core& core, Core::Batch&) {
        core.faults[static_cast<std::size_t>(endpoint)].push_back({false, ms});
    });
}

void CameraControl::setRecording(bool on) {
    core_.act([&](Core& core, Core::Batch&) { core.recording = on; });
}

std::vector<Received> CameraControl::takeReceived() {
    // The exchange hands back the record and leaves it empty, so each call returns only the
    // transfers received since the previous call.
    return core_.inspect([](Core& core) { return std::exchange(core.received, {}); });
}

std::size_t CameraControl::pendingTransfers(Endpoint endpoint) const {
    return core_.inspect([&](Core& core) {
        std::size_t count = 0;
        // Counts across every session's pending transfers: two pending bulk-IN reads and one
        // pending control transfer give 2 for BulkIn.
        for (const Core::Transfer& t : core.pending) count += t.endpoint == endpoint ? 1 : 0;
        return count;
    });
}

std::size_t CameraControl::queued(Endpoint endpoint) const {
    return core_.inspect([&](Core& core) {
        // Only the two IN endpoints have a queue of unread data; any other endpoint gives 0
        // without asking the core.
        if (endpoint != Endpoint::BulkIn && endpoint != Endpoint::InterruptIn) return std::size_t{0};
        return core.queuedTransfers(endpoint);
    });
}

std::size_t CameraControl::openPorts() const {
    return core_.inspect([](Core& core) { return core.ports.size(); });
}

}  // namespace dk::sim
