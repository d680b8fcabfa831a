// The library's USB/IP client: everything a server sends it (the import reply and device record,
// the configuration descriptor, RET_SUBMIT and RET_UNLINK answers with their data), decoded and
// matched to the transfers the client has pending.
//
// A fake server on loopback answers: each record of the input is what it sends after reading
// the client's next message (the import request first, then each URB command with its OUT data);
// when the records run out it closes the connection. The client opens the device (import and
// discovery), then makes a control read and write and keeps a bulk-in and an interrupt read
// pending, as the library does, and closes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "device/usb_device.h"
#include "sim/usbip/server.h"
#include "support/frames.h"
#include "support/host_harness.h"
#include "support/loopback.h"
#include "support/usbip_proxy.h"

namespace {

using dk::device::Pipe;
using dk::device::SetupPacket;
using dk::device::Status;

constexpr int kReadLimitMs = 2000;
constexpr std::size_t kImportRequestSize = 40;
constexpr std::size_t kUrbHeaderSize = 48;
constexpr std::uint32_t kLargestOutData = 1u << 20;

std::uint32_t loadBig32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

// Plays the answers of one input to one client connection.
void serve(int listener, std::vector<std::vector<std::uint8_t>> answers) {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, kReadLimitMs) <= 0) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::uint8_t> message(kImportRequestSize);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!dk::fuzz::readFully(fd, message, kReadLimitMs)) break;
        if (i > 0 && loadBig32(message.data()) == 1 && loadBig32(message.data() + 12) == 0) {
            // A CMD_SUBMIT of an OUT transfer: its data follows.
            std::vector<std::uint8_t> data(
                std::min(loadBig32(message.data() + 24), kLargestOutData));
            if (!dk::fuzz::readFully(fd, data, kReadLimitMs)) break;
        }
        if (!dk::fuzz::writeFully(fd, answers[i])) break;
        message.resize(kUrbHeaderSize);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

struct FakeServer {
    FakeServer() {
        dk::clock::setSpeed(1000);
        listener = dk::fuzz::listenOnLoopback(port);
        if (listener < 0) dk::fuzz::fail("the fake server cannot listen");
    }
    int listener = -1;
    std::uint16_t port = 0;
};

// A pipe transfer whose completion writes into a heap buffer of exactly its size.
struct PendingRead {
    explicit PendingRead(std::size_t bytes)
        : buffer(std::make_unique<std::uint8_t[]>(bytes)), size(bytes) {}
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t size;
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
};

void submit(dk::device::UsbDevice& device, Pipe pipe, PendingRead& read) {
    device.submit(pipe, {read.buffer.get(), read.size}, [&read](Status, std::uint32_t moved) {
        if (moved > read.size) dk::fuzz::fail("a read moved more than it asked for");
        std::lock_guard guard(read.mutex);
        read.completed = true;
        read.done.notify_all();
    });
}

// The client's part: open, two pipe reads kept pending, a control read and write, close.
void runClient(std::uint16_t port) {
    std::unique_ptr<dk::device::UsbDevice> device =
        dk::device::open("usbip:127.0.0.1:" + std::to_string(port) + "/1-1");
    if (!device) return;
    PendingRead bulk(512);
    PendingRead interrupt(64);
    submit(*device, Pipe::BulkIn, bulk);
    submit(*device, Pipe::InterruptIn, interrupt);
    std::vector<std::uint8_t> identification(88);
    device->control({0xC0, 0x04, 1, 0, 88}, identification, 3000);
    std::vector<std::uint8_t> frame(80);
    device->control({0x40, 0x04, 16, 0, 80}, frame, 3000);
    {
        std::unique_lock lock(bulk.mutex);
        bulk.done.wait_for(lock, std::chrono::milliseconds(5), [&] { return bulk.completed; });
    }
    device.reset();  // cancels what is pending and waits for its completions
    std::scoped_lock lock(bulk.mutex, interrupt.mutex);
    if (!bulk.completed || !interrupt.completed) dk::fuzz::fail("a transfer never completed");
}

}  // namespace

extern "C" int dkFuzzRecordSeeds(const char* directory) {
    dk::sim::usbip::Server server;
    server.exportCamera("fuzz-record-usbip");
    std::string error;
    if (!server.start({"127.0.0.1", 0}, error)) return 1;
    dk::fuzz::UsbipProxy proxy(server.address().port);
    runClient(proxy.port());
    dk::fuzz::Bytes input;
    for (const dk::fuzz::Bytes& answer : proxy.finish().answers) {
        dk::fuzz::appendRecord(input, 0, answer);
    }
    return dk::fuzz::writeSeed(directory, "session", input) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FakeServer server;
    std::vector<std::vector<std::uint8_t>> answers;
    dk::fuzz::RecordReader reader({data, size});
    while (const auto record = reader.next()) {
        answers.emplace_back(record->bytes.begin(), record->bytes.end());
    }
    std::thread peer(serve, server.listener, std::move(answers));
    runClient(server.port);
    peer.join();
    return 0;
}
