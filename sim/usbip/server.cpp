/*
 * Serves the USB/IP operation phase for exported cameras. One accept thread watches the listener
 * and a wake pipe, and starts one Connection per client, each on its own thread. A connection
 * reads one request under a single deadline. It either answers with the device list and ends, or
 * opens a session on the named camera and hands its socket to serveUrbs until that session ends. A
 * finished connection sets its flag and writes to the wake pipe; the accept thread then removes it
 * from the list, which joins its thread. stop() wakes and joins the accept thread, then closes and
 * joins every connection, and only then closes the pipe.
 */
#include "sim/usbip/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "sim/camera.h"
#include "sim/control.h"
#include "sim/usbip/messages.h"

namespace dk::sim::usbip {

class Connection;

// Lock contract: `mutex` guards `cameras`, `connections` and `serving`; `stopMutex` serialises
// start and stop and is taken before `mutex`. Connection threads take `mutex` briefly (to find a
// camera) and never hold it while they wait.
struct Server::State {
    explicit State(Log l) : log(std::move(l)) {}

    void say(const std::string& line) const {
        if (log) log(line);
    }
    std::shared_ptr<ExportedCamera> find(const std::string& busid) const;
    std::vector<DeviceRecord> records() const;
    // Wakes the accept loop: to stop, or to reap a connection that ended.
    void wake() const {
        const std::uint8_t byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
    }
    void acceptLoop();
    void reapLocked();

    const Log log;
    std::mutex stopMutex;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<ExportedCamera>> cameras;
    // Finished connections stay here until reapLocked removes them; destroying one joins its
    // thread.
    std::list<std::unique_ptr<Connection>> connections;
    bool serving = false;
    // Atomic because the accept thread reads it after each wake without holding a lock.
    std::atomic<bool> stopping{false};
    Socket listener;
    HostPort listening;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::thread acceptor;
};

// One client connection, served on its own thread.
class Connection {
public:
    // The thread uses `this`, so it starts in the body, after every member is set; peer_ can be
    // computed from socket_ because socket_ is declared first.
    Connection(Server::State& server, Socket socket)
        : server_(server),
          socket_(std::move(socket)),
          peer_(formatHostPort(peerAddress(socket_.fd()))) {
        thread_ = std::thread([this] {
            serve();
            // finished_ is set before the wake, so the accept loop that this wake rouses sees it
            // and can reap this connection.
            finished_ = true;
            server_.wake();
        });
    }
    // Joining a connection that is still serving waits for the client, so close() must come first
    // in that case.
    ~Connection() { thread_.join(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Makes the connection end soon: its reads and writes return at once.
    void close() const {
        say("closing it");
        socket_.shutdown();
    }
    bool finished() const { return finished_; }
    std::string camera() const {
        std::lock_guard guard(mutex_);
        return camera_;
    }

private:
    void say(const std::string& line) const { server_.say(peer_ + ": " + line); }

    void serve() {
        say("connected");
        // One deadline covers both the header read and the bus id read, so the whole request must
        // arrive within kRequestTimeoutMs of connecting.
        const std::uint64_t deadline = dk::clock::deadlineAfter(kRequestTimeoutMs);
        std::array<std::uint8_t, kOpHeaderSize> header{};
        if (!receive(header, deadline)) return;
        const auto request = decodeOpRequest(header);
        if (const auto* bad = std::get_if<Malformed>(&request)) {
            return say("malformed request: " + bad->reason);
        }
        // A device list is answered once, and the connection then ends as the thread returns from
        // serve().
        if (std::get<OpRequest>(request).code == kReqDevlist) {
            const std::vector<DeviceRecord> devices = server_.records();
            send(encodeDevlistReply(devices));
            return say("sent the device list");
        }

        std::array<std::uint8_t, kBusIdSize> busidField{};
        if (!receive(busidField, deadline)) return;
        const auto busid = decodeBusId(busidField);
        if (const auto* bad = std::get_if<Malformed>(&busid)) {
            return say("malformed import request: " + bad->reason);
        }
        const std::string& wanted = std::get<std::string>(busid);
        const std::shared_ptr<ExportedCamera> camera = server_.find(wanted);
        // A camera that is found but whose open() gives no port counts as unplugged and gets the
        // same NoDevice reply as an unknown bus id.
        std::unique_ptr<Port> port = camera ? camera->camera().open() : nullptr;
        if (!port) {
            send(encodeImportReply(OpStatus::NoDevice, nullptr));
            return say("import of " + wanted +
                       " refused: " + (camera ? "the camera is unplugged" : "no such bus id"));
        }
        const DeviceRecord record = camera->record();
        // camera_ is set only after the Ok reply has gone out, so dropSessions never closes a
        // connection whose import failed.
        if (!send(encodeImportReply(OpStatus::Ok, &record))) return;
        {
            std::lock_guard guard(mutex_);
            camera_ = camera->name();
        }
        say("imported " + wanted + " (" + camera->name() + ")");
        // Blocks until the URB session ends; close() from another thread shuts down the shared
        // socket_ to end it.
        serveUrbs(socket_, *camera, std::move(port),
                  [this](const std::string& line) { say(line); });
    }

    // Turns each failed read into a log line and false; the caller then returns from serve(),
    // ending the connection.
    bool receive(std::span<std::uint8_t> bytes, std::uint64_t deadline) const {
        switch (readExact(socket_.fd(), bytes, deadline)) {
            case Io::Ok: return true;
            case Io::Closed: say("the connection was closed"); break;
            case Io::TimedOut: say("no request in time"); break;
            case Io::Failed: say("the connection failed"); break;
        }
        return false;
    }

    bool send(std::span<const std::uint8_t> bytes) const {
        if (writeAll(socket_.fd(), bytes) == Io::Ok) return true;
        say("the client stopped reading");
        return false;
    }

    Server::State& server_;
    const Socket socket_;
    const std::string peer_;
    std::atomic<bool> finished_{false};
    mutable std::mutex mutex_;
    std::string camera_;  // guarded by mutex_: the camera imported, once it is
    std::thread thread_;
};

// Linear search by bus id; the shared pointer keeps the export alive after the lock is released.
std::shared_ptr<ExportedCamera> Server::State::find(const std::string& busid) const {
    std::lock_guard guard(mutex);
    for (const auto& camera : cameras) {
        if (camera->busid() == busid) return camera;
    }
    return nullptr;
}

std::vector<DeviceRecord> Server::State::records() const {
    std::vector<std::shared_ptr<ExportedCamera>> exported;
    {
        std::lock_guard guard(mutex);
        // The list is copied under the lock so that the plugged() checks below run without holding
        // mutex.
        exported = cameras;
    }
    std::vector<DeviceRecord> out;
    for (const auto& camera : exported) {
        // An unplugged camera is not on the bus.
        if (CameraControl(camera->camera()).plugged()) out.push_back(camera->record());
    }
    return out;
}

void Server::State::acceptLoop() {
    for (;;) {
        std::array<pollfd, 2> watched = {pollfd{listener.fd(), POLLIN, 0},
                                         pollfd{wakeRead, POLLIN, 0}};
        // A failed poll, such as one cut short by a signal, is simply retried.
        if (::poll(watched.data(), watched.size(), -1) < 0) continue;  // EINTR
        if (watched[1].revents != 0) {
            // Reading up to 64 bytes drains several wakes at once; an undrained pipe would make
            // poll return at once forever.
            std::array<std::uint8_t, 64> drain{};
            [[maybe_unused]] const ssize_t n = ::read(wakeRead, drain.data(), drain.size());
        }
        // Checked after every wake and before any accept, so stop() can join the loop without a
        // new connection starting.
        if (stopping) return;
        {
            std::lock_guard guard(mutex);
            reapLocked();
        }
        if ((watched[0].revents & POLLIN) == 0) continue;
        Socket client(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            // Out of descriptors or memory: the listener stays readable, so pause rather than
            // spin until a connection ends.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Waits on the wake pipe alone for 100 ms, so stop() or a connection's end cuts
                // the pause short.
                pollfd wakeOnly{wakeRead, POLLIN, 0};
                ::poll(&wakeOnly, 1, 100);
            }
            continue;
        }
        // mutex is held to the end of the iteration, so a new connection's first find() or
        // records() waits until the loop releases it.
        std::lock_guard guard(mutex);
        if (connections.size() >= kMaxConnections) {
            say(formatHostPort(peerAddress(client.fd())) + ": refused: too many connections");
            // The client Socket is destroyed as the iteration ends, which closes the refused
            // connection.
            continue;
        }
        tuneConnection(client.fd());
        try {
            connections.push_back(std::make_unique<Connection>(*this, std::move(client)));
        } catch (const std::system_error&) {
            say("refused a connection: no thread for it");
        }
    }
}

void Server::State::reapLocked() {
    // A finished connection's thread has returned from serve(); joining it is immediate.
    connections.remove_if([](const std::unique_ptr<Connection>& c) { return c->finished(); });
}

Server::Server(Log log) : state_(std::make_unique<State>(std::move(log))) {}

Server::~Server() { stop(); }

// The index is the number of cameras exported before this one, 0 for the first; exports are never
// removed, so indexes stay unique.
std::string Server::exportCamera(Camera& camera) {
    std::lock_guard guard(state_->mutex);
    if (state_->cameras.size() >= kMaxDevices) return {};
    const auto index = static_cast<std::uint32_t>(state_->cameras.size());
    state_->cameras.push_back(std::make_shared<ExportedCamera>(camera, index));
    return state_->cameras.back()->busid();
}

std::string Server::exportCamera(const std::string& name) {
    return exportCamera(sim::camera(name));
}

bool Server::start(const HostPort& address, std::string& error) {
    std::lock_guard stopGuard(state_->stopMutex);
    State& s = *state_;
    // After stop() the acceptor has been joined and is no longer joinable, so the server may start
    // again.
    if (s.serving || s.acceptor.joinable()) {
        error = "already serving";
        return false;
    }
    Socket listener = listenOn(address, error);
    if (!listener) return false;
    std::array<int, 2> pipe{};
    // On this failure the local listener is destroyed, closing it, and the state is left
    // untouched.
    if (::pipe2(pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot make the wake pipe";
        return false;
    }
    s.wakeRead = pipe[0];
    s.wakeWrite = pipe[1];
    s.listening = localAddress(listener.fd());
    s.listener = std::move(listener);
    // Reset so that a server started again after stop() does not leave its loop at once.
    s.stopping = false;
    {
        std::lock_guard guard(s.mutex);
        s.serving = true;
    }
    // The lambda holds State by reference; State lives until the Server's destructor, which first
    // calls stop() and joins this thread.
    s.acceptor = std::thread([&s] { s.acceptLoop(); });
    s.say("listening on " + formatHostPort(s.listening));
    return true;
}

HostPort Server::address() const {
    // stopMutex is the lock that start() holds while it sets listening.
    std::lock_guard guard(state_->stopMutex);
    return state_->listening;
}

void Server::dropSessions(const std::string& name) {
    std::lock_guard guard(state_->mutex);
    for (const auto& connection : state_->connections) {
        // The lock order is mutex, then the connection's mutex_; a connection never takes mutex
        // while holding mutex_. A closed connection is reaped later, when its thread wakes the
        // accept loop.
        if (connection->camera() == name) connection->close();
    }
}

void Server::stop() {
    std::lock_guard stopGuard(state_->stopMutex);
    State& s = *state_;
    if (!s.acceptor.joinable()) return;
    s.stopping = true;
    s.wake();
    // Joining the accept thread first means no connection can be added after the list is taken
    // below.
    s.acceptor.join();
    std::list<std::unique_ptr<Connection>> closing;
    {
        std::lock_guard guard(s.mutex);
        s.serving = false;
        for (const auto& connection : s.connections) connection->close();
        // Swapped out so that the joins happen after mutex is released, since a connection thread
        // may still need mutex for find() or records() before it can end.
        closing.swap(s.connections);
    }
    closing.clear();  // joins each connection's thread
    s.listener = Socket();
    ::close(s.wakeRead);
    ::close(s.wakeWrite);
    s.wakeRead = s.wakeWrite = -1;
    s.say("stopped");
}

std::size_t Server::connectionCount() const {
    std::lock_guard guard(state_->mutex);
    std::size_t running = 0;
    // Finished connections that are still waiting to be reaped are not counted.
    for (const auto& connection : state_->connections) running += connection->finished() ? 0 : 1;
    return running;
}

}  // namespace dk::sim::usbip
