// dklink-camd's control channel: a Unix socket on which a test (or a person, with a tool such as
// socat) injects faults into the daemon's cameras from another process. One command per
// connection, one line each way:
//
//   unplug NAME                   the camera leaves the bus; its connections are closed
//   replug NAME                   it comes back
//   stall NAME ENDPOINT           the next transfer on the endpoint is stalled
//   delay NAME ENDPOINT MS        the next transfer on the endpoint is answered MS ms later
//   status NAME                   "plugged P sessions S connected C bulk-in B": whether it
//                                 is plugged, its open sessions, whether a host is connected,
//                                 and the bulk-IN reads waiting on it
//
// ENDPOINT is control, bulk-in, bulk-out or interrupt-in. The answer is "ok" (or the status
// line), or "error: " and the reason. Only the daemon's own cameras are reachable.
//
// The socket is made with mode 0600 (only the daemon's user may connect); an existing file at
// the path is replaced only when it is a socket of that user (one left by a daemon that died).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/camera.h"
#include "sim/usbip/server.h"

namespace dk::camd {

class ControlChannel {
public:
    // Reaches `cameras`, which must outlive the channel.
    ControlChannel(sim::usbip::Server& server, std::vector<sim::Camera*> cameras,
                   sim::usbip::Log log);
    ~ControlChannel();  // stop()
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Listens on `path`; false with the reason in `error`.
    bool start(const std::string& path, std::string& error);
    // Stops listening, removes the socket, and returns once the channel's thread has ended.
    void stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace dk::camd
