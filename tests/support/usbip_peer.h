// A raw USB/IP peer for tests: a TCP connection on loopback and the protocol's messages built
// and read byte by byte from the kernel's layouts, independently of both the client's and the
// server's codec, so that a fault in either is not hidden by the same fault here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dk::test {

// True once `condition` holds, polled for up to ten seconds of real time: for a state that a
// thread of the server or the camera reaches on its own.
inline bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace dk::test

namespace dk::test::usbip {

using Bytes = std::vector<std::uint8_t>;

inline void putBig(Bytes& out, std::uint32_t value, int size = 4) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::uint32_t getBig(std::span<const std::uint8_t> in, std::size_t at, int size = 4) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | in[at + static_cast<std::size_t>(i)];
    return value;
}

// One TCP connection; closes on destruction.
class Peer {
public:
    Peer() = default;
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Peer& operator=(Peer&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }

    static Peer connectTo(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return Peer();
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return Peer(fd);
    }

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    bool send(std::span<const std::uint8_t> bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Exactly `n` bytes within `limit` (real time); nullopt on close, error or time-out.
    std::optional<Bytes> receive(std::size_t n,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        Bytes out(n);
        std::size_t done = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (done < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
            if (got <= 0) return std::nullopt;
            done += static_cast<std::size_t>(got);
        }
        return out;
    }

    // True when the other side has closed the connection (or reset it) within `limit`; any
    // bytes still on their way are read and dropped.
    bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::array<std::uint8_t, 4096> sink{};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            if (::recv(fd_, sink.data(), sink.size(), 0) <= 0) return true;
        }
    }

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1, on a free port: a stand-in server.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    Peer accept() const { return Peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// ----- messages (kernel layouts: big-endian headers, the setup packet little-endian) -----

inline Bytes opRequest(std::uint16_t code, std::uint16_t version = 0x0111) {
    Bytes out;
    putBig(out, version, 2);
    putBig(out, code, 2);
    putBig(out, 0);
    return out;
}

inline Bytes importRequest(const std::string& busid) {
    Bytes out = opRequest(0x8003);
    Bytes field(32, 0);
    std::copy(busid.begin(), busid.end(), field.begin());
    out.insert(out.end(), field.begin(), field.end());
    return out;
}

inline Bytes setupPacket(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t index, std::uint16_t length) {
    return {type,
            request,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

inline Bytes cmdSubmit(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction,
                       std::uint32_t ep, std::uint32_t length, const Bytes& setup = Bytes(8, 0),
                       const Bytes& data = {}) {
    Bytes out;
    for (std::uint32_t field : {1u, seqnum, devid, direction, ep}) putBig(out, field);
    putBig(out, direction == 1 ? 0x200 : 0);  // transfer_flags
    putBig(out, length);
    putBig(out, 0);                // start_frame
    putBig(out, 0);                // number_of_packets
    putBig(out, ep == 3 ? 8 : 0);  // interval
    out.insert(out.end(), setup.begin(), setup.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline Bytes cmdUnlink(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t victim) {
    Bytes out;
    for (std::uint32_t field : {2u, seqnum, devid, 0u, 0u, victim}) putBig(out, field);
    out.resize(48, 0);
    return out;
}

inline Bytes retSubmit(std::uint32_t seqnum, std::int32_t status, std::uint32_t actual,
                       const Bytes& data = {}) {
    Bytes out;
    for (std::uint32_t field :
         {3u, seqnum, 0u, 0u, 0u, static_cast<std::uint32_t>(status), actual}) {
        putBig(out, field);
    }
    out.resize(48, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline Bytes retUnlink(std::uint32_t seqnum, std::int32_t status) {
    Bytes out;
    for (std::uint32_t field : {4u, seqnum, 0u, 0u, 0u, static_cast<std::uint32_t>(status)}) {
        putBig(out, field);
    }
    out.resize(48, 0);
    return out;
}

// The fields of a 48-byte answer header.
struct Ret {
    std::uint32_t command = 0;
    std::uint32_t seqnum = 0;
    std::int32_t status = 0;
    std::uint32_t actual = 0;
};

inline Ret parseRet(std::span<const std::uint8_t> header) {
    return {getBig(header, 0), getBig(header, 4), static_cast<std::int32_t>(getBig(header, 20)),
            getBig(header, 24)};
}

}  // namespace dk::test::usbip
