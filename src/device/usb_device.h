// USB devices: the interface the driver stand-in talks to, and the factory that picks a backend
// from a device path.
//
// A UsbDevice is one open session on a device (one per CreateFileA): closing it, or cancelling a
// transfer on it, never touches transfers of another session on the same device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace dk::device {

enum class Status {
    Completed,  // the transfer moved its bytes (possibly fewer than asked, for IN transfers)
    Stalled,    // the device stalled the endpoint
    Cancelled,  // cancelled by the caller or because the session closed
    NoDevice,   // the device is gone (unplugged)
    TimedOut,   // a control transfer did not finish within its bound
    Error,      // any other failure
};
const char* statusName(Status status);

struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    bool isIn() const { return (bmRequestType & 0x80) != 0; }
};

struct ControlResult {
    Status status = Status::Error;
    std::uint32_t transferred = 0;  // bytes moved in the data stage
};

enum class Pipe { BulkIn, BulkOut, InterruptIn };
const char* pipeName(Pipe pipe);

using TransferId = std::uint64_t;

// Called exactly once per submitted transfer, with its status and the bytes it moved
// (`transferred` is 0 for every status but Completed). It runs on whichever thread finishes the
// transfer: the submitting thread (before submit returns), a thread calling cancel() or closing
// the session, or a thread of the backend. The backend holds none of its own locks while it
// runs, so a completion may submit or cancel transfers, on its session or another, and take
// locks of its own; since it may run inside submit() or cancel(), their callers must not hold a
// lock the completion takes. It must not destroy its own session, and it should return
// promptly: closing the session waits for it. After it returns the backend no longer touches
// the transfer's buffer.
using Completion = std::function<void(Status status, std::uint32_t transferred)>;

// One open session on a USB device: the backend interface. A backend implements this class and
// registers a path scheme (registerBackend); the null backend (null_device.cpp) is the smallest
// complete example.
//
// Threads: every method may be called from any thread, concurrently with the others, except
// that no method may be called once the destructor has begun. Calls on different sessions of
// one device never wait for each other except where the device itself serialises (a device
// answers one control transfer at a time).
//
// Sessions: each transfer belongs to the session it was submitted on. Cancelling it, or
// destroying the session, completes only that session's transfers; transfers pending on other
// sessions of the same device go on (the connection probe opens a second session while the
// notification listener's interrupt transfer is pending on the first).
//
// Device gone: when the device is unplugged, every pending transfer of every session completes
// with NoDevice, and every later call on a session opened before fails with NoDevice, even if
// the device comes back; opening it again gives a new, working session.
class UsbDevice {
public:
    // Closes the session: cancels every transfer of it still pending (they complete with
    // Cancelled) and returns only once every completion of the session has returned, including
    // one running on another thread at that moment. Must not be called from a completion of
    // this session.
    virtual ~UsbDevice() = default;

    // A control transfer on the default pipe, synchronous.
    //
    // `setup` is sent as given. For an IN transfer (setup.isIn()) the data stage is written to
    // `data`, at most min(wLength, data.size()) bytes; the device may send fewer. For an OUT
    // transfer the first min(wLength, data.size()) bytes of `data` are sent.
    //
    // Returns when the device has answered, or when `timeoutMs` virtual milliseconds on
    // dk::clock have passed (0xFFFFFFFF: no bound), whichever is first. Results:
    //   Completed  the device took or gave `transferred` bytes of data stage
    //   Stalled    the device refused the request
    //   TimedOut   the bound ran out; the device's answer, if it comes, is dropped
    //   NoDevice   the device is unplugged, or was since this session opened
    //   Error      any other failure (the null backend's answer to everything)
    // The calling thread blocks. Completions of transfers that the answer made ready (a reply
    // the device queued for a pending bulk-IN transfer) may run on it before control returns,
    // so the caller must not hold a lock those completions take.
    virtual ControlResult control(const SetupPacket& setup, std::span<std::uint8_t> data,
                                  std::uint32_t timeoutMs) = 0;

    // Starts an asynchronous transfer on `pipe` and returns its id (unique within the session).
    //
    // `buffer` receives IN data or holds the OUT data; it must stay valid, and untouched by the
    // caller, until the completion has run. `done` runs exactly once, possibly before submit
    // returns (the device had data, or the transfer failed at once). An IN transfer completes
    // with what the device sends in one transfer, which may be less than asked (a short or
    // zero-length transfer), never more; it stays pending while the device has nothing to send.
    // An OUT transfer completes with the bytes the device took, which may be fewer than offered.
    // A transfer has no time-out of its own: the caller bounds its wait and cancels.
    //
    // Results through `done`: Completed, Stalled, Cancelled, NoDevice, Error.
    virtual TransferId submit(Pipe pipe, std::span<std::uint8_t> buffer, Completion done) = 0;

    // Cancels transfer `id` of this session. If it is still pending it completes with
    // Cancelled, and that completion may run inside this call, on the calling thread. If it is
    // completing meanwhile it keeps its own status. Either way the buffer is free only once the
    // completion has run, not when cancel returns. Ids that are unknown, finished, or of another
    // session are ignored.
    virtual void cancel(TransferId id) = 0;
};

// Opens a session on the device a path names: "scheme:rest", split at the first colon
// ("sim:cam0"). Null when the path has no scheme, no backend is registered for it, or the
// backend finds no device there (unknown, unplugged). Any thread.
std::unique_ptr<UsbDevice> open(std::string_view path);
// Whether a backend is registered for the scheme of `path`, so that open() is the one to ask.
bool hasBackendFor(std::string_view path);

// A backend for one path scheme ("null", "sim", "usb", "usbip", and "script" for tests): given
// the rest of the path after "scheme:", it opens a session or returns null. It is called on the
// thread of open(), with no lock of the registry held, possibly on several threads at once.
using Backend = std::function<std::unique_ptr<UsbDevice>(std::string_view rest)>;
void registerBackend(std::string scheme, Backend backend);
void unregisterBackend(const std::string& scheme);

// The null backend ("null:anything"): opens, then fails every transfer cleanly with Error. It is
// the template for a new backend.
std::unique_ptr<UsbDevice> openNullDevice();

}  // namespace dk::device
