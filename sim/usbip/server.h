// A USB/IP server (protocol version 0x0111 on TCP) for the simulated cameras of this process:
// what dklink-camd runs, and what tests run in their own process on a loopback port.
//
// Operation phase: a client asks for the device list (OP_REQ_DEVLIST; the server answers and
// closes) or imports a camera by its bus id (OP_REQ_IMPORT); the import reply is the kernel
// structures' 320 bytes. After an import the connection carries URBs (urb_session.h).
//
// Sharing: unlike a real server, which lets one client import a device, any number of clients
// may import the same camera at once. Each connection is one session (sim::Port) on the
// camera, as each process that opens the camera's device is on Windows: transfers, cancels and
// closes of one session touch no other. All sessions share the camera itself: its connection
// state, its pipes and its storage. One host's shutdown request idles the camera for every
// host, as with a real camera.
//
// Untrusted clients: a connection that sends something malformed, or stops in the middle of a
// request, is closed and logged alone; a client that goes away frees its session. At most
// kMaxConnections are served at once; more are refused and logged.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "sim/camera.h"
#include "sim/usbip/socket.h"
#include "sim/usbip/urb_session.h"

namespace dk::sim::usbip {

inline constexpr std::size_t kMaxConnections = 32;
// The operation-phase request must arrive whole within this time after the connection opens.
inline constexpr std::uint32_t kRequestTimeoutMs = 30000;

class Server {
public:
    // `log` receives a line for each connection, import, close and fault (none when empty).
    explicit Server(Log log = {});
    ~Server();  // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Exports `camera` and returns its bus id: "1-1" for the first camera exported, "1-2" for
    // the next, ... At most kMaxDevices; empty when that many are exported. A camera may be
    // exported while the server runs; it must outlive the server.
    std::string exportCamera(Camera& camera);
    // The same for the camera `name` of the simulator's registry (made if new), which lives until
    // the process ends.
    std::string exportCamera(const std::string& name);

    // Listens on `address` (a numeric address; port 0 picks a free port) and serves. False,
    // with the reason in `error`, when it cannot listen or is already serving.
    bool start(const HostPort& address, std::string& error);
    // Where the server listens, with the port it got.
    HostPort address() const;

    // Closes every connection that imported the camera `name`: after the camera was unplugged,
    // as a Linux server drops the connection of a device that went away.
    void dropSessions(const std::string& name);

    // Stops listening, closes every connection, and returns once every thread of the server has
    // ended. Safe to call twice or from two threads; the second returns once the first is done.
    void stop();

    // Connections being served (each thread not yet ended), for tests.
    std::size_t connectionCount() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace dk::sim::usbip
