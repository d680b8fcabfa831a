// The "sim:" backend: a UsbDevice session is one sim::Port on the named simulated camera. The
// port already keeps the session rules (its own pending transfers, cancellation and close touch
// only it, every transfer completes once, completions run with no camera lock held); this file
// only translates between the device layer's vocabulary and the simulator's own.
#include "device/sim_backend.h"

#include <utility>

#include "sim/camera.h"

namespace dk::device {
namespace {

Status toStatus(sim::Status status) {
    switch (status) {
        case sim::Status::Ok: return Status::Completed;
        case sim::Status::Stalled: return Status::Stalled;
        case sim::Status::Cancelled: return Status::Cancelled;
        case sim::Status::NoDevice: return Status::NoDevice;
        case sim::Status::TimedOut: return Status::TimedOut;
    }
    return Status::Error;
}

sim::Endpoint toEndpoint(Pipe pipe) {
    switch (pipe) {
        case Pipe::BulkIn: return sim::Endpoint::BulkIn;
        case Pipe::BulkOut: return sim::Endpoint::BulkOut;
        case Pipe::InterruptIn: return sim::Endpoint::InterruptIn;
    }
    return sim::Endpoint::Control;  // not a pipe of submit(): the camera stalls it
}

class SimDevice final : public UsbDevice {
public:
    explicit SimDevice(std::unique_ptr<sim::Port> port) : port_(std::move(port)) {}

    ControlResult control(const SetupPacket& setup, std::span<std::uint8_t> data,
                          std::uint32_t timeoutMs) override {
        const sim::Setup simSetup{setup.bmRequestType, setup.bRequest, setup.wValue,
                                  setup.wIndex, setup.wLength};
        const sim::ControlOutcome outcome = port_->control(simSetup, data, timeoutMs);
        return {toStatus(outcome.status), outcome.transferred};
    }

    TransferId submit(Pipe pipe, std::span<std::uint8_t> buffer, Completion done) override {
        return port_->submit(toEndpoint(pipe), buffer,
                             [done = std::move(done)](sim::Status status, std::uint32_t n) {
                                 done(toStatus(status), n);
                             });
    }

    void cancel(TransferId id) override { port_->cancel(id); }

private:
    // Destroying the port cancels this session's transfers and waits for their completions.
    const std::unique_ptr<sim::Port> port_;
};

}  // namespace

std::unique_ptr<UsbDevice> openSimDevice(std::string_view name) {
    if (name.empty()) return nullptr;  // "sim:" names no camera
    std::unique_ptr<sim::Port> port = sim::camera(name).open();
    if (!port) return nullptr;
    return std::make_unique<SimDevice>(std::move(port));
}

}  // namespace dk::device
