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

// Called exactly once per submitted transfer, with its status and the bytes it moved, from any
// thread (the submitting thread included, before submit returns). After it returns the backend
// no longer touches the transfer's buffer. It must not call back into the same session.
using Completion = std::function<void(Status status, std::uint32_t transferred)>;

class UsbDevice {
public:
    virtual ~UsbDevice() = default;  // cancels every transfer still pending and waits for them

    // A control transfer, synchronous: returns when the device has answered, or with TimedOut
    // when `timeoutMs` (on dk::clock) runs out. For an IN transfer `data` receives at most
    // wLength bytes; for an OUT transfer it holds the wLength bytes to send. Any thread; the
    // session serialises what it must.
    virtual ControlResult control(const SetupPacket& setup, std::span<std::uint8_t> data,
                                  std::uint32_t timeoutMs) = 0;

    // Starts an asynchronous transfer on `pipe` (`buffer` receives IN data or holds OUT data and
    // must stay valid until the completion has run). Returns the transfer's id; the completion
    // runs exactly once, possibly before submit returns. IN transfers complete with what the
    // device sends in one transfer, which may be less than asked.
    virtual TransferId submit(Pipe pipe, std::span<std::uint8_t> buffer, Completion done) = 0;

    // Cancels a transfer of this session: a transfer still pending completes with Cancelled (or
    // with its own status if it finished meanwhile). The buffer is free once the completion has
    // run, not when cancel returns. Unknown or finished ids are ignored.
    virtual void cancel(TransferId id) = 0;
};

// Opens a session on the device a path names ("sim:cam0", ...), or null when no backend takes
// the path or the device is not there (unplugged, unknown).
std::unique_ptr<UsbDevice> open(std::string_view path);

// A backend for one path scheme ("sim", and "script" for tests): given the rest of the path after
// "scheme:", it opens a session or returns null.
using Backend = std::function<std::unique_ptr<UsbDevice>(std::string_view rest)>;
void registerBackend(std::string scheme, Backend backend);
void unregisterBackend(const std::string& scheme);

// The null backend ("null:anything"): opens, then fails every transfer cleanly with Error. It is
// the template for a new backend.
std::unique_ptr<UsbDevice> openNullDevice();

}  // namespace dk::device
