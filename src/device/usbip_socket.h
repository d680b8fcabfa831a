// The client's TCP connection to a USB/IP server: an owning handle, a connect and exact reads
// bounded on dk::clock, whole writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace dk::device::usbip {

class Connection {
public:
    Connection() = default;
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Ends both directions, so that a read or write blocked in another thread returns; the
    // descriptor stays open until the Connection is destroyed.
    void shutdown() const;

private:
    int fd_ = -1;
};

enum class Io { Ok, Closed, TimedOut, Failed };

// Connects to `host` (a name or a numeric address) and `port`, trying each address it has,
// until `deadline` (a value of dk::clock::now()). An invalid Connection when none answers.
Connection connectTo(const std::string& host, std::uint16_t port, std::uint64_t deadline);

// Reads exactly `buffer.size()` bytes, waiting at most until `deadline` (dk::clock::kForever
// waits until data, the peer's close, or shutdown()).
Io readExact(int fd, std::span<std::uint8_t> buffer, std::uint64_t deadline);
// Writes all of `bytes`, blocking until shutdown() if the peer stops reading. Never raises
// SIGPIPE.
Io writeAll(int fd, std::span<const std::uint8_t> bytes);

}  // namespace dk::device::usbip
