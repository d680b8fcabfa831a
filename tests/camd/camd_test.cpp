// dklink-camd across processes: a daemon process serves a camera; this process and host
// processes (camd_host) reach it through the public header over usbip: paths. Faults come from
// the daemon's control socket and from signals: a daemon killed or stopped, a host killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "support/camera_route.h"
#include "support/child_process.h"
#include "support/listing.h"
#include "support/usbip_peer.h"

namespace {

namespace hooks = dk::platform::test;
using namespace std::chrono_literals;

using dk::test::ChildProcess;

// A camd_host process: a command in, the operation's result out.
class Host : public ChildProcess {
public:
    explicit Host(const std::string& outputFile)
        : ChildProcess({DKLINK_CAMD_HOST_PATH}, {.outputFile = outputFile}) {}

    std::optional<std::uint32_t> run(const std::string& command) {
        if (!say(command)) return std::nullopt;
        const auto answer = line();
        if (!answer) return std::nullopt;
        return static_cast<std::uint32_t>(std::stoul(*answer));
    }
};

using Bytes = std::vector<std::uint8_t>;

constexpr char kPicture[] = "A:\\DCIM\\100TOVIK\\IMG_0002.JPG";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), {}};
}

void writeHostFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `size` bytes of a pattern of its own per seed.
Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> (13 + seed % 7));
    }
    return bytes;
}

// putFile in pieces of the largest size a write takes: offset 0 replaces, later ones update.
std::uint32_t putInPieces(dkLLCommObject* object, const char* path, const Bytes& bytes) {
    constexpr std::size_t kPiece = 65536;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        const auto size = static_cast<std::uint32_t>(std::min(kPiece, bytes.size() - at));
        const std::uint32_t result =
            object->putFile(path, size, static_cast<std::uint32_t>(at), bytes.data() + at);
        if (result != dkOK) return result;
    }
    return dkOK;
}

// The whole file by getFile and its read phase; empty when either fails.
Bytes getWhole(dkLLCommObject* object, const char* path) {
    std::uint32_t length = 0;
    if (object->getFile(path, &length) != dkOK) return {};
    Bytes bytes(length);
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t piece = std::min<std::uint32_t>(65536, length - done);
        if (object->usbReadData(bytes.data() + done, piece) != dkOK) return {};
        done += piece;
    }
    return bytes;
}

class CrossProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dklink-camd-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        hooks::setObjectRoot(dir_ + "/objects");
        std::filesystem::create_directory(dir_ + "/objects");
        // Time-outs of this process run faster, as fast as the usbip road of the integration
        // tests: waitForIdle's 30 s take 6 s. The daemon and the hosts run at real speed.
        dk::clock::setSpeed(dk::test::kUsbipClockSpeed);
        startDaemon({"--listen", "127.0.0.1:0", "--camera", cameraOption()});
    }
    void TearDown() override {
        if (daemon_ && daemon_->running()) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->wait(), 0) << "the daemon ends cleanly on SIGTERM\n" << daemonLog();
            EXPECT_NE(daemonLog().find("stopped"), std::string::npos);
        }
        EXPECT_EQ(hooks::runningThreadCount(), 0u);
        dk::clock::reset();
        hooks::resetSystem();
        hooks::setObjectRoot("");
        std::filesystem::remove_all(dir_);
    }

    // The daemon's camera, "shared".
    virtual std::string cameraOption() { return "shared"; }

    void startDaemon(std::vector<std::string> options) {
        options.insert(options.begin(), DKLINK_CAMD_PATH);
        options.insert(options.end(), {"--control", control()});
        daemon_.emplace(options, ChildProcess::Options{.outputFile = dir_ + "/camd.log"});
        const auto listening = daemon_->line();
        ASSERT_TRUE(listening) << daemonLog();
        const auto camera = daemon_->line();
        ASSERT_TRUE(camera);
        ASSERT_EQ(camera->rfind("shared usbip:", 0), 0u) << *camera;
        path_ = camera->substr(std::string("shared ").size());
        port_ =
            static_cast<std::uint16_t>(std::stoul(listening->substr(listening->rfind(':') + 1)));
    }

    std::unique_ptr<Host> startHost() {
        auto host = std::make_unique<Host>(dir_ + "/host.log");
        host->say("root " + dir_ + "/objects");
        EXPECT_EQ(host->line(), "0");
        return host;
    }

    // A command on the daemon's control socket, and its answer.
    std::string command(const std::string& line) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, control().c_str(), sizeof address.sun_path - 1);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string text = line + "\n";
            ::write(fd, text.data(), text.size());
            std::array<char, 256> chunk{};
            ssize_t n = 0;
            while ((n = ::read(fd, chunk.data(), chunk.size())) > 0)
                answer.append(chunk.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        return answer.substr(0, answer.find('\n'));
    }

    // True once the daemon's status of the camera contains `text`.
    bool statusShows(const std::string& text) const {
        return dk::test::eventually(
            [&] { return command("status shared").find(text) != std::string::npos; });
    }

    std::string control() const { return dir_ + "/control"; }
    std::string hostPath(const std::string& name) const { return dir_ + "/" + name; }
    std::string daemonLog() const { return readFile(dir_ + "/camd.log"); }
    const std::string& path() const { return path_; }
    std::uint16_t port() const { return port_; }

    std::optional<ChildProcess> daemon_;

private:
    std::string dir_;
    std::string path_;
    std::uint16_t port_ = 0;
};

// Two processes on one daemon camera, each writing a file the other reads. While the other
// process holds a read phase (the access mutex with it: one machine, one path string), this
// process's waitForIdle gives 2 after its 30 s time-out; the phase goes on undisturbed, and
// afterwards the two take turns. Every file read back, by either, is the one written.
TEST_F(CrossProcess, TwoProcessesTakeTurnsOnOneCamera) {
    struct stat info {};
    ASSERT_EQ(::stat(control().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the control socket is the user's alone";

    const Bytes ours = pattern(300000, 1);
    const Bytes theirs = pattern(150001, 2);
    writeHostFile(hostPath("theirs.bin"), theirs);
    constexpr char kOurs[] = "A:\\SHARED\\OURS.BIN";
    constexpr char kTheirs[] = "A:\\SHARED\\THEIRS.BIN";

    // Each connects before anything holds the device: connect takes no lock.
    auto other = startHost();
    ASSERT_EQ(other->run("open " + path()), dkOK);
    ASSERT_EQ(other->run("connect"), dkOK);
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(path().c_str()), dkOK);
    EXPECT_EQ(object->connect(0, nullptr, 0), dkLLERROR_PORT_IS_IN_USE)
        << "the camera's connection is shared: the other host has it";

    ASSERT_EQ(object->createDir("A:\\SHARED"), dkOK);
    ASSERT_EQ(putInPieces(object, kOurs, ours), dkOK);
    ASSERT_EQ(other->run(std::string("put ") + kTheirs + " " + hostPath("theirs.bin")), dkOK);

    // The other holds a read phase of our file, a part of it read.
    ASSERT_EQ(other->run(std::string("get ") + kOurs), dkOK);
    ASSERT_EQ(other->run("read 70000"), dkOK);
    const std::uint64_t start = dk::clock::now();
    EXPECT_EQ(object->waitForIdle(0, 0, 0), dkLLERROR_BUSY);
    EXPECT_GE(dk::clock::now() - start, 30000u);
    ASSERT_EQ(other->run("read 1000000"), dkOK);
    ASSERT_EQ(other->run("save " + hostPath("ours-read.bin")), dkOK);
    EXPECT_TRUE(readHostFile(hostPath("ours-read.bin")) == ours) << "the held phase, intact";

    // In turn: each reads the other's file and a picture, and changes a setting.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(getWhole(object, kTheirs) == theirs);
        ASSERT_EQ(other->run(std::string("get ") + kOurs), dkOK);
        ASSERT_EQ(other->run("read 1000000"), dkOK);
        ASSERT_EQ(other->run("save " + hostPath("ours-read.bin")), dkOK);
        EXPECT_TRUE(readHostFile(hostPath("ours-read.bin")) == ours);
        ASSERT_EQ(other->run(std::string("get ") + kPicture), dkOK);
        ASSERT_EQ(other->run("read 10000000"), dkOK);
        ASSERT_EQ(other->run("save " + hostPath("picture.jpg")), dkOK);
        const Bytes picture = getWhole(object, kPicture);
        EXPECT_FALSE(picture.empty());
        EXPECT_TRUE(readHostFile(hostPath("picture.jpg")) == picture);
        char owner[32] = "Turn";
        EXPECT_EQ(object->setCameraInfo(kInfoOwnerName, owner), dkOK);
        EXPECT_EQ(other->run("owner"), dkOK);
    }
    EXPECT_EQ(object->waitForIdle(0, 0, 0), dkOK);

    EXPECT_EQ(other->run("disconnect"), dkOK);
    EXPECT_EQ(other->run("close"), dkOK);
    other->say("quit");
    EXPECT_EQ(other->wait(), 0);
    EXPECT_EQ(object->closePort(), dkOK);
    DKLL_DeleteObject(object);
    EXPECT_TRUE(statusShows("sessions 0"));
}

TEST_F(CrossProcess, ADaemonKilledMidTransferFailsTheHostWithoutHanging) {
    const std::size_t handles = hooks::openHandleCount();
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(path().c_str()), dkOK);
    ASSERT_EQ(object->connect(0, nullptr, 0), dkOK);
    ASSERT_EQ(command("delay shared bulk-in 60000"), "ok");
    auto reading = std::async(std::launch::async, [&] {
        char owner[32] = {};
        return object->getCameraInfo(kInfoOwnerName, owner);
    });
    ASSERT_TRUE(statusShows("bulk-in 1"));
    daemon_->signal(SIGKILL);
    EXPECT_EQ(daemon_->wait(), 128 + SIGKILL);
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "no hang";
    EXPECT_EQ(reading.get(), dkLLERROR_INVALID_PARAMETER) << "a failed command's result";
    object->disconnect();
    EXPECT_EQ(object->closePort(), dkOK);
    DKLL_DeleteObject(object);
    EXPECT_EQ(hooks::runningThreadCount(), 0u);
    EXPECT_EQ(hooks::openHandleCount(), handles) << "nothing left open";
    dkLLCommObject* late = DKLL_GetObject();
    EXPECT_EQ(late->openPort(path().c_str()), dkLLERROR_PORT_NOT_OPEN)
        << "nobody serves the path any more";
    DKLL_DeleteObject(late);
}

TEST_F(CrossProcess, AHostKilledMidTransferLeavesTheDaemonServing) {
    {
        auto doomed = startHost();
        ASSERT_EQ(doomed->run("open " + path()), dkOK);
        ASSERT_EQ(doomed->run("connect"), dkOK);
        ASSERT_EQ(command("delay shared bulk-in 60000"), "ok");
        ASSERT_TRUE(doomed->say("owner"));
        ASSERT_TRUE(statusShows("bulk-in 1"));
        doomed->signal(SIGKILL);
        EXPECT_EQ(doomed->wait(), 128 + SIGKILL);
    }
    EXPECT_TRUE(statusShows("sessions 0 connected 1 bulk-in 0"))
        << "its sessions are freed; the camera stays connected, as a real one would";

    // The next host is served. The access mutex the dead host held is abandoned, and taken.
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(path().c_str()), dkOK);
    std::uint32_t flags = 0;
    EXPECT_EQ(object->getCameraPropertyFlags(&flags), dkOK);
    EXPECT_EQ(object->closePort(), dkOK);
    DKLL_DeleteObject(object);
    EXPECT_NE(daemonLog().find("the connection was closed"), std::string::npos);
}

TEST_F(CrossProcess, MalformedMessagesCloseOnlyTheirConnection) {
    using dk::test::usbip::Peer;
    Peer garbled = Peer::connectTo(port());
    ASSERT_TRUE(garbled.send(dk::test::usbip::opRequest(0x8005, 0x0100)));
    EXPECT_TRUE(garbled.closedByPeer());

    Peer imported = Peer::connectTo(port());
    ASSERT_TRUE(imported.send(dk::test::usbip::importRequest("1-1")));
    ASSERT_TRUE(imported.receive(320));
    ASSERT_TRUE(imported.send(dk::test::usbip::cmdSubmit(1, 1 << 16 | 2, 0, 2, 0x7FFFFFFF)));
    EXPECT_TRUE(imported.closedByPeer());

    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(path().c_str()), dkOK);
    EXPECT_EQ(object->connect(0, nullptr, 0), dkOK);
    EXPECT_EQ(object->disconnect(), dkOK);
    DKLL_DeleteObject(object);
    const std::string log = daemonLog();
    EXPECT_NE(log.find("malformed request: protocol version 256"), std::string::npos) << log;
    EXPECT_NE(log.find("malformed command: transfer length 2147483647"), std::string::npos);
}

// A daemon that accepts and then answers nothing (stopped): every call of the host ends within
// the host's own time-outs.
TEST_F(CrossProcess, ASilentDaemonIsBoundedByTheHostsTimeOuts) {
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(path().c_str()), dkOK);
    ASSERT_EQ(object->connect(0, nullptr, 0), dkOK);
    daemon_->signal(SIGSTOP);
    // Nothing is answered from here on, so no answer needs a margin: the time-outs may run out
    // fast (the 30 s of a reply and of an import take 1.5 s each).
    dk::clock::setSpeed(20);

    const auto start = std::chrono::steady_clock::now();
    char owner[32] = {};
    EXPECT_EQ(object->getCameraInfo(kInfoOwnerName, owner), dkLLERROR_INVALID_PARAMETER)
        << "a failed command's result";
    dkLLCommObject* second = DKLL_GetObject();
    EXPECT_EQ(second->openPort(path().c_str()), dkLLERROR_PORT_NOT_OPEN)
        << "the import is never answered";
    DKLL_DeleteObject(second);
    object->disconnect();
    EXPECT_EQ(object->closePort(), dkOK);
    DKLL_DeleteObject(object);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    daemon_->signal(SIGCONT);
}

// The daemon's camera with its card in a host folder: what is placed there is listed and read
// over usbip, what is written lands there, and a path that would leave the folder is refused.
class FolderCamera : public CrossProcess {
protected:
    std::string cameraOption() override {
        std::filesystem::create_directory(hostPath("card"));
        return "shared=" + hostPath("card");
    }
};

TEST_F(FolderCamera, TheFolderIsTheCardOverUsbip) {
    const Bytes placed = pattern(100000, 3);
    writeHostFile(hostPath("card/PLACED.BIN"), placed);
    writeHostFile(hostPath("outside.bin"), pattern(100, 4));
    std::filesystem::create_symlink("../outside.bin", hostPath("card/LINK.BIN"));

    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(path().c_str()), dkOK);
    ASSERT_EQ(object->connect(0, nullptr, 0), dkOK);

    const char subtrees[] = "\x00" "A:\\\0" "\x00";
    std::uint32_t length = 0;
    ASSERT_EQ(object->getDir(subtrees, &length), dkOK);
    Bytes listing(length);
    ASSERT_EQ(object->usbReadData(listing.data(), length), dkOK);
    const auto listed = dk::test::parseListing(listing);
    // The camera was made on an empty folder, so it seeded its pictures there.
    ASSERT_EQ(listed.size(), 2u) << "the seeded folder and the placed file: no link, no settings file";
    EXPECT_EQ(listed[0].name, "DCIM");
    EXPECT_EQ(listed[1].name, "PLACED.BIN");
    EXPECT_EQ(listed[1].size, placed.size());
    EXPECT_TRUE(getWhole(object, "A:\\PLACED.BIN") == placed);

    const Bytes written = pattern(70000, 5);
    ASSERT_EQ(putInPieces(object, "A:\\WRITTEN.BIN", written), dkOK);
    EXPECT_TRUE(readHostFile(hostPath("card/WRITTEN.BIN")) == written);

    // Out of the folder by a parent step and by a link: refused, nothing made or read outside.
    constexpr std::uint32_t kPathRefused = 0x8000000A;
    EXPECT_EQ(putInPieces(object, "A:\\..\\ESCAPED.BIN", written), kPathRefused);
    EXPECT_FALSE(std::filesystem::exists(hostPath("ESCAPED.BIN")));
    std::uint32_t handle = 0;
    EXPECT_EQ(object->openFile("A:\\LINK.BIN", &handle), kPathRefused);
    EXPECT_EQ(object->openFile("A:\\..\\outside.bin", &handle), kPathRefused);
    EXPECT_TRUE(getWhole(object, "A:\\LINK.BIN").empty());

    EXPECT_EQ(object->disconnect(), dkOK);
    EXPECT_EQ(object->closePort(), dkOK);
    DKLL_DeleteObject(object);
}

TEST_F(CrossProcess, TheDaemonRefusesBadOptionsAndListensOnIpv6) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--listen", "localhost:3240"},
          std::vector<std::string>{"--listen", "127.0.0.1"},
          std::vector<std::string>{"--camera", "a", "--camera", "a"},
          std::vector<std::string>{"--camera", "a b"},
          std::vector<std::string>{"--camera", "a=/nonexistent/folder"},
          std::vector<std::string>{"--bogus", "1"}}) {
        std::vector<std::string> arguments = {DKLINK_CAMD_PATH};
        arguments.insert(arguments.end(), options.begin(), options.end());
        ChildProcess refused(arguments, {});
        EXPECT_EQ(refused.wait(), 2) << options[0] << " " << options[1];
    }

    // A daemon that cannot listen on the IPv6 loopback (a machine without IPv6) is skipped.
    ChildProcess v6({DKLINK_CAMD_PATH, "--listen", "[::1]:0", "--camera", "shared"}, {});
    const auto listening = v6.line(10s);
    if (!listening) GTEST_SKIP() << "no IPv6 loopback here";
    const auto camera = v6.line();
    ASSERT_TRUE(camera);
    const std::string v6Path = camera->substr(std::string("shared ").size());
    EXPECT_EQ(v6Path.rfind("usbip:[::1]:", 0), 0u) << v6Path;
    dkLLCommObject* object = DKLL_GetObject();
    EXPECT_EQ(object->openPort(v6Path.c_str()), dkOK);
    EXPECT_EQ(object->connect(0, nullptr, 0), dkOK);
    EXPECT_EQ(object->disconnect(), dkOK);
    EXPECT_EQ(object->closePort(), dkOK);
    DKLL_DeleteObject(object);
    v6.signal(SIGINT);
    EXPECT_EQ(v6.wait(), 0) << "SIGINT ends it cleanly";
}

}  // namespace
