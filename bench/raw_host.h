// The benchmarks' baseline: a host that makes the same transfers as the library, straight on a
// session of the device layer, with nothing of the library above it. It builds the frames and
// requests itself, from the wire tables, and checks only what it needs to go on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/usb_device.h"

namespace dk::bench {

using Bytes = std::vector<std::uint8_t>;

class RawHost {
public:
    // Opens a session on `path` and wakes the camera; throws std::runtime_error when either fails.
    explicit RawHost(const std::string& path);

    // A stream-in command whose data is the whole file `path`; returns the data's length. The
    // data is then read with readExactly.
    std::uint32_t getFile(const std::string& path);
    // Reads exactly `out.size()` bytes from bulk-in, one transfer after another.
    void readExactly(std::span<std::uint8_t> out);
    // A stream-out command writing `data` at `offset` of `path` (mode 2, as putFile sends).
    void putFile(const std::string& path, std::uint32_t offset, std::span<const std::uint8_t> data);
    // The non-stream battery request and its reply.
    std::uint32_t battery();
    // Keeps an interrupt-IN transfer pending, as a connected host's listener does.
    void listen();

private:
    void sendFrame(std::uint16_t category, std::uint32_t streamParam,
                   std::span<const std::uint8_t> payload);
    std::uint32_t transfer(dk::device::Pipe pipe, std::span<std::uint8_t> buffer);
    // Reads a reply frame of `payloadLength` bytes of payload and checks its category.
    Bytes receiveFrame(std::uint16_t category, std::uint32_t payloadLength);

    std::uint32_t tag_ = 0;
    Bytes frame_;  // the request frame being sent, kept to spare an allocation per command
    Bytes reply_;
    Bytes interrupt_;  // the pending interrupt transfer's buffer: outlives the session below
    std::unique_ptr<dk::device::UsbDevice> device_;
};

}  // namespace dk::bench
