// The USB/IP server of the simulated cameras, seen by a raw client on loopback: the device list
// and import records byte for byte, enumeration, URBs mapped onto the camera, the unlink rules,
// malformed messages and limits, sharing, unplugging, stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "sim/usbip/server.h"
#include "support/usbip_peer.h"

namespace dk::sim::usbip {
namespace {

using test::eventually;
using test::usbip::Bytes;
using test::usbip::cmdSubmit;
using test::usbip::cmdUnlink;
using test::usbip::getBig;
using test::usbip::Peer;
using test::usbip::Ret;
using test::usbip::setupPacket;

constexpr const char* kName = "usbip-server";
// The devid that every CMD_SUBMIT and CMD_UNLINK here carries, as busnum << 16 | devnum, which
// matches the first record's devnum of 2; kDevid + 1 serves as a foreign device in the malformed
// cases.
constexpr std::uint32_t kDevid = 1 << 16 | 2;  // bus 1, device 2: the first camera exported
// Direction values of the URB header: 1 for IN, 0 for OUT; any other value, such as 2, closes the
// connection.
constexpr std::uint32_t kIn = 1;
constexpr std::uint32_t kOut = 0;
// A vendor IN request of one byte: the camera answers 0x43 when idle, 0x41 when another host
// already has it connected, and stalls an unknown wValue.
const Bytes kWakeUp = setupPacket(0xC0, 0x0C, 85, 0, 1);

class UsbipServer : public ::testing::Test {
protected:
    // The camera is reset before it is exported, so each test starts from the same state; port 0
    // lets the system pick a free port, which connect() reads back through address().
    void SetUp() override {
        camera.reset();
        ASSERT_EQ(server.exportCamera(kName), "1-1");
        std::string error;
        ASSERT_TRUE(server.start({"127.0.0.1", 0}, error)) << error;
    }
    // The server stops first so every session is closed before the camera's open ports are
    // checked; the clock is reset because some tests speed it up.
    void TearDown() override {
        server.stop();
        EXPECT_EQ(camera.openPorts(), 0u) << "every session was closed";
        camera.reset();
        dk::clock::reset();
    }

    Peer connect() const { return Peer::connectTo(server.address().port); }

    // Sends OP_REQ_IMPORT and reads the 320-byte reply, 8 bytes of header and the 312-byte record,
    // leaving the peer in the URB phase; EXPECT is used since ASSERT cannot return a Peer.
    Peer importCamera(const std::string& busid = "1-1") const {
        Peer peer = connect();
        EXPECT_TRUE(peer.send(test::usbip::importRequest(busid)));
        const auto reply = peer.receive(320);
        EXPECT_TRUE(reply.has_value());
        if (reply) {
            EXPECT_EQ(getBig(*reply, 4), 0u) << "import status";
        }
        return peer;
    }

    // Reads one answer header, and `dataLength` bytes of data after a RET_SUBMIT of an IN URB.
    static Ret answer(const Peer& peer, Bytes* data = nullptr) {
        // 48 bytes is the fixed size of every RET_SUBMIT and RET_UNLINK header; the data that
        // follows an IN answer is exactly ret.actual bytes, and a failed read leaves `data` empty.
        const auto header = peer.receive(48);
        EXPECT_TRUE(header.has_value()) << "no answer";
        if (!header) return {};
        const Ret ret = test::usbip::parseRet(*header);
        if (data != nullptr) *data = peer.receive(ret.actual).value_or(Bytes());
        return ret;
    }

    // Returns a copy taken under the mutex the server's log callback also takes, so a line is
    // never read while it is being appended.
    std::vector<std::string> logLines() {
        std::lock_guard guard(logMutex_);
        return log_;
    }

    // Declared before the server, so it outlives it; the log mutex and vector are also declared
    // before `server`, so the callback's captures stay valid until the server is destroyed.
    CameraControl camera{kName};

private:
    std::mutex logMutex_;
    std::vector<std::string> log_;

protected:
    Server server{[this](const std::string& line) {
        std::lock_guard guard(logMutex_);
        log_.push_back(line);
    }};
};

TEST_F(UsbipServer, DeviceListAndImportDescribeTheCameraByteForByte) {
    // A second export takes the next bus id, and the listing below expects it at devnum 3.
    ASSERT_EQ(server.exportCamera("usbip-server-second"), "1-2");
    CameraControl second("usbip-server-second");
    second.reset();

    // Record layout: path at 0, busid at 0x100, then busnum, devnum, speed as 32-bit words,
    // vendor, product and bcdDevice as 16-bit words, then six single bytes ending at 0x138, which
    // is 312.
    const auto checkRecord = [](std::span<const std::uint8_t> record, const std::string& name,
                                const std::string& busid, std::uint32_t devnum) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), "dklink-camd:" + name);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 0x100)), busid);
        EXPECT_EQ(getBig(record, 0x120), 1u);      // busnum
        EXPECT_EQ(getBig(record, 0x124), devnum);  // devnum
        EXPECT_EQ(getBig(record, 0x128), 3u);      // high speed
        EXPECT_EQ(getBig(record, 0x12C, 2), 0x1209u);
        EXPECT_EQ(getBig(record, 0x12E, 2), 0x0001u);
        EXPECT_EQ(getBig(record, 0x130, 2), 0x0100u);
        // class, subclass, protocol, configuration value, configurations, interfaces
        EXPECT_EQ(Bytes(record.begin() + 0x132, record.begin() + 0x138), (Bytes{0, 0, 0, 1, 1, 1}));
    };

    Peer lister = connect();
    ASSERT_TRUE(lister.send(test::usbip::opRequest(0x8005)));
    // 8 bytes of header, a 4-byte device count, then per device its 312-byte record followed by
    // one 4-byte interface record: 8 + 4 + 2 * 316 = 644.
    const auto list = lister.receive(8 + 4 + 2 * (312 + 4));
    ASSERT_TRUE(list);
    // Version 0x0111, reply code 0x0005, status 0, two devices.
    EXPECT_EQ(getBig(*list, 0, 2), 0x0111u);
    EXPECT_EQ(getBig(*list, 2, 2), 0x0005u);
    EXPECT_EQ(getBig(*list, 4), 0u);
    EXPECT_EQ(getBig(*list, 8), 2u);
    checkRecord(std::span(*list).subspan(12, 312), kName, "1-1", 2);
    // The first record spans 12 to 324; the interface record after it holds class 0xFF, subclass
    // 0, protocol 0 and padding; the second record starts at 328.
    EXPECT_EQ(Bytes(list->begin() + 324, list->begin() + 328), (Bytes{0xFF, 0, 0, 0}));
    checkRecord(std::span(*list).subspan(328, 312), "usbip-server-second", "1-2", 3);
    EXPECT_TRUE(lister.closedByPeer()) << "the server closes after the list";

    // The import reply is the header and the record alone: 320 bytes, no interface records.
    Peer importer = connect();
    ASSERT_TRUE(importer.send(test::usbip::importRequest("1-2")));
    const auto reply = importer.receive(320);
    ASSERT_TRUE(reply);
    // Version 0x0111 and OP_REP_IMPORT 0x0003 read together as one big-endian word.
    EXPECT_EQ(getBig(*reply, 0), 0x01110003u);
    EXPECT_EQ(getBig(*reply, 4), 0u);
    checkRecord(std::span(*reply).subspan(8, 312), "usbip-server-second", "1-2", 3);

    // An unplugged camera is not on the bus: not listed, not imported.
    second.unplug();
    Peer relister = connect();
    ASSERT_TRUE(relister.send(test::usbip::opRequest(0x8005)));
    // One device now: 8 + 4 + 312 + 4 = 328 bytes.
    const auto shorter = relister.receive(8 + 4 + 312 + 4);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(getBig(*shorter, 8), 1u);
    // An unplugged camera and a bus id never exported get the same refusal.
    for (const char* busid : {"1-2", "9-9"}) {
        Peer refused = connect();
        ASSERT_TRUE(refused.send(test::usbip::importRequest(busid)));
        const auto header = refused.receive(8);
        ASSERT_TRUE(header) << busid;
        EXPECT_EQ(getBig(*header, 4), 4u) << busid << ": ST_NODEV";
        EXPECT_TRUE(refused.closedByPeer()) << busid << ": the header alone, then the close";
    }
    // TearDown resets only the first camera, so the second one is reset here.
    second.reset();
}

TEST_F(UsbipServer, EnumerationRequestsAreAnsweredAndVendorRequestsReachTheCamera) {
    struct Case {
        const char* name;
        Bytes setup;
        std::int32_t status;
        Bytes data;  // expected IN data (its size is the actual length)
    };
    // The 18-byte device descriptor: USB 2.0, class 0, 64-byte control packets, vendor 0x1209,
    // product 0x0001, device 0x0100, string indexes 1 to 3, one configuration.
    const Bytes device = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x09,
                          0x12, 0x01, 0x00, 0x00, 0x01, 1, 2, 3,  1};
    // The first 9 bytes of the configuration, whose total length is 39; one interface,
    // configuration value 1, attributes 0x80.
    const Bytes configurationHead = {9, 2, 39, 0, 1, 1, 0, 0x80, 50};
    const Case cases[] = {
        {"device descriptor, as Linux first asks", setupPacket(0x80, 6, 0x0100, 0, 64), 0, device},
        {"configuration head", setupPacket(0x80, 6, 0x0200, 0, 9), 0, configurationHead},
        {"language ids", setupPacket(0x80, 6, 0x0300, 0, 255), 0, {4, 3, 0x09, 0x04}},
        {"serial: the camera's name, cut to wLength",
         setupPacket(0x80, 6, 0x0303, 0x0409, 6),
         0,
         {2 + 2 * 12, 3, 'u', 0, 's', 0}},
        {"no BOS descriptor", setupPacket(0x80, 6, 0x0F00, 0, 5), -32, {}},
        {"set configuration", setupPacket(0x00, 9, 1, 0, 0), 0, {}},
        {"get configuration", setupPacket(0x80, 8, 0, 0, 1), 0, {1}},
        {"set interface 0", setupPacket(0x01, 11, 0, 0, 0), 0, {}},
        {"clear endpoint halt", setupPacket(0x02, 1, 0, 0x81, 0), 0, {}},
        {"set configuration 2", setupPacket(0x00, 9, 2, 0, 0), -32, {}},
        {"set remote wake-up", setupPacket(0x00, 3, 1, 0, 0), -32, {}},
        {"vendor: wake-up reaches the camera", kWakeUp, 0, {0x43}},
        {"vendor: unknown code, stalled by the camera", setupPacket(0xC0, 0x0C, 99, 0, 1), -32, {}},
    };
    // Seqnums rise by one per case, so each answer is matched to its request.
    Peer peer = importCamera();
    std::uint32_t seqnum = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // wLength is little-endian at bytes 6 and 7 of the setup packet; for the serial case it is
        // 6, so the 26-byte string (2 + 2 * 12 for the 12 letters of kName) comes back cut to 6
        // bytes.
        const std::uint16_t length = static_cast<std::uint16_t>(c.setup[6] | c.setup[7] << 8);
        // Only a device-to-host request with a non-zero wLength is sent as IN; every OUT control
        // request here carries no data, so its transfer length is 0.
        const std::uint32_t direction = (c.setup[0] & 0x80) != 0 && length > 0 ? kIn : kOut;
        ASSERT_TRUE(peer.send(
            cmdSubmit(seqnum, kDevid, direction, 0, direction == kIn ? length : 0, c.setup)));
        Bytes data;
        const Ret ret = answer(peer, direction == kIn ? &data : nullptr);
        // 3 is RET_SUBMIT; a stall answers -32 with no data.
        EXPECT_EQ(ret.command, 3u);
        EXPECT_EQ(ret.seqnum, seqnum);
        EXPECT_EQ(ret.status, c.status);
        // The actual length is what the device gave, not what was asked: the language ids request
        // asks 255 and gets 4.
        EXPECT_EQ(ret.actual, c.data.size());
        EXPECT_EQ(data, c.data);
        ++seqnum;
    }
}

TEST_F(UsbipServer, PipesCarryTheCamerasTransfers) {
    camera.setProtocol(std::make_unique<Protocol>());  // takes every bulk-OUT byte
    camera.setRecording(true);
    Peer peer = importCamera();

    // Endpoint 2 is bulk OUT; the 8 zero bytes are the setup field, unused outside endpoint 0.
    ASSERT_TRUE(peer.send(cmdSubmit(1, kDevid, kOut, 2, 3, Bytes(8, 0), {7, 8, 9})));
    Ret ret = answer(peer);
    EXPECT_EQ(ret.seqnum, 1u);
    EXPECT_EQ(ret.status, 0);
    EXPECT_EQ(ret.actual, 3u);
    const auto received = camera.takeReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, (Bytes{7, 8, 9}));

    // Reads wait for the camera; a read larger than what it sends completes short.
    ASSERT_TRUE(peer.send(cmdSubmit(2, kDevid, kIn, 1, 512)));
    ASSERT_TRUE(peer.send(cmdSubmit(3, kDevid, kIn, 3, 64)));
    // Waits until the interrupt read has reached the camera, so the interrupt raised next finds it
    // waiting.
    ASSERT_TRUE(eventually([&] { return camera.pendingTransfers(Endpoint::InterruptIn) == 1; }));
    camera.raiseInterrupt({5, 6});
    Bytes data;
    ret = answer(peer, &data);
    EXPECT_EQ(ret.seqnum, 3u);
    EXPECT_EQ(data, (Bytes{5, 6}));
    // Four bytes against a 512-byte read: the URB completes short with actual 4.
    camera.sendBulkIn({1, 2, 3, 4});
    ret = answer(peer, &data);
    EXPECT_EQ(ret.seqnum, 2u);
    EXPECT_EQ(data, (Bytes{1, 2, 3, 4}));

    camera.stallNext(Endpoint::BulkIn);
    ASSERT_TRUE(peer.send(cmdSubmit(4, kDevid, kIn, 1, 512)));
    ret = answer(peer, &data);
    EXPECT_EQ(ret.status, -32);
    EXPECT_EQ(ret.actual, 0u);
}

TEST_F(UsbipServer, UnlinkAnswersAsTheLinuxServerDoes) {
    dk::clock::setSpeed(100);
    Peer peer = importCamera();

    // Pending: cancelled on the camera, answered by RET_UNLINK -ECONNRESET alone.
    ASSERT_TRUE(peer.send(cmdSubmit(10, kDevid, kIn, 3, 64)));
    ASSERT_TRUE(eventually([&] { return camera.pendingTransfers(Endpoint::InterruptIn) == 1; }));
    // Unlink seqnum 11 names seqnum 10; the answer is command 4, RET_UNLINK, with status -104,
    // which is -ECONNRESET.
    ASSERT_TRUE(peer.send(cmdUnlink(11, kDevid, 10)));
    Ret ret = answer(peer);
    EXPECT_EQ(ret.command, 4u);
    EXPECT_EQ(ret.seqnum, 11u);
    EXPECT_EQ(ret.status, -104);
    EXPECT_EQ(camera.pendingTransfers(Endpoint::InterruptIn), 0u);
    // Raised with no read pending, the interrupt still reaches the read submitted after it, and
    // that answer carries 12, never 10.
    camera.raiseInterrupt({7});
    ASSERT_TRUE(peer.send(cmdSubmit(12, kDevid, kIn, 3, 64)));
    Bytes data;
    ret = answer(peer, &data);
    EXPECT_EQ(ret.seqnum, 12u) << "the unlinked URB never answers";
    EXPECT_EQ(data, Bytes{7});

    // Already completed: its RET_SUBMIT, then RET_UNLINK 0.
    camera.sendBulkIn({1});
    ASSERT_TRUE(peer.send(cmdSubmit(20, kDevid, kIn, 1, 64)));
    ASSERT_TRUE(peer.send(cmdUnlink(21, kDevid, 20)));
    ret = answer(peer, &data);
    EXPECT_EQ(ret.command, 3u);
    EXPECT_EQ(ret.seqnum, 20u);
    ret = answer(peer);
    EXPECT_EQ(ret.command, 4u);
    EXPECT_EQ(ret.seqnum, 21u);
    EXPECT_EQ(ret.status, 0);

    // A control transfer the camera is still answering: its late outcome is dropped.
    camera.delayNext(Endpoint::Control, 1000);
    ASSERT_TRUE(peer.send(cmdSubmit(30, kDevid, kIn, 0, 1, kWakeUp)));
    ASSERT_TRUE(peer.send(cmdUnlink(31, kDevid, 30)));
    ret = answer(peer);
    EXPECT_EQ(ret.command, 4u);
    EXPECT_EQ(ret.status, -104);
    ASSERT_TRUE(peer.send(cmdSubmit(32, kDevid, kIn, 0, 1, kWakeUp)));
    ret = answer(peer, &data);
    EXPECT_EQ(ret.seqnum, 32u) << "the next control transfer answers; the unlinked one never";
    EXPECT_EQ(ret.status, 0);
}

TEST_F(UsbipServer, MalformedMessagesCloseOnlyTheirConnection) {
    Peer bystander = importCamera();

    struct Case {
        const char* name;
        bool imported;  // sent in the URB phase
        Bytes bytes;
    };
    // 0x8003 is the import request: 32 bytes of 'a' fill the bus id field, leaving no terminating
    // NUL.
    Bytes noNul = test::usbip::opRequest(0x8003);
    noNul.resize(8 + 32, 'a');
    Bytes unprintable = test::usbip::importRequest("1-1");
    // Byte 9 is the second character of the bus id, '-' in "1-1".
    unprintable[9] = 0x07;
    Bytes unknownCommand = cmdSubmit(1, kDevid, kIn, 3, 4);
    // Byte 3 is the low byte of the big-endian command word, turning CMD_SUBMIT (1) into 7.
    unknownCommand[3] = 7;
    const Case cases[] = {
        {"another protocol version", false, test::usbip::opRequest(0x8005, 0x0110)},
        {"unknown operation", false, test::usbip::opRequest(0x8004)},
        {"bus id without NUL", false, noNul},
        {"bus id unprintable", false, unprintable},
        {"request cut short", false, Bytes{0x01, 0x11, 0x80}},
        {"unknown URB command", true, unknownCommand},
        {"direction 2", true, cmdSubmit(1, kDevid, 2, 3, 4)},
        {"endpoint 16", true, cmdSubmit(1, kDevid, kIn, 16, 4)},
        {"no such endpoint", true, cmdSubmit(1, kDevid, kIn, 5, 4)},
        {"bulk-IN endpoint written", true,
         cmdSubmit(1, kDevid, kOut, 1, 4, Bytes(8, 0), {1, 2, 3, 4})},
        {"length above the cap", true, cmdSubmit(1, kDevid, kOut, 2, (1u << 20) + 1)},
        {"negative length", true, cmdSubmit(1, kDevid, kOut, 2, 0xFFFFFFFF)},
        {"another device id", true, cmdSubmit(1, kDevid + 1, kIn, 3, 4)},
        {"control IN sent as OUT", true, cmdSubmit(1, kDevid, kOut, 0, 1, kWakeUp, {0})},
        {"unlink of another device", true, cmdUnlink(1, kDevid + 1, 0)},
        {"sequence number in use", true,
         [] {
             Bytes twice = cmdSubmit(1, kDevid, kIn, 3, 4);
             const Bytes again = cmdSubmit(1, kDevid, kIn, 3, 4);
             twice.insert(twice.end(), again.begin(), again.end());
             return twice;
         }()},
        {"command cut short", true, Bytes(20, 0)},
        {"data cut short", true, cmdSubmit(1, kDevid, kOut, 2, 100, Bytes(8, 0), {1, 2})},
    };
    // Every connection is made first; then the time-outs of those cut short run out fast.
    std::vector<Peer> peers;
    // Cases of the URB phase need an imported connection; the others stay in the operation phase.
    for (const Case& c : cases) peers.push_back(c.imported ? importCamera() : connect());
    // Sends nothing at all, so only the request's time-out can close it.
    Peer silent = connect();
    dk::clock::setSpeed(1000);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(peers[i].send(cases[i].bytes));
        EXPECT_TRUE(peers[i].closedByPeer());
    }
    EXPECT_TRUE(silent.closedByPeer()) << "nothing said at all: the request's time runs out";

    ASSERT_TRUE(bystander.send(cmdSubmit(1, kDevid, kIn, 0, 1, kWakeUp)));
    Bytes data;
    EXPECT_EQ(answer(bystander, &data).status, 0) << "the other connection goes on";
    // Every malformed and silent connection is gone, leaving the bystander alone.
    EXPECT_TRUE(eventually([&] { return server.connectionCount() == 1; }));
    const auto lines = logLines();
    // The negative length case is sent as 0xFFFFFFFF and logged as its unsigned value.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("malformed command: transfer length 4294967295") != std::string::npos;
    })) << "faults are logged";
}

TEST_F(UsbipServer, AClientHoldingTooMuchIsClosed) {
    Peer many = importCamera();
    // Each 1-byte interrupt read stays pending since no interrupt is raised; sending stops early
    // once the server has closed the socket.
    for (std::uint32_t seqnum = 1; seqnum <= kMaxUrbsInFlight + 1; ++seqnum) {
        if (!many.send(cmdSubmit(seqnum, kDevid, kIn, 3, 1))) break;
    }
    EXPECT_TRUE(many.closedByPeer()) << "more URBs than the limit";

    Peer large = importCamera();
    // Each 1 MiB read is at the per-URB cap, so each is valid alone; the test expects their sum to
    // pass the byte limit by the ninth.
    for (std::uint32_t seqnum = 1; seqnum <= 9; ++seqnum) {
        if (!large.send(cmdSubmit(seqnum, kDevid, kIn, 1, 1u << 20))) break;
    }
    EXPECT_TRUE(large.closedByPeer()) << "more bytes than the limit";
}

TEST_F(UsbipServer, AClientGoneMidTransferFreesItsSession) {
    {
        // The peer is destroyed at the end of this scope while its interrupt read is still pending
        // on the camera.
        Peer peer = importCamera();
        ASSERT_TRUE(peer.send(cmdSubmit(1, kDevid, kIn, 3, 64)));
        ASSERT_TRUE(
            eventually([&] { return camera.pendingTransfers(Endpoint::InterruptIn) == 1; }));
    }
    // Closing frees the camera port, cancels the pending read and removes the connection.
    EXPECT_TRUE(eventually([&] { return camera.openPorts() == 0; }));
    EXPECT_EQ(camera.pendingTransfers(Endpoint::InterruptIn), 0u);
    EXPECT_TRUE(eventually([&] { return server.connectionCount() == 0; }));

    Peer next = importCamera();
    ASSERT_TRUE(next.send(cmdSubmit(1, kDevid, kIn, 0, 1, kWakeUp)));
    Bytes data;
    EXPECT_EQ(answer(next, &data).status, 0) << "the next client is served";
}

// Each connection is its own session; the camera's connection state is shared, as one camera's.
TEST_F(UsbipServer, SeveralClientsShareOneCamera) {
    Peer first = importCamera();
    Peer second = importCamera();
    // Each import opens its own port on the camera.
    EXPECT_TRUE(eventually([&] { return camera.openPorts() == 2; }));
    Bytes data;
    ASSERT_TRUE(first.send(cmdSubmit(1, kDevid, kIn, 0, 1, kWakeUp)));
    answer(first, &data);
    EXPECT_EQ(data, Bytes{0x43}) << "idle: the camera connects";
    ASSERT_TRUE(second.send(cmdSubmit(1, kDevid, kIn, 0, 1, kWakeUp)));
    answer(second, &data);
    EXPECT_EQ(data, Bytes{0x41}) << "the other host finds it connected";

    // An unlink on one connection leaves the other's transfer alone.
    ASSERT_TRUE(first.send(cmdSubmit(2, kDevid, kIn, 3, 64)));
    ASSERT_TRUE(second.send(cmdSubmit(2, kDevid, kIn, 3, 64)));
    ASSERT_TRUE(eventually([&] { return camera.pendingTransfers(Endpoint::InterruptIn) == 2; }));
    ASSERT_TRUE(first.send(cmdUnlink(3, kDevid, 2)));
    EXPECT_EQ(answer(first).status, -104);
    // The only read left pending is the second connection's, so the interrupt completes it.
    camera.raiseInterrupt({9});
    const Ret ret = answer(second, &data);
    EXPECT_EQ(ret.seqnum, 2u);
    EXPECT_EQ(data, Bytes{9});
}

TEST_F(UsbipServer, UnplugClosesTheCamerasConnections) {
    Peer peer = importCamera();
    ASSERT_TRUE(peer.send(cmdSubmit(1, kDevid, kIn, 3, 64)));
    ASSERT_TRUE(eventually([&] { return camera.pendingTransfers(Endpoint::InterruptIn) == 1; }));
    // The pending read ties the connection to the camera, so unplugging closes it.
    camera.unplug();
    EXPECT_TRUE(peer.closedByPeer());

    // One with nothing pending learns it at its next transfer.
    camera.replug();
    // Imported with nothing pending, so the unplug and replug below do not close it at once.
    Peer idle = importCamera();
    camera.unplug();
    camera.replug();
    // Its session belongs to the camera before the unplug, so this transfer closes it; a fresh
    // import is served.
    ASSERT_TRUE(idle.send(cmdSubmit(1, kDevid, kIn, 0, 1, kWakeUp)));
    EXPECT_TRUE(idle.closedByPeer());
    Peer fresh = importCamera();
    ASSERT_TRUE(fresh.send(cmdSubmit(1, kDevid, kIn, 0, 1, kWakeUp)));
    Bytes data;
    EXPECT_EQ(answer(fresh, &data).status, 0);

    // dropSessions closes a camera's connections at once (the daemon's unplug).
    server.dropSessions(kName);
    EXPECT_TRUE(fresh.closedByPeer());
}

TEST_F(UsbipServer, StopEndsEveryConnectionAndASecondStopWaitsForTheFirst) {
    Peer lister = connect();  // in the operation phase
    Peer peer = importCamera();
    ASSERT_TRUE(peer.send(cmdSubmit(1, kDevid, kIn, 3, 64)));
    ASSERT_TRUE(eventually([&] { return camera.pendingTransfers(Endpoint::InterruptIn) == 1; }));
    // Two stops race; both return, and only then are the connections and ports checked.
    auto one = std::async(std::launch::async, [&] { server.stop(); });
    auto two = std::async(std::launch::async, [&] { server.stop(); });
    one.get();
    two.get();
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_EQ(camera.openPorts(), 0u);
    EXPECT_TRUE(peer.closedByPeer());
    EXPECT_TRUE(lister.closedByPeer());
    // A connect attempt fails once the listening socket is closed.
    EXPECT_FALSE(Peer::connectTo(server.address().port)) << "no longer listening";
}

}  // namespace
}  // namespace dk::sim::usbip
