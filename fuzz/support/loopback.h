// Loopback TCP for the USB/IP fuzz targets: a listener on 127.0.0.1 and whole reads and writes
// bounded in real time, so that no input can make a target wait for long.
#pragma once

#include <cstdint>
#include <span>

namespace dk::fuzz {

// A socket listening on 127.0.0.1 on a free port; -1 on failure.
int listenOnLoopback(std::uint16_t& port);
// A connection to 127.0.0.1:port; -1 on failure.
int connectToLoopback(std::uint16_t port);
// Reads exactly buffer.size() bytes within `limitMs` of real time; false on close, error or time.
bool readFully(int fd, std::span<std::uint8_t> buffer, int limitMs);
// Writes all of `bytes` (no SIGPIPE); false on error.
bool writeFully(int fd, std::span<const std::uint8_t> bytes);

}  // namespace dk::fuzz
