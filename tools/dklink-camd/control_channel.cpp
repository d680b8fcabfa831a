/*
 * Runs the fault commands of the control socket, one per connection: start binds the socket and
 * starts a thread running State::serve, which waits on the listener and on a wake pipe, reads one
 * line from each client, runs it against the daemon's cameras and sends back one answer line.
 * Clients are served one after another on that single thread, so one slow client delays the next
 * by up to kLineTimeoutMs. stop wakes that thread through the pipe, joins it, then closes the
 * descriptors and removes the socket file. The destructor calls stop, so the thread never outlives
 * State.
 */
#include "control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "sim/control.h"
#include "sim/protocol_control.h"

namespace dk::camd {
namespace {

// A command line longer than this, or not complete within the time, is refused.
constexpr std::size_t kMaxLine = 256;
constexpr int kLineTimeoutMs = 2000;

std::optional<sim::Endpoint> endpointNamed(const std::string& name) {
    if (name == "control") return sim::Endpoint::Control;
    if (name == "bulk-in") return sim::Endpoint::BulkIn;
    if (name == "bulk-out") return sim::Endpoint::BulkOut;
    if (name == "interrupt-in") return sim::Endpoint::InterruptIn;
    return std::nullopt;
}

// The command line of one client, or nullopt when it sends none in time.
std::optional<std::string> readLine(int fd) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineTimeoutMs);
    std::array<char, 64> chunk{};
    // Reads 64-byte chunks until a newline arrives; more than kMaxLine bytes without one are
    // refused.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || line.size() > kMaxLine) return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        // A timed-out or interrupted poll loops back, and `left` is recomputed so the overall
        // deadline still holds.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        // Zero means the client closed before sending a newline.
        if (n <= 0) return std::nullopt;
        line.append(chunk.data(), static_cast<std::size_t>(n));
    }
    // Anything after the first newline is discarded.
    line.resize(line.find('\n'));
    return line;
}

std::string executeCommand(sim::usbip::Server& server, const std::vector<sim::Camera*>& cameras,
                           const std::string& line) {
    std::istringstream words(line);
    std::string verb, name, endpointName, extra;
    // The camera is looked up before the verb is checked, so "frob nosuch" answers "error: no
    // camera" rather than "unknown command".
    words >> verb >> name;
    const auto found = std::find_if(cameras.begin(), cameras.end(),
                                    [&](const sim::Camera* c) { return c->name() == name; });
    if (found == cameras.end()) return "error: no camera \"" + name + "\"";
    sim::CameraControl camera(**found);
    if (verb == "unplug" || verb == "replug" || verb == "status") {
        if (words >> extra) return "error: " + verb + " takes a camera's name alone";
        if (verb == "unplug") {
            camera.unplug();
            // The camera leaves the bus first, then the server closes the sessions open on that
            // name.
            server.dropSessions(name);
        } else if (verb == "replug") {
            camera.replug();
        } else {
            return "plugged " + std::to_string(camera.plugged() ? 1 : 0) + " sessions " +
                   std::to_string(camera.openPorts()) + " connected " +
                   std::to_string(sim::ProtocolControl(**found).connected() ? 1 : 0) + " bulk-in " +
                   std::to_string(camera.pendingTransfers(sim::Endpoint::BulkIn));
        }
        return "ok";
    }
    if (verb != "stall" && verb != "delay") return "error: unknown command \"" + verb + "\"";
    words >> endpointName;
    const std::optional<sim::Endpoint> endpoint = endpointNamed(endpointName);
    if (!endpoint) return "error: no endpoint \"" + endpointName + "\"";
    if (verb == "stall") {
        if (words >> extra) return "error: stall takes a camera and an endpoint";
        camera.stallNext(*endpoint);
        return "ok";
    }
    std::uint32_t ms = 0;
    // "delay cam0 bulk-in 50" delays the next bulk-IN transfer by 50 ms; a missing number, or any
    // word after it, is refused.
    if (!(words >> ms) || (words >> extra)) return "error: delay takes milliseconds";
    camera.delayNext(*endpoint, ms);
    return "ok";
}

}  // namespace

struct ControlChannel::State {
    State(sim::usbip::Server& s, std::vector<sim::Camera*> c, sim::usbip::Log l)
        : server(s), cameras(std::move(c)), log(std::move(l)) {}

    void serve();

    sim::usbip::Server& server;
    const std::vector<sim::Camera*> cameras;
    const sim::usbip::Log log;
    std::string path;
    int listener = -1;
    // A byte written to wake[1] by stop makes wake[0] readable, which ends serve's blocking poll.
    std::array<int, 2> wake{-1, -1};
    std::thread thread;
};

ControlChannel::ControlChannel(sim::usbip::Server& server, std::vector<sim::Camera*> cameras,
                               sim::usbip::Log log)
    : state_(std::make_unique<State>(server, std::move(cameras), std::move(log))) {}

ControlChannel::~ControlChannel() { stop(); }

bool ControlChannel::start(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the control socket's path is empty or too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Replace only a socket of ours that a daemon left behind; never another file.
    struct stat existing {};
    // lstat looks at the path itself, so a symbolic link there is refused rather than followed.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) {
            error = path + " exists and is not a socket of this user";
            return false;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A mask of 0177 removes every bit but the owner's read and write, so bind creates the socket
    // with mode 0600; the old mask is restored right after.
    const mode_t mask = ::umask(0177);  // the socket is the user's alone: mode 0600
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(mask);
    if (!bound || ::listen(fd, 4) != 0 || ::pipe2(state_->wake.data(), O_CLOEXEC) != 0) {
        error = path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    state_->path = path;
    state_->listener = fd;
    // The thread keeps a raw State pointer; this holds because stop, also run by the destructor,
    // joins the thread before state_ is freed.
    state_->thread = std::thread([s = state_.get()] { s->serve(); });
    return true;
}

void ControlChannel::stop() {
    State& s = *state_;
    // A thread that is not joinable means start never succeeded or stop already ran, so a second
    // stop does nothing.
    if (!s.thread.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.wake[1], &byte, 1);
    s.thread.join();
    ::close(s.listener);
    ::close(s.wake[0]);
    ::close(s.wake[1]);
    ::unlink(s.path.c_str());
}

void ControlChannel::State::serve() {
    for (;;) {
        std::array<pollfd, 2> watched = {pollfd{listener, POLLIN, 0}, pollfd{wake[0], POLLIN, 0}};
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;
        // The wake pipe is checked before accepting, so stop ends the loop even while a client is
        // queued.
        if (watched[1].revents != 0) return;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const std::optional<std::string> line = readLine(client);
        if (line) {
            log("control: " + *line);
            const std::string answer = executeCommand(server, cameras, *line) + "\n";
            // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE; any send
            // failure is ignored.
            [[maybe_unused]] const ssize_t n =
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(client);
    }
}

}  // namespace dk::camd
