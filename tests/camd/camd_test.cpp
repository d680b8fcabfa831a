// dklink-camd across processes: a daemon process serves a camera; this process and host
// processes (camd_host) reach it through the public header over usbip: paths. Faults come from
// the daemon's control socket and from signals: a daemon killed or stopped, a host killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "support/usbip_peer.h"

extern char** environ;

namespace {

namespace hooks = dk::platform::test;
using namespace std::chrono_literals;

// A child process with its standard input and output on pipes and its standard error in a file.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::string& errorFile) {
        int in[2], out[2];
        ::pipe2(in, O_CLOEXEC);
        ::pipe2(out, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(input_);
        ::close(output_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const { return pid_ > 0; }

    bool say(const std::string& line) const {
        const std::string text = line + "\n";
        return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next line of the child's output, or nullopt when none comes within `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string out = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{output_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            std::array<char, 256> chunk{};
            const ssize_t n = ::read(output_, chunk.data(), chunk.size());
            if (n <= 0) return std::nullopt;
            pending_.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }

    // A command to a camd_host and its result.
    std::optional<std::uint32_t> run(const std::string& command) {
        if (!say(command)) return std::nullopt;
        const auto answer = line();
        if (!answer) return std::nullopt;
        return static_cast<std::uint32_t>(std::stoul(*answer));
    }

    void signal(int number) const { ::kill(pid_, number); }

    // The exit status once the child ends (killed after `limit`: -1).
    int wait(std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CrossProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dklink-camd-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        hooks::setObjectRoot(dir_ + "/objects");
        std::filesystem::create_directory(dir_ + "/objects");
        // Time-outs of this process run ten times faster: waitForIdle's 30 s take 3 s.
        dk::clock::setSpeed(10);
        startDaemon({"--listen", "127.0.0.1:0", "--camera", "shared"});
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

    void startDaemon(std::vector<std::string> options) {
        options.insert(options.begin(), DKLINK_CAMD_PATH);
        options.insert(options.end(), {"--control", control()});
        daemon_.emplace(options, dir_ + "/camd.log");
        const auto listening = daemon_->line();
        ASSERT_TRUE(listening) << daemonLog();
        const auto camera = daemon_->line();
        ASSERT_TRUE(camera);
        ASSERT_EQ(camera->rfind("shared usbip:", 0), 0u) << *camera;
        path_ = camera->substr(std::string("shared ").size());
        port_ =
            static_cast<std::uint16_t>(std::stoul(listening->substr(listening->rfind(':') + 1)));
    }

    std::unique_ptr<Child> startHost() {
        auto host = std::make_unique<Child>(std::vector<std::string>{DKLINK_CAMD_HOST_PATH},
                                            dir_ + "/host.log");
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
    std::string daemonLog() const { return readFile(dir_ + "/camd.log"); }
    const std::string& path() const { return path_; }
    std::uint16_t port() const { return port_; }

    std::optional<Child> daemon_;

private:
    std::string dir_;
    std::string path_;
    std::uint16_t port_ = 0;
};

// Two processes on one daemon camera: while one is inside an operation, the other's waitForIdle
// gives 2 after its time-out (they share the access mutex: one machine, one path string);
// afterwards both run commands in turn.
TEST_F(CrossProcess, TwoProcessesTakeTurnsOnOneCamera) {
    struct stat info {};
    ASSERT_EQ(::stat(control().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the control socket is the user's alone";

    auto other = startHost();
    ASSERT_EQ(other->run("open " + path()), dkOK);
    ASSERT_EQ(other->run("connect"), dkOK);

    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(path().c_str()), dkOK);
    EXPECT_EQ(object->connect(0, nullptr, 0), dkLLERROR_PORT_IS_IN_USE)
        << "the camera's connection is shared: the other host has it";

    // The other host's next reply comes 6 s late, and it waits inside its operation.
    ASSERT_EQ(command("delay shared bulk-in 6000"), "ok");
    ASSERT_TRUE(other->say("owner"));
    ASSERT_TRUE(statusShows("bulk-in 1"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(object->waitForIdle(0, 0, 0), dkLLERROR_BUSY);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << "before the other finished";
    EXPECT_EQ(other->line(), std::to_string(dkOK)) << "the other's operation completes";

    std::uint32_t flags = 0;
    char owner[32] = {};
    EXPECT_EQ(object->getCameraPropertyFlags(&flags), dkOK);
    EXPECT_EQ(other->run("flags"), dkOK);
    EXPECT_EQ(object->getCameraInfo(kInfoOwnerName, owner), dkOK);
    EXPECT_EQ(other->run("owner"), dkOK);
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

TEST_F(CrossProcess, TheDaemonRefusesBadOptionsAndListensOnIpv6) {
    const std::string log = "/dev/null";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--listen", "localhost:3240"},
          std::vector<std::string>{"--listen", "127.0.0.1"},
          std::vector<std::string>{"--camera", "a", "--camera", "a"},
          std::vector<std::string>{"--camera", "a b"},
          std::vector<std::string>{"--camera", "a=/nonexistent/folder"},
          std::vector<std::string>{"--bogus", "1"}}) {
        std::vector<std::string> arguments = {DKLINK_CAMD_PATH};
        arguments.insert(arguments.end(), options.begin(), options.end());
        Child refused(arguments, log);
        EXPECT_EQ(refused.wait(), 2) << options[0] << " " << options[1];
    }

    // A daemon that cannot listen on the IPv6 loopback (a machine without IPv6) is skipped.
    Child v6({DKLINK_CAMD_PATH, "--listen", "[::1]:0", "--camera", "shared"}, "/dev/null");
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
