/*
 * Opens and drives the client's TCP connection: connectTo resolves the host and tries each address
 * with a non-blocking connect bounded on dk::clock, then leaves the socket blocking with
 * TCP_NODELAY and SO_KEEPALIVE set. readExact and writeAll work on the raw descriptor that a
 * Connection owns and closes once. Every bounded wait goes through waitFor, which polls in short
 * slices against the deadline.
 */
#include "device/usbip_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/clock.h"

namespace dk::device::usbip {
namespace {

// A bounded wait polls in slices of at most this long, so that it sees the clock change speed.
constexpr std::int64_t kSliceMs = 50;

// Waits until `fd` is ready for `events` or `deadline` passes. False on time-out or failure.
bool waitFor(int fd, short events, std::uint64_t deadline) {
    for (;;) {
        // -1 makes poll block until the descriptor is ready; only kForever waits this way.
        int timeout = -1;
        if (deadline != dk::clock::kForever) {
            if (dk::clock::now() >= deadline) return false;
            // Rounded up, so that 0.3 ms left polls 1 ms rather than 0 and does not spin; 120 ms
            // left polls 50, 50, then 20.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(dk::clock::realTimeUntil(deadline));
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kSliceMs));
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, timeout);
        // Any readiness counts, an error or hang-up too: the caller's next recv or getsockopt
        // reports it.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// One address: a non-blocking connect, bounded by `deadline`, then back to blocking mode.
Connection connectOne(const addrinfo& address, std::uint64_t deadline) {
    Connection connection(
        ::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection) return {};
    const int fd = connection.fd();
    // A connect that returns 0 has completed and needs no wait.
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) return {};
        int error = 0;
        socklen_t length = sizeof error;
        // Writability alone does not mean success: SO_ERROR holds the outcome of the pending
        // connect.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // URBs are small and waited for
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);  // a vanished server is noticed
    return connection;
}

}  // namespace

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The descriptor held before is closed first; a self-move keeps it open.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Connection::shutdown() const {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Connection connectTo(const std::string& host, std::uint16_t port, std::uint64_t deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service look-up happens.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
    Connection connection;
    // Stops at the first address that connects; all addresses share one deadline, so a slow first
    // address can use up the whole bound.
    for (const addrinfo* address = found; address != nullptr && !connection;
         address = address->ai_next) {
        connection = connectOne(*address, deadline);
    }
    freeaddrinfo(found);
    return connection;
}

Io readExact(int fd, std::span<std::uint8_t> buffer, std::uint64_t deadline) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        // What has arrived is taken whatever the time; only the waiting is bounded.
        const ssize_t n = ::recv(fd, buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return Io::Closed;
        } else if (errno == ECONNRESET) {
            // A reset peer is reported as a close, like an orderly end of stream.
            return Io::Closed;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return Io::Failed;
        } else if (errno != EINTR && !waitFor(fd, POLLIN, deadline)) {
            return deadline != dk::clock::kForever && dk::clock::now() >= deadline ? Io::TimedOut
                                                                                   : Io::Failed;
        }
    }
    return Io::Ok;
}

Io writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // MSG_NOSIGNAL turns a closed peer into EPIPE here rather than a signal.
            return errno == EPIPE || errno == ECONNRESET ? Io::Closed : Io::Failed;
        }
        done += static_cast<std::size_t>(n);
    }
    return Io::Ok;
}

}  // namespace dk::device::usbip
