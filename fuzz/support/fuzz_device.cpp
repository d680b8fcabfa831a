/*
 * A factory registered under the "fuzz" scheme hands out a new FuzzDevice for each opened path,
 * and every one of them draws bulk-in data from one process-wide queue that queueBulkIn fills and
 * clearBulkIn empties. submit runs each completion callback before it returns, and does so after
 * the queue lock is released, so a callback may queue more data without deadlocking.
 */
#include "fuzz_device.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "device/usb_device.h"

namespace dk::fuzz {
namespace {

using device::Completion;
using device::ControlResult;
using device::Pipe;
using device::SetupPacket;
using device::Status;
using device::TransferId;

constexpr std::uint16_t kRequestWakeUp = 85;
constexpr std::uint16_t kRequestDeviceId = 1;
constexpr std::size_t kFrameHeaderSize = 64;
constexpr std::uint32_t kRemoteApiVersion = 0x00020002;

// The single queue behind every FuzzDevice, whatever name it was opened with.
struct BulkInQueue {
    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> bulkIn;
};

// A function-local static, so it is built once on first use and can be reached from any thread.
BulkInQueue& queue() {
    static BulkInQueue q;
    return q;
}

// Little-endian, and bytes that would fall past the span are dropped; with a 66-byte answer,
// store32 at 64 writes only the two low bytes.
void store32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

class FuzzDevice final : public device::UsbDevice {
public:
    ControlResult control(const SetupPacket& setup, std::span<std::uint8_t> data,
                          std::uint32_t) override {
        // Clamped to both the request and the buffer: wLength 100 with an 80-byte buffer gives 80.
        const std::size_t stage = std::min<std::size_t>(setup.wLength, data.size());
        // For OUT requests the data is never looked at; the whole stage is reported as taken.
        if (!setup.isIn()) return {Status::Completed, static_cast<std::uint32_t>(stage)};
        const std::span<std::uint8_t> answer = data.first(stage);
        std::fill(answer.begin(), answer.end(), std::uint8_t{0});
        // The wake-up is answered only when exactly one byte is asked for; other stages shorter
        // than 64 bytes stay all zero.
        if (setup.wValue == kRequestWakeUp && stage == 1) {
            answer[0] = 0x43;
        } else if (stage >= kFrameHeaderSize) {
            // For example, a stage of 68 bytes stores 4.
            store32(answer, 0, static_cast<std::uint32_t>(stage - kFrameHeaderSize));
            if (setup.wValue == kRequestDeviceId) store32(answer, 64, kRemoteApiVersion);
        }
        return {Status::Completed, static_cast<std::uint32_t>(stage)};
    }

    TransferId submit(Pipe which, std::span<std::uint8_t> buffer, Completion done) override {
        // Post-increment on an atomic, so concurrent submits get distinct ids starting at 1.
        const TransferId id = nextId_++;
        if (which == Pipe::BulkOut) {
            done(Status::Completed, static_cast<std::uint32_t>(buffer.size()));
            return id;
        }
        std::size_t moved = 0;
        // Stays true for every pipe other than bulk-in, and for bulk-in when the queue is empty.
        bool stalled = true;
        if (which == Pipe::BulkIn) {
            BulkInQueue& p = queue();
            std::lock_guard guard(p.mutex);
            if (!p.bulkIn.empty()) {
                std::vector<std::uint8_t>& front = p.bulkIn.front();
                // A 100-byte front transfer read with a 64-byte buffer copies 64 and leaves 36 at
                // the front; a queued empty transfer completes with 0 moved and is popped.
                moved = std::min(buffer.size(), front.size());
                std::copy_n(front.begin(), moved, buffer.begin());
                front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(moved));
                if (front.empty()) p.bulkIn.pop_front();
                stalled = false;
            }
        }
        done(stalled ? Status::Stalled : Status::Completed, static_cast<std::uint32_t>(moved));
        return id;
    }

    // Every transfer has completed by the time its id is known.
    void cancel(TransferId) override {}

private:
    std::atomic<TransferId> nextId_{1};
};

}  // namespace

void installFuzzDevice() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The name after the scheme is ignored.
        device::registerBackend("fuzz", [](std::string_view) {
            return std::make_unique<FuzzDevice>();
        });
    });
}

void queueBulkIn(std::span<const std::uint8_t> transfer) {
    BulkInQueue& p = queue();
    std::lock_guard guard(p.mutex);
    // The bytes are copied, so the caller's span need not outlive the call.
    p.bulkIn.emplace_back(transfer.begin(), transfer.end());
}

void clearBulkIn() {
    BulkInQueue& p = queue();
    std::lock_guard guard(p.mutex);
    p.bulkIn.clear();
}

}  // namespace dk::fuzz
