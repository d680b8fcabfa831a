// TCP sockets for the USB/IP server: an owning handle, exact reads bounded on dk::clock, whole
// writes, and listen addresses ("127.0.0.1:3240", "[::1]:3240").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dk::sim::usbip {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Ends both directions: a read or write blocked on the socket in another thread returns.
    // The descriptor stays open (and its number taken) until the Socket is destroyed.
    void shutdown() const;

private:
    int fd_ = -1;
};

enum class Io { Ok, Closed, TimedOut, Failed };

// Reads exactly `buffer.size()` bytes, waiting at most until `deadline` (a value of
// dk::clock::now(); dk::clock::kForever waits until data, the peer's close or shutdown()).
Io readExact(int fd, std::span<std::uint8_t> buffer, std::uint64_t deadline);
// Writes all of `bytes` (blocking; shutdown() ends it). Never raises SIGPIPE.
Io writeAll(int fd, std::span<const std::uint8_t> bytes);

struct HostPort {
    std::string host;  // a numeric IPv4 or IPv6 address, without brackets
    std::uint16_t port = 0;
};

// "ADDR:PORT", with an IPv6 address in brackets ("[::1]:3240"); port 0 asks for a free one.
std::optional<HostPort> parseHostPort(std::string_view text);
// The reverse: "127.0.0.1:3240", "[::1]:3240".
std::string formatHostPort(const HostPort& address);
bool isLoopback(const std::string& host);

// A listening socket on a numeric address; on failure an invalid Socket and `error` says why.
Socket listenOn(const HostPort& address, std::string& error);
// The address a socket is bound to (the port a listen on port 0 got), or its peer's.
HostPort localAddress(int fd);
HostPort peerAddress(int fd);
// Low latency and dead-peer detection for a connection.
void tuneConnection(int fd);

}  // namespace dk::sim::usbip
