// The still-image driver stand-in: the driver's calls of one device handle over a USB device
// session (src/device).
#include "platform/stand_in.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/clock.h"

namespace dk::platform {
namespace {

using dk::device::Pipe;
using dk::device::Status;
using dk::device::TransferId;

// The version the stand-in reports for itself.
constexpr DRV_VERSION kStandInVersion = {1, 0, 1};

// Vendor control requests of the still-image driver's register calls.
constexpr BYTE kRequestTypeVendorIn = 0xC0;
constexpr BYTE kRequestTypeVendorOut = 0x40;
constexpr BYTE kRequestRegisterBlock = 0x04;
constexpr BYTE kRequestRegisterByte = 0x0C;
constexpr DWORD kMaxControlData = 0xFFFF;

// OVERLAPPED::Internal of a request still running: distinct from every completion status.
constexpr ULONG_PTR kPending = ERROR_IO_PENDING;

DWORD errorOf(Status status) {
    switch (status) {
        case Status::Completed: return ERROR_SUCCESS;
        case Status::Stalled: return ERROR_GEN_FAILURE;
        case Status::Cancelled: return ERROR_OPERATION_ABORTED;
        case Status::NoDevice: return ERROR_DEVICE_NOT_CONNECTED;
        case Status::TimedOut: return ERROR_SEM_TIMEOUT;
        case Status::Error: return ERROR_GEN_FAILURE;
    }
    return ERROR_GEN_FAILURE;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

std::unique_ptr<StandInDevice> StandInDevice::open(const char* path) {
    auto session = dk::device::open(path);
    if (!session) return nullptr;
    return std::make_unique<StandInDevice>(std::move(session));
}

StandInDevice::StandInDevice(std::unique_ptr<dk::device::UsbDevice> device)
    : device_(std::move(device)) {}

StandInDevice::~StandInDevice() {
    // Nothing is pending after close; the session's own teardown still runs first, while the
    // members its completions would reach are alive.
    device_.reset();
}

void StandInDevice::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    cancelLocked(lock, nullptr);
    dk::clock::waitUntil(lock, settled_, dk::clock::kForever, [this] { return pending_.empty(); });
}

BOOL StandInDevice::ioControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                              DWORD* bytesReturned, OVERLAPPED* overlapped,
                              DWORD requestTimeout) {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    switch (code) {
        case IOCTL_READ_REGISTERS:
        case IOCTL_WRITE_REGISTERS: {
            if (in == nullptr || inSize < sizeof(IO_BLOCK)) return fail(ERROR_INVALID_PARAMETER);
            IO_BLOCK block;
            std::memcpy(&block, in, sizeof block);
            return registers(code == IOCTL_READ_REGISTERS, block, out, outSize, bytesReturned,
                             overlapped, requestTimeout);
        }
        case IOCTL_GET_VERSION:
            return version(out, outSize, bytesReturned, overlapped);
        case IOCTL_WAIT_ON_DEVICE_EVENT:
            if (out == nullptr && outSize > 0) return fail(ERROR_INVALID_PARAMETER);
            return transfer(Pipe::InterruptIn, std::span(static_cast<BYTE*>(out), outSize),
                            bytesReturned, overlapped);
        default:
            return fail(ERROR_NOT_SUPPORTED);
    }
}

BOOL StandInDevice::read(LPVOID buffer, DWORD bytes, DWORD* bytesRead, OVERLAPPED* overlapped) {
    if (buffer == nullptr && bytes > 0) return fail(ERROR_INVALID_PARAMETER);
    return transfer(Pipe::BulkIn, std::span(static_cast<BYTE*>(buffer), bytes), bytesRead,
                    overlapped);
}

BOOL StandInDevice::write(LPCVOID buffer, DWORD bytes, DWORD* bytesWritten,
                          OVERLAPPED* overlapped) {
    if (buffer == nullptr && bytes > 0) return fail(ERROR_INVALID_PARAMETER);
    // The backend only reads an OUT buffer; the session interface is one span type for both.
    auto* data = const_cast<BYTE*>(static_cast<const BYTE*>(buffer));
    return transfer(Pipe::BulkOut, std::span(data, bytes), bytesWritten, overlapped);
}

// A vendor control transfer for a register read or write; completes before returning.
BOOL StandInDevice::registers(bool read, const IO_BLOCK& block, LPVOID out, DWORD outSize,
                              DWORD* bytesReturned, OVERLAPPED* overlapped, DWORD timeout) {
    if (block.uLength > kMaxControlData || block.uOffset > 0xFFFF || block.uIndex > 0xFFFF) {
        return fail(ERROR_INVALID_PARAMETER);  // a setup packet cannot carry it
    }
    BYTE* data = read ? static_cast<BYTE*>(out) : block.pbyData;
    const bool fits = read ? block.uLength <= outSize : true;
    if (!fits || (block.uLength > 0 && data == nullptr)) return fail(ERROR_INVALID_PARAMETER);
    dk::device::SetupPacket setup;
    setup.bmRequestType = read ? kRequestTypeVendorIn : kRequestTypeVendorOut;
    setup.bRequest = block.uLength > 1 ? kRequestRegisterBlock : kRequestRegisterByte;
    setup.wValue = static_cast<WORD>(block.uOffset);
    setup.wIndex = static_cast<WORD>(block.uIndex);
    setup.wLength = static_cast<WORD>(block.uLength);
    const auto result = device_->control(setup, std::span(data, block.uLength), timeout);
    const DWORD moved = std::min<DWORD>(result.transferred, block.uLength);
    // The caller takes the whole output buffer as filled: never leave part of it unwritten.
    if (read && result.status == Status::Completed && moved < outSize) {
        std::memset(data + moved, 0, outSize - moved);
    }
    return finishAtOnce(errorOf(result.status), moved, bytesReturned, overlapped);
}

BOOL StandInDevice::version(LPVOID out, DWORD outSize, DWORD* bytesReturned,
                            OVERLAPPED* overlapped) {
    if (out == nullptr || outSize < sizeof(DRV_VERSION)) return fail(ERROR_INVALID_PARAMETER);
    std::memcpy(out, &kStandInVersion, sizeof kStandInVersion);
    return finishAtOnce(ERROR_SUCCESS, sizeof kStandInVersion, bytesReturned, overlapped);
}

// Starts one transfer on `pipe`: TRUE when it completed before this returns, FALSE with
// ERROR_IO_PENDING while it runs, FALSE with its error when it failed at once.
BOOL StandInDevice::transfer(Pipe pipe, std::span<BYTE> buffer, DWORD* count,
                             OVERLAPPED* overlapped) {
    if (count != nullptr) *count = 0;
    if (overlapped == nullptr) return fail(ERROR_INVALID_PARAMETER);
    std::uint64_t serial = 0;
    {
        std::lock_guard guard(mutex_);
        if (closed_) return fail(ERROR_INVALID_HANDLE);
        if (pending_.contains(overlapped)) return fail(ERROR_INVALID_PARAMETER);  // in use
        serial = nextSerial_++;
        pending_.emplace(overlapped, Pending{serial, std::nullopt, false});
        overlapped->Internal = kPending;
        overlapped->InternalHigh = 0;
    }
    // Like the Windows call, starting a request resets its event.
    if (overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);
    const TransferId id = device_->submit(
        pipe, buffer, [this, overlapped, serial](Status status, std::uint32_t moved) {
            complete(overlapped, serial, errorOf(status), moved);
        });
    std::unique_lock lock(mutex_);
    const auto found = pending_.find(overlapped);
    if (found != pending_.end() && found->second.serial == serial) {
        found->second.transfer = id;
        const bool cancelNow = found->second.cancelRequested;
        lock.unlock();
        if (cancelNow) device_->cancel(id);
        return fail(ERROR_IO_PENDING);
    }
    // Completed already (its event is signalled).
    const auto error = static_cast<DWORD>(overlapped->Internal);
    if (error != ERROR_SUCCESS) return fail(error);
    if (count != nullptr) *count = static_cast<DWORD>(overlapped->InternalHigh);
    return TRUE;
}

BOOL StandInDevice::result(OVERLAPPED* overlapped, DWORD* bytes, bool wait) {
    if (overlapped == nullptr) return fail(ERROR_INVALID_PARAMETER);
    std::unique_lock lock(mutex_);
    if (pending_.contains(overlapped)) {
        if (!wait) return fail(ERROR_IO_INCOMPLETE);
        // Waits for the completion itself rather than for the event, which the caller may have
        // consumed already (an auto-reset event would then never wake us).
        dk::clock::waitUntil(lock, settled_, dk::clock::kForever,
                             [&] { return !pending_.contains(overlapped); });
    }
    if (bytes != nullptr) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
    const auto error = static_cast<DWORD>(overlapped->Internal);
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

BOOL StandInDevice::cancel(OVERLAPPED* overlapped) {
    std::unique_lock lock(mutex_);
    return cancelLocked(lock, overlapped) ? TRUE : fail(ERROR_NOT_FOUND);
}

// Cancels the requests of `overlapped` (all when null). Returns whether any was pending.
bool StandInDevice::cancelLocked(std::unique_lock<std::mutex>& lock, OVERLAPPED* overlapped) {
    std::vector<TransferId> ids;
    bool any = false;
    for (auto& [key, pending] : pending_) {
        if (overlapped != nullptr && key != overlapped) continue;
        any = true;
        if (pending.transfer) {
            ids.push_back(*pending.transfer);
        } else {
            pending.cancelRequested = true;
        }
    }
    // The backend may complete from inside cancel, which takes our lock.
    lock.unlock();
    for (const TransferId id : ids) device_->cancel(id);
    lock.lock();
    return any;
}

// A request that finished within the call: publish it as a completion would.
BOOL StandInDevice::finishAtOnce(DWORD error, DWORD bytes, DWORD* bytesReturned,
                                 OVERLAPPED* overlapped) {
    if (overlapped != nullptr) {
        std::lock_guard guard(mutex_);
        publishLocked(overlapped, error, bytes);
    }
    if (error != ERROR_SUCCESS) return fail(error);
    if (bytesReturned != nullptr) *bytesReturned = bytes;
    return TRUE;
}

// The backend's completion of a transfer; runs exactly once per transfer, on any thread.
void StandInDevice::complete(OVERLAPPED* overlapped, std::uint64_t serial, DWORD error,
                             DWORD bytes) {
    std::lock_guard guard(mutex_);
    const auto found = pending_.find(overlapped);
    if (found == pending_.end() || found->second.serial != serial) return;
    pending_.erase(found);
    publishLocked(overlapped, error, bytes);
    settled_.notify_all();
}

void StandInDevice::publishLocked(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
    overlapped->Internal = error;
    overlapped->InternalHigh = bytes;
    // The device lock may be held while the event is signalled, never the reverse.
    if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
}

}  // namespace dk::platform
