/*
 * Wraps POSIX TCP sockets: an owning descriptor handle, exact-length reads whose waits are bounded
 * by a dk::clock deadline, blocking whole writes, and parsing, formatting and binding of numeric
 * host:port addresses. readExact takes bytes already queued without blocking, and polls only to
 * wait, in slices of at most kSliceMs.
 */
#include "sim/usbip/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/clock.h"

namespace dk::sim::usbip {
namespace {

// Bounded waits poll in slices, so that a change of the clock's speed is seen within one.
constexpr int kSliceMs = 50;

// Gives a poll timeout in real milliseconds: -1 for kForever, otherwise the time left, rounded up
// and clamped to 0..50. With 120 ms left it is 50, with 0.3 ms left it is 1, and with the deadline
// past it is 0.
int pollTimeout(std::uint64_t deadline) {
    if (deadline == dk::clock::kForever) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(dk::clock::realTimeUntil(deadline));
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kSliceMs));
}

// An unknown address family leaves the host empty and the port 0.
HostPort fromSockaddr(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    HostPort out;
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        out.port = ntohs(in6.sin6_port);
    } else if (storage.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
        inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
        out.port = ntohs(in4.sin_port);
    }
    out.host = text;
    return out;
}

}  // namespace

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

// The moved-from handle is left at -1, so only one of them closes the descriptor.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Socket::shutdown() const {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// An empty buffer returns Ok without reading. recv never blocks here; when nothing is queued, the
// deadline is checked, poll waits, and the loop tries recv again.
Io readExact(int fd, std::span<std::uint8_t> buffer, std::uint64_t deadline) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        // Bytes already there are taken whatever the time: only waiting is bounded.
        const ssize_t n = ::recv(fd, buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // Zero bytes means the peer closed or the socket was shut down; a reset is reported as
        // Closed too.
        if (n == 0) return Io::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno == ECONNRESET ? Io::Closed : Io::Failed;
        }
        if (deadline != dk::clock::kForever && dk::clock::now() >= deadline) return Io::TimedOut;
        pollfd entry{fd, POLLIN, 0};
        // A poll that ends by timeout or signal just loops, leaving the deadline check above to
        // decide.
        if (::poll(&entry, 1, pollTimeout(deadline)) < 0 && errno != EINTR) return Io::Failed;
    }
    return Io::Ok;
}

Io writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, reported as Closed, instead of a
        // SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EPIPE || errno == ECONNRESET ? Io::Closed : Io::Failed;
        }
        done += static_cast<std::size_t>(n);
    }
    return Io::Ok;
}

std::optional<HostPort> parseHostPort(std::string_view text) {
    std::string_view host;
    std::string_view port;
    // For "[::1]:3240" the host is "::1" and the port "3240"; "[::1]3240" fails because the
    // character after ']' is not ':'.
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    // At most five digits keep value at or below 99999, so it cannot overflow; "70000" then fails
    // the 0xFFFF check, and leading zeros pass, with "03240" giving 3240.
    if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 0xFFFF) return std::nullopt;
    // Only numeric addresses: a listen address is never looked up.
    in6_addr scratch{};
    const std::string hostText(host);
    if (inet_pton(AF_INET, hostText.c_str(), &scratch) != 1 &&
        inet_pton(AF_INET6, hostText.c_str(), &scratch) != 1) {
        return std::nullopt;
    }
    return HostPort{hostText, static_cast<std::uint16_t>(value)};
}

std::string formatHostPort(const HostPort& address) {
    // Any colon in the host marks it as IPv6, which gets brackets.
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

bool isLoopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Socket listenOn(const HostPort& address, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The host and service must both be numeric, so getaddrinfo never does a lookup; only its
    // first result is used.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = gai_strerror(rc);
        return Socket();
    }
    Socket socket(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        error = std::strerror(errno);
    } else {
        const int one = 1;
        // SO_REUSEADDR lets a restarted server bind a port whose old connections still linger in
        // TIME_WAIT.
        setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (found->ai_family == AF_INET6) {
            // IPV6_V6ONLY keeps an IPv6 listener from also accepting IPv4 connections.
            setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
        if (::bind(socket.fd(), found->ai_addr, found->ai_addrlen) != 0 ||
            ::listen(socket.fd(), 16) != 0) {
            error = std::strerror(errno);
            // Assigning an empty Socket closes the descriptor that failed to bind or listen.
            socket = Socket();
        }
    }
    // Reached on every path once getaddrinfo has succeeded.
    freeaddrinfo(found);
    return socket;
}

HostPort localAddress(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // On failure the result is an empty host with port 0.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
    return fromSockaddr(storage);
}

HostPort peerAddress(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
    return fromSockaddr(storage);
}

void tuneConnection(int fd) {
    const int one = 1;
    // TCP_NODELAY sends small messages at once rather than holding them to coalesce; SO_KEEPALIVE
    // lets the kernel notice a peer that has vanished.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

}  // namespace dk::sim::usbip
