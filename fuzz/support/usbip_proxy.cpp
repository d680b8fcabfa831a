/*
 * A proxy thread sits between one USB/IP client, which connects to the proxy's loopback listener,
 * and a server on serverPort. It splits the client's stream into whole messages, forwards them,
 * and records them. Server bytes are forwarded unparsed and added to the answer of the latest
 * client message. finish joins the thread and then returns the recording. The thread ends only
 * after a client has connected and one side has closed, so finish and the destructor block until
 * then.
 */
#include "support/usbip_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "support/host_harness.h"
#include "support/loopback.h"

namespace dk::fuzz {
namespace {

constexpr std::size_t kImportRequestSize = 40;
constexpr std::size_t kUrbHeaderSize = 48;

// Big-endian, so 00 00 00 01 reads 1; callers read it only at offsets 0, 12 and 24, which the
// 48-byte check covers.
std::uint32_t loadBig32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 | bytes[at + 1] << 16 |
           bytes[at + 2] << 8 | bytes[at + 3];
}

// The size of the client's next whole message at the start of `pending`, or 0 if it is not all
// there yet: the import request first, then URB headers, a CMD_SUBMIT of an OUT transfer with
// its data.
std::size_t messageSize(const Bytes& pending, bool first) {
    if (first) return pending.size() >= kImportRequestSize ? kImportRequestSize : 0;
    if (pending.size() < kUrbHeaderSize) return 0;
    std::size_t size = kUrbHeaderSize;
    // For example, a transfer length of 512 makes the message 560 bytes.
    if (loadBig32(pending, 0) == 1 && loadBig32(pending, 12) == 0) size += loadBig32(pending, 24);
    return pending.size() >= size ? size : 0;
}

}  // namespace

// port_ is filled in before the thread starts.
UsbipProxy::UsbipProxy(std::uint16_t serverPort) : serverPort_(serverPort) {
    listener_ = listenOnLoopback(port_);
    if (listener_ < 0) fail("the proxy cannot listen");
    thread_ = std::thread([this] { relay(); });
}

// Joined first, because the thread uses the listener and the recording.
UsbipProxy::~UsbipProxy() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

// Copied out only after relaying has stopped, so nothing writes it meanwhile.
UsbipProxy::Recording UsbipProxy::finish() {
    if (thread_.joinable()) thread_.join();
    return recording_;
}

void UsbipProxy::relay() {
    // Blocks until a client connects; only one is ever accepted.
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = connectToLoopback(serverPort_);
    if (client < 0 || server < 0) fail("the proxy cannot connect");
    Bytes pending;
    bool first = true;
    std::array<std::uint8_t, 65536> chunk{};
    for (bool open = true; open;) {
        std::array<pollfd, 2> watched = {pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
        // Waits without limit; a failed poll is retried.
        if (::poll(watched.data(), watched.size(), -1) <= 0) continue;
        if (watched[0].revents != 0) {
            const ssize_t n = ::recv(client, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
            // Takes every whole message now present; a partial one stays pending for the next
            // recv.
            while (const std::size_t size = messageSize(pending, first)) {
                const Bytes message(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
                recording_.client.insert(recording_.client.end(), message.begin(), message.end());
                // Each client message opens a fresh answer, and later server bytes go to it.
                recording_.answers.emplace_back();
                first = false;
                // A failed write ends the loop only after this batch of messages.
                if (!writeFully(server, message)) open = false;
            }
        }
        if (watched[1].revents != 0) {
            const ssize_t n = ::recv(server, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            // Server bytes that arrive before any client message are forwarded but not recorded.
            if (!recording_.answers.empty()) {
                recording_.answers.back().insert(recording_.answers.back().end(), chunk.begin(),
                                                 chunk.begin() + n);
            }
            if (!writeFully(client, {chunk.data(), static_cast<std::size_t>(n)})) break;
        }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
}

}  // namespace dk::fuzz
