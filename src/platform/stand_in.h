// The still-image driver stand-in (internal): what the driver does for one device handle, over a
// USB device session of src/device. Each target gives its handles to it in its own way (the
// handle table on Linux; a placeholder system handle on Windows) and forwards the device calls of
// those handles here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "device/usb_device.h"
#include "platform/win32.h"

namespace dk::platform {

class StandInDevice {
public:
    // A session on the device `path` names, or null when no backend takes the path or the
    // device is not there.
    static std::unique_ptr<StandInDevice> open(const char* path);

    explicit StandInDevice(std::unique_ptr<dk::device::UsbDevice> device);
    // Runs the session's own teardown first, while the members its completions reach are alive.
    ~StandInDevice();
    StandInDevice(const StandInDevice&) = delete;
    StandInDevice& operator=(const StandInDevice&) = delete;

    // The handle is closed: cancels what is pending and returns only once every completion has
    // run, so no caller buffer or OVERLAPPED is touched afterwards.
    void close();

    // The calls of one handle, with the results and last errors of win32.h.
    BOOL ioControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                   DWORD* bytesReturned, OVERLAPPED* overlapped, DWORD requestTimeout);
    BOOL read(LPVOID buffer, DWORD bytes, DWORD* bytesRead, OVERLAPPED* overlapped);
    BOOL write(LPCVOID buffer, DWORD bytes, DWORD* bytesWritten, OVERLAPPED* overlapped);
    BOOL result(OVERLAPPED* overlapped, DWORD* bytes, bool wait);
    BOOL cancel(OVERLAPPED* overlapped);

private:
    struct Pending {
        std::uint64_t serial;                           // tells a reused OVERLAPPED from the old
        std::optional<dk::device::TransferId> transfer;  // known once submit has returned
        bool cancelRequested = false;                   // cancelled before its id was known
    };

    BOOL registers(bool read, const IO_BLOCK& block, LPVOID out, DWORD outSize,
                   DWORD* bytesReturned, OVERLAPPED* overlapped, DWORD timeout);
    BOOL version(LPVOID out, DWORD outSize, DWORD* bytesReturned, OVERLAPPED* overlapped);
    BOOL transfer(dk::device::Pipe pipe, std::span<BYTE> buffer, DWORD* count,
                  OVERLAPPED* overlapped);
    bool cancelLocked(std::unique_lock<std::mutex>& lock, OVERLAPPED* overlapped);
    BOOL finishAtOnce(DWORD error, DWORD bytes, DWORD* bytesReturned, OVERLAPPED* overlapped);
    void complete(OVERLAPPED* overlapped, std::uint64_t serial, DWORD error, DWORD bytes);
    void publishLocked(OVERLAPPED* overlapped, DWORD error, DWORD bytes);

    std::unique_ptr<dk::device::UsbDevice> device_;
    std::mutex mutex_;
    std::condition_variable settled_;         // a pending request completed
    std::map<OVERLAPPED*, Pending> pending_;  // guarded by mutex_
    bool closed_ = false;                     // guarded by mutex_
    std::uint64_t nextSerial_ = 1;            // guarded by mutex_
};

}  // namespace dk::platform
