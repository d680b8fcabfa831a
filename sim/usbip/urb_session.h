// The URB phase of one USB/IP connection: a client that imported a camera submits and unlinks
// URBs, which the session carries out on its own session (Port) of the simulated camera.
//
// Threads: the connection's thread reads commands; a control thread answers control URBs one at
// a time (the camera's control pipe is synchronous, and an unlink must still be read while one
// runs); a writer thread sends the answers in the order they were decided. The camera's
// completions run on whichever thread finished the transfer and only queue an answer.
//
// Unlink, as the Linux server does it: a pipe transfer still pending is cancelled on the camera
// and answered by RET_UNLINK alone, once the camera has let go of it, with its final status
// (-ECONNRESET; 0 if it completed meanwhile, its data then lost); an URB already answered gets
// RET_UNLINK 0 after its RET_SUBMIT. A control transfer the camera is answering cannot be
// abandoned: it gets RET_UNLINK -ECONNRESET at once and its outcome is dropped.
//
// Limits: at most kMaxUrbsInFlight URBs, and kMaxBytesHeld bytes of their buffers and of answers
// not yet sent, per connection; a client beyond them is closed. A command's data must follow its
// header within kMessageTimeoutMs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/camera.h"
#include "sim/usbip/exported_camera.h"
#include "sim/usbip/socket.h"

namespace dk::sim::usbip {

inline constexpr std::size_t kMaxUrbsInFlight = 256;
inline constexpr std::size_t kMaxBytesHeld = 8u << 20;
inline constexpr std::uint32_t kMessageTimeoutMs = 30000;
// The bound of a control transfer on the camera: the wire carries no time-out (the client
// unlinks), but a control transfer the camera never answers must not hold the connection.
inline constexpr std::uint32_t kControlBoundMs = 5000;

using Log = std::function<void(const std::string& line)>;

// Serves URBs on `socket` until the client closes it, sends something malformed, exceeds its
// limits, the camera goes away, or someone shuts the socket down; then cancels what is pending
// on `port`, closes it and returns once every thread of the session has ended.
void serveUrbs(const Socket& socket, ExportedCamera& camera, std::unique_ptr<Port> port,
               const Log& log);

}  // namespace dk::sim::usbip
