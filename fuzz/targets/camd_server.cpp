// The daemon's side of USB/IP: what a client sends on a connection (the operation-phase request,
// the bus id of an import, then URB commands with their OUT data), read by the cameras' USB/IP
// server of dklink-camd, which carries the URBs out on a simulated camera. The input is the
// client's byte stream, sent whole on one loopback connection; the server's answers are read and
// dropped. Every connection must end, with its threads, once the client has closed it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>
#include <thread>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "sim/control.h"
#include "sim/usbip/server.h"
#include "support/host_harness.h"
#include "support/loopback.h"
#include "support/usbip_proxy.h"

namespace {

constexpr char kCamera[] = "fuzz-camd";
// How long a connection may take to end once its client has closed; generous, since a loaded
// machine's scheduling is no finding.
constexpr auto kCloseLimit = std::chrono::seconds(15);

struct Daemon {
    Daemon() {
        dk::clock::setSpeed(1000);
        server.exportCamera(kCamera);
        std::string error;
        if (!server.start({"127.0.0.1", 0}, error)) dk::fuzz::fail("the server cannot listen");
    }
    dk::sim::usbip::Server server;
};

// Sends `input` while reading what comes back, then closes the sending side and reads until the
// server closes the connection.
void converse(int fd, std::span<const std::uint8_t> input) {
    const auto end = std::chrono::steady_clock::now() + kCloseLimit;
    std::array<std::uint8_t, 65536> sink{};
    bool writing = true;
    while (std::chrono::steady_clock::now() < end) {
        if (writing && input.empty()) {
            ::shutdown(fd, SHUT_WR);
            writing = false;
        }
        pollfd entry{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        if ((entry.revents & POLLOUT) != 0) {
            const ssize_t n =
                ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                writing = false;  // the server closed the connection
            } else {
                input = input.subspan(static_cast<std::size_t>(n));
            }
        }
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
        }
    }
    dk::fuzz::fail("the server did not close a connection its client closed");
}

// A host's session over USB/IP, as the client's bytes record it.
void runSession(const std::string& path) {
    dkLLCommObject* object = DKLL_GetObject();
    if (object == nullptr) return;
    if (object->openPort(path.c_str()) == dkOK && object->connect(0, nullptr, 0) == dkOK) {
        std::uint8_t record[4 + 13 * 2] = {};
        std::uint16_t count = 2;
        object->getDriveList(reinterpret_cast<DriveList*>(record), &count);
        std::uint32_t length = 0;
        if (object->getFile("A:\\DCIM\\100TOVIK\\IMG_0001.JPG", &length) == dkOK && length > 0) {
            std::vector<std::uint8_t> head(std::min<std::uint32_t>(length, 2000));
            object->usbReadData(head.data(), static_cast<std::uint32_t>(head.size()));
            object->abortTransfer(1);
        }
        std::uint32_t buzzer = 0;
        object->setCameraInfo(kInfoBuzzerSetting, &buzzer);
        const std::uint8_t data[16] = {1, 2, 3, 4};
        object->putFile("A:\\F.BIN", sizeof data, 0, data);
    }
    object->disconnect();
    object->closePort();
    DKLL_DeleteObject(object);
}

}  // namespace

extern "C" int dkFuzzRecordSeeds(const char* directory) {
    dk::sim::usbip::Server server;
    server.exportCamera("fuzz-record-camd");
    std::string error;
    if (!server.start({"127.0.0.1", 0}, error)) return 1;
    dk::fuzz::UsbipProxy proxy(server.address().port);
    runSession("usbip:127.0.0.1:" + std::to_string(proxy.port()) + "/1-1");
    const bool session = dk::fuzz::writeSeed(directory, "session", proxy.finish().client);
    // OP_REQ_DEVLIST, which a client sends alone.
    const bool devlist = dk::fuzz::writeSeed(directory, "devlist", {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0});
    return session && devlist ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Daemon daemon;
    const int fd = dk::fuzz::connectToLoopback(daemon.server.address().port);
    if (fd < 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        dk::fuzz::fail("no connection to the server");
    }
    converse(fd, {data, size});
    ::close(fd);
    const auto end = std::chrono::steady_clock::now() + kCloseLimit;
    while (daemon.server.connectionCount() != 0) {
        if (std::chrono::steady_clock::now() > end) dk::fuzz::fail("a connection outlived its client");
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    dk::sim::CameraControl(kCamera).reset();
    return 0;
}
