// The null backend: a session on a device that answers nothing. Every control transfer and every
// submitted transfer fails with Status::Error.
//
// It is the smallest backend that keeps the UsbDevice contract, and the template for a new one:
// control() answers synchronously; submit() completes every transfer exactly once (here before
// it returns, which the contract allows); cancel() has nothing pending to cancel; and the
// destructor has nothing pending to wait for.
#include <atomic>

#include "device/usb_device.h"

namespace dk::device {
namespace {

class NullDevice final : public UsbDevice {
public:
    ControlResult control(const SetupPacket&, std::span<std::uint8_t>, std::uint32_t) override {
        return {Status::Error, 0};
    }

    // Completes before returning, as the contract allows; the caller learns the id afterwards.
    TransferId submit(Pipe, std::span<std::uint8_t>, Completion done) override {
        const TransferId id = nextId_++;
        done(Status::Error, 0);
        return id;
    }

    // Every transfer of this session has completed by the time its id is known.
    void cancel(TransferId) override {}

private:
    std::atomic<TransferId> nextId_{1};
};

}  // namespace

std::unique_ptr<UsbDevice> openNullDevice() { return std::make_unique<NullDevice>(); }

}  // namespace dk::device
