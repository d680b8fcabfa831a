/*
 * A TapDevice wraps the device that "sim:" opens. It passes control and cancel straight through,
 * and it wraps each submit's completion so that the bytes a completed inward transfer brought are
 * copied into process-wide lists kept per pipe. takeTapped drains one pipe's list under the same
 * lock.
 */
#include "support/tap_device.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace dk::fuzz {
namespace {

using device::Pipe;
using device::Status;

// One store per process, shared by every tap device.
struct Tapped {
    std::mutex mutex;
    std::map<Pipe, std::vector<Bytes>> transfers;
};

Tapped& tapped() {
    static Tapped t;
    return t;
}

class TapDevice final : public device::UsbDevice {
public:
    explicit TapDevice(std::unique_ptr<device::UsbDevice> inner) : inner_(std::move(inner)) {}

    device::ControlResult control(const device::SetupPacket& setup, std::span<std::uint8_t> data,
                                  std::uint32_t timeoutMs) override {
        return inner_->control(setup, data, timeoutMs);
    }

    device::TransferId submit(Pipe pipe, std::span<std::uint8_t> buffer,
                              device::Completion done) override {
        // The lambda keeps its own copies of the pipe and the buffer span, and it takes ownership
        // of the host's callback.
        return inner_->submit(pipe, buffer, [pipe, buffer, done = std::move(done)](
                                                Status status, std::uint32_t moved) {
            // Stalled or failed transfers record nothing, and bulk-out is left out because the
            // host wrote those bytes.
            if (status == Status::Completed && pipe != Pipe::BulkOut) {
                Tapped& t = tapped();
                std::lock_guard guard(t.mutex);
                // The bytes are copied before the host's callback runs, so they are what the
                // device delivered.
                t.transfers[pipe].emplace_back(buffer.begin(), buffer.begin() + moved);
            }
            done(status, moved);
        });
    }

    void cancel(device::TransferId id) override { inner_->cancel(id); }

private:
    std::unique_ptr<device::UsbDevice> inner_;
};

}  // namespace

void installTapDevice() {
    static std::once_flag once;
    std::call_once(once, [] {
        device::registerBackend("tap", [](std::string_view rest) -> std::unique_ptr<device::UsbDevice> {
            // "tap:NAME" opens "sim:NAME"; when that fails, the scheme yields no device.
            std::unique_ptr<device::UsbDevice> inner = device::open("sim:" + std::string(rest));
            if (!inner) return nullptr;
            return std::make_unique<TapDevice>(std::move(inner));
        });
    });
}

std::vector<Bytes> takeTapped(Pipe pipe) {
    Tapped& t = tapped();
    std::lock_guard guard(t.mutex);
    // The pipe's list is left empty; a pipe never tapped gets an entry made here and returns
    // nothing.
    return std::exchange(t.transfers[pipe], {});
}

}  // namespace dk::fuzz
