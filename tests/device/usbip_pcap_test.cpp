// Interoperability: a whole USB/IP session between the usbip: backend (and a raw device-list
// request) and the simulated cameras' server is recorded by a relay in the test, written as a
// pcap file with synthesized Ethernet/IPv4/TCP framing, and decoded by Wireshark's dissector
// (tshark -d tcp.port==3240,usbip). Every message must be recognised, none marked malformed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/usb_device.h"
#include "sim/control.h"
#include "sim/usbip/server.h"
#include "support/completion_probe.h"
#include "support/usbip_peer.h"

namespace dk::device {
namespace {

using test::usbip::Bytes;
using test::usbip::Listener;
using test::usbip::Peer;

constexpr const char* kCamera = "usbip-pcap";

// A TCP relay that records what passes each way, chunk by chunk, per connection.
class RecordingRelay {
public:
    struct Chunk {
        bool fromClient = true;
        Bytes data;
    };

    explicit RecordingRelay(std::uint16_t upstream) : upstream_(upstream) {
        acceptor_ = std::thread([this] {
            for (;;) {
                Peer client = listener_.accept();
                std::lock_guard guard(mutex_);
                if (stopping_ || !client) return;
                auto link = std::make_unique<Link>();
                link->client = std::move(client);
                link->server = Peer::connectTo(upstream_);
                Link& l = *link;
                links_.push_back(std::move(link));
                l.pumps[0] = std::thread([this, &l] { pump(l, l.client, l.server, true); });
                l.pumps[1] = std::thread([this, &l] { pump(l, l.server, l.client, false); });
            }
        });
    }

    ~RecordingRelay() { finish(); }

    std::uint16_t port() const { return listener_.port(); }

    // Waits for every relayed connection to end, and returns what each carried.
    std::vector<std::vector<Chunk>> finish() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        if (acceptor_.joinable()) {
            Peer::connectTo(listener_.port());  // wakes the acceptor
            acceptor_.join();
        }
        std::vector<std::vector<Chunk>> streams;
        for (auto& link : links_) {
            for (auto& pump : link->pumps) pump.join();
            streams.push_back(link->chunks);
        }
        links_.clear();
        return streams;
    }

private:
    struct Link {
        Peer client;
        Peer server;
        std::array<std::thread, 2> pumps;
        std::vector<Chunk> chunks;  // guarded by the relay's mutex
    };

    void pump(Link& link, const Peer& from, const Peer& to, bool fromClient) {
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
            const ssize_t n = ::recv(from.fd(), buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            {
                std::lock_guard guard(mutex_);
                link.chunks.push_back({fromClient, Bytes(buffer.begin(), buffer.begin() + n)});
            }
            if (!to.send(std::span(buffer).first(static_cast<std::size_t>(n)))) break;
        }
        ::shutdown(to.fd(), SHUT_WR);
    }

    Listener listener_;
    const std::uint16_t upstream_;
    std::mutex mutex_;
    bool stopping_ = false;  // guarded by mutex_
    std::vector<std::unique_ptr<Link>> links_;
    std::thread acceptor_;
};

// ----- pcap with synthesized Ethernet, IPv4 and TCP headers -----

void put16(Bytes& out, std::uint32_t v) { test::usbip::putBig(out, v, 2); }
void put32(Bytes& out, std::uint32_t v) { test::usbip::putBig(out, v, 4); }
void putLittle32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint16_t internetChecksum(const Bytes& bytes, std::size_t from, std::size_t length,
                               std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < length; i += 2) {
        const std::uint32_t high = bytes[from + i];
        const std::uint32_t low = i + 1 < length ? bytes[from + i + 1] : 0;
        sum += high << 8 | low;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

class PcapWriter {
public:
    PcapWriter() {
        putLittle32(file_, 0xA1B2C3D4);
        file_.insert(file_.end(), {2, 0, 4, 0});  // version 2.4
        putLittle32(file_, 0);                    // time zone
        putLittle32(file_, 0);                    // accuracy
        putLittle32(file_, 65535);                // snap length
        putLittle32(file_, 1);                    // Ethernet
    }

    // One TCP connection from 10.0.0.1:`clientPort` to 10.0.0.2:3240 (addresses only written
    // into the file), opened with a handshake and carrying `chunks` in order.
    void connection(std::uint16_t clientPort, const std::vector<RecordingRelay::Chunk>& chunks) {
        std::array<std::uint32_t, 2> seq = {1000, 5000};  // client, server
        segment(clientPort, true, seq, kSyn, {});
        segment(clientPort, false, seq, kSyn | kAck, {});
        segment(clientPort, true, seq, kAck, {});
        for (const auto& chunk : chunks) {
            for (std::size_t at = 0; at < chunk.data.size(); at += 1400) {
                const std::size_t n = std::min<std::size_t>(1400, chunk.data.size() - at);
                segment(clientPort, chunk.fromClient, seq, kPsh | kAck,
                        Bytes(chunk.data.begin() + static_cast<std::ptrdiff_t>(at),
                              chunk.data.begin() + static_cast<std::ptrdiff_t>(at + n)));
            }
        }
    }

    const Bytes& bytes() const { return file_; }

private:
    static constexpr std::uint8_t kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

    void segment(std::uint16_t clientPort, bool fromClient, std::array<std::uint32_t, 2>& seq,
                 std::uint8_t flags, const Bytes& payload) {
        const std::size_t me = fromClient ? 0 : 1;
        Bytes frame;
        const std::array<std::uint8_t, 6> clientMac = {2, 0, 0, 0, 0, 1};
        const std::array<std::uint8_t, 6> serverMac = {2, 0, 0, 0, 0, 2};
        const auto& dst = fromClient ? serverMac : clientMac;
        const auto& src = fromClient ? clientMac : serverMac;
        frame.insert(frame.end(), dst.begin(), dst.end());
        frame.insert(frame.end(), src.begin(), src.end());
        put16(frame, 0x0800);

        const std::uint32_t clientIp = 0x0A000001, serverIp = 0x0A000002;
        const std::size_t ip = frame.size();
        frame.insert(frame.end(), {0x45, 0});
        put16(frame, static_cast<std::uint32_t>(20 + 20 + payload.size()));
        put16(frame, ++ipId_);
        put16(frame, 0x4000);  // don't fragment
        frame.insert(frame.end(), {64, 6, 0, 0});
        put32(frame, fromClient ? clientIp : serverIp);
        put32(frame, fromClient ? serverIp : clientIp);
        const std::uint16_t ipSum = internetChecksum(frame, ip, 20);
        frame[ip + 10] = static_cast<std::uint8_t>(ipSum >> 8);
        frame[ip + 11] = static_cast<std::uint8_t>(ipSum);

        const std::size_t tcp = frame.size();
        put16(frame, fromClient ? clientPort : 3240);
        put16(frame, fromClient ? 3240 : clientPort);
        put32(frame, seq[me]);
        put32(frame, (flags & kAck) != 0 ? seq[1 - me] : 0);
        frame.push_back(5 << 4);
        frame.push_back(flags);
        put16(frame, 65535);  // window
        put16(frame, 0);      // checksum, below
        put16(frame, 0);      // urgent
        frame.insert(frame.end(), payload.begin(), payload.end());
        // The pseudo-header: addresses, protocol, TCP length.
        const std::uint32_t tcpLength = static_cast<std::uint32_t>(20 + payload.size());
        std::uint32_t pseudo = (clientIp >> 16) + (clientIp & 0xFFFF) + (serverIp >> 16) +
                               (serverIp & 0xFFFF) + 6 + tcpLength;
        const std::uint16_t tcpSum = internetChecksum(frame, tcp, tcpLength, pseudo);
        frame[tcp + 16] = static_cast<std::uint8_t>(tcpSum >> 8);
        frame[tcp + 17] = static_cast<std::uint8_t>(tcpSum);
        seq[me] += static_cast<std::uint32_t>(payload.size()) + ((flags & kSyn) != 0 ? 1 : 0);

        ++frames_;
        putLittle32(file_, frames_);  // seconds: one frame a second keeps the order plain
        putLittle32(file_, 0);
        putLittle32(file_, static_cast<std::uint32_t>(frame.size()));
        putLittle32(file_, static_cast<std::uint32_t>(frame.size()));
        file_.insert(file_.end(), frame.begin(), frame.end());
    }

    Bytes file_;
    std::uint32_t frames_ = 0;
    std::uint16_t ipId_ = 0;
};

// The output of a tshark command (standard error included, but for its warning about running
// as root), or a note that it failed.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "cannot run tshark";
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        const std::string line = buffer.data();
        if (!line.starts_with("Running as user")) out += line;
    }
    if (::pclose(pipe) != 0) out += "(tshark failed)";
    return out;
}

TEST(UsbipInterop, WiresharkDecodesEveryMessageOfASession) {
    ASSERT_EQ(std::system("command -v tshark >/dev/null"), 0)
        << "tshark is missing: scripts/install-deps.sh installs it";

    sim::CameraControl camera(kCamera);
    camera.reset();
    sim::usbip::Server server;
    const std::string busid = server.exportCamera(kCamera);
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1", 0}, error)) << error;
    RecordingRelay relay(server.address().port);

    {
        // The device list, as `usbip list -r` asks for it.
        Peer lister = Peer::connectTo(relay.port());
        ASSERT_TRUE(lister.send(test::usbip::opRequest(0x8005)));
        EXPECT_TRUE(lister.closedByPeer());
    }
    {
        const auto device = open("usbip:127.0.0.1:" + std::to_string(relay.port()) + "/" + busid);
        ASSERT_NE(device, nullptr);  // import, and the configuration read
        std::array<std::uint8_t, 64> data{};
        EXPECT_EQ(device->control({0x80, 6, 0x0100, 0, 64}, data, 3000).status, Status::Completed);
        std::array<std::uint8_t, 80> negotiation{};
        // A vendor OUT request the idle camera stalls: an OUT data stage and a stall.
        EXPECT_EQ(device->control({0x40, 0x04, 17, 0, 80}, negotiation, 3000).status,
                  Status::Stalled);
        EXPECT_EQ(device->control({0xC0, 0x0C, 85, 0, 1}, data, 3000).status, Status::Completed);

        test::CompletionProbe<Status> written, read, listened;
        std::array<std::uint8_t, 16> out{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        device->submit(Pipe::BulkOut, out, written.callback());
        ASSERT_TRUE(written.wait());
        std::array<std::uint8_t, 512> in{};
        camera.sendBulkIn(Bytes(100, 0xAB));
        device->submit(Pipe::BulkIn, in, read.callback());
        ASSERT_TRUE(read.wait());
        EXPECT_EQ(read.transferred(), 100u);
        std::array<std::uint8_t, 64> event{};
        const TransferId id = device->submit(Pipe::InterruptIn, event, listened.callback());
        ASSERT_TRUE(test::eventually(
            [&] { return camera.pendingTransfers(sim::Endpoint::InterruptIn) == 1; }));
        device->cancel(id);  // CMD_UNLINK, answered by RET_UNLINK
        ASSERT_TRUE(test::eventually(
            [&] { return camera.pendingTransfers(sim::Endpoint::InterruptIn) == 0; }));
        // The RET_UNLINK has gone out once the camera let go; a last request makes sure it
        // passed the relay before the close.
        EXPECT_EQ(device->control({0x80, 6, 0x0100, 0, 18}, data, 3000).status, Status::Completed);
    }
    const auto streams = relay.finish();
    server.stop();
    camera.reset();
    ASSERT_EQ(streams.size(), 2u);

    PcapWriter pcap;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        pcap.connection(static_cast<std::uint16_t>(40000 + i), streams[i]);
    }
    char pattern[] = "/tmp/dklink-usbip-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, pcap.bytes().data(), pcap.bytes().size()),
              static_cast<ssize_t>(pcap.bytes().size()));
    ::close(fd);
    const std::string tshark = std::string("tshark -r ") + pattern + " -d tcp.port==3240,usbip ";

    // Every TCP segment with data is USB/IP, and nothing is malformed.
    EXPECT_EQ(run(tshark + "-Y 'tcp.len > 0 && !usbip'"), "");
    EXPECT_EQ(run(tshark + "-Y '_ws.malformed || _ws.expert.severity >= warning'"), "");

    // Each message is recognised: the operations and URB commands, with their fields.
    const std::string fields = run(tshark +
                                   "-T fields -E occurrence=a -E separator=/s "
                                   "-e usbip.operation -e usbip.urb 2>&1");
    std::map<std::string, int> seen;
    std::istringstream words(fields);
    for (std::string word; words >> word;) {
        std::istringstream values(word);
        for (std::string value; std::getline(values, value, ',');) ++seen[value];
    }
    std::remove(pattern);
    EXPECT_EQ(seen["0x8005"], 1) << "OP_REQ_DEVLIST\n" << fields;
    EXPECT_EQ(seen["0x0005"], 1) << "OP_REP_DEVLIST";
    EXPECT_EQ(seen["0x8003"], 1) << "OP_REQ_IMPORT";
    EXPECT_EQ(seen["0x0003"], 1) << "OP_REP_IMPORT";
    // Two configuration reads, four control requests, three pipe transfers.
    EXPECT_EQ(seen["0x00000001"], 9) << "CMD_SUBMIT";
    EXPECT_EQ(seen["0x00000003"], 8) << "RET_SUBMIT (the unlinked URB has none)";
    EXPECT_EQ(seen["0x00000002"], 1) << "CMD_UNLINK";
    EXPECT_EQ(seen["0x00000004"], 1) << "RET_UNLINK";
}

}  // namespace
}  // namespace dk::device
