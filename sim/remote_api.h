// The camera's side of the RemoteAPI: the request and reply layouts, the camera's error codes,
// and the dispatcher that answers a request from a table of commands, one handler per request
// identifier. The command families register their tables (one file each).
//
// Request: u32 MessageKind (2), u32 MessageId, u32 MessageLength (the whole request), u32
// MessageTag, payload. Reply: u32 MessageKind (2), u32 MessageId (the request's with its top
// four bits 2 instead of 1), u32 MessageLength (the whole reply), u32 MessageTag (echoed), u32
// errCode, reply data.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "sim/byte_source.h"
#include "sim/camera_state.h"
#include "sim/errors.h"
#include "sim/storage.h"
#include "sim/usb.h"

namespace dk::sim {

inline constexpr std::size_t kRequestHeaderSize = 16;
inline constexpr std::size_t kReplyHeaderSize = 20;
inline constexpr std::uint32_t kRequestKind = 2;


// A reply's identifier: the request's with its top four bits 2.
constexpr std::uint32_t replyIdOf(std::uint32_t requestId) {
    return (requestId & 0x0FFFFFFF) | 0x20000000;
}

// The event a request that changes a setting raises: the request's identifier with its top four
// bits 3.
constexpr std::uint32_t eventIdOf(std::uint32_t requestId) {
    return (requestId & 0x0FFFFFFF) | 0x30000000;
}

// How a request reaches the camera, and so how it is answered.
enum class Exchange {
    NonStream,  // answered by one reply
    StreamIn,   // answered by the length of a data phase, then the data
    StreamOut,  // carries its data with it; answered by one reply
};

struct Request {
    std::uint32_t kind = 0;
    std::uint32_t id = 0;
    std::uint32_t length = 0;
    std::uint32_t tag = 0;
    std::span<const std::uint8_t> payload;  // what follows the 16-byte header
};

// A handler's answer.
struct Answer {
    std::uint32_t errCode = 0;
    // NonStream, StreamOut: the reply data, exactly the command's reply size (ignored, and sent
    // as zeros, with a non-zero errCode).
    Bytes data;
    // StreamIn: the data phase, at most 0xFFFFFFFF bytes.
    Stream stream;

    static Answer ok(Bytes data = {}) { return {0, std::move(data), {}}; }
    static Answer streamed(Stream stream) { return {0, {}, std::move(stream)}; }
    static Answer streamed(Bytes data) { return streamed(streamOf(std::move(data))); }
    static Answer error(std::uint32_t code) { return {code, {}, {}}; }
};

// What a handler may use of the camera.
class CommandContext {
public:
    virtual CameraState& state() = 0;
    virtual Storage& storage() = 0;
    // Raises the event `id` with `payload` on the interrupt pipe (only while a host is connected,
    // which it is whenever a request arrives).
    virtual void raiseEvent(std::uint32_t id, std::span<const std::uint8_t> payload) = 0;

protected:
    ~CommandContext() = default;
};

using Handler = Answer (*)(CommandContext& camera, const Request& request);
// The reply data size of a command whose replies differ in size, from its request (which may be
// malformed).
using ReplySizer = std::uint32_t (*)(const Request& request);

inline constexpr std::uint32_t kAnySize = UINT32_MAX;

struct Command {
    std::uint32_t id = 0;
    Exchange exchange = Exchange::NonStream;
    std::uint32_t requestSize = 0;  // payload bytes the request must carry, or kAnySize
    std::uint32_t replySize = 0;    // reply data bytes (NonStream, StreamOut)
    Handler handler = nullptr;
    ReplySizer replySizer = nullptr;  // when set, it gives the reply size instead
};

// The camera's answer to one request.
struct Outcome {
    std::uint32_t errCode = 0;
    Bytes reply;    // NonStream, StreamOut: the whole reply
    Stream stream;  // StreamIn with errCode 0: the data phase
};

class RemoteApi {
public:
    // The dispatcher with every command family registered.
    RemoteApi();

    // Answers `message`, a whole request (at least its 16-byte header) that arrived by
    // `exchange`:
    // - an identifier without a command for that exchange: errCode kErrorUnknownRequest, a reply
    //   of the 20-byte header only;
    // - MessageKind not 2, MessageLength not the message's size, or a payload of the wrong size:
    //   kErrorBadRequest, the handler does not run;
    // - a non-zero `refuseWith`: that errCode, the handler does not run;
    // - otherwise the handler's answer.
    // A reply with a non-zero errCode still has the command's reply size, its data all zero.
    Outcome dispatch(Exchange exchange, std::span<const std::uint8_t> message,
                     CommandContext& camera, std::uint32_t refuseWith = 0) const;

    // The reply refusing, with `errCode`, the request whose 16-byte header is `header`, which
    // arrived by `exchange`: the command's reply size, its data all zero (the header alone for
    // an identifier without a command).
    Bytes refusal(Exchange exchange, std::span<const std::uint8_t> header,
                  std::uint32_t errCode) const;

private:
    void add(std::span<const Command> family);

    std::map<std::uint32_t, Command> commands_;
};

// The command families.
std::span<const Command> infoCommands();       // camera information and settings
std::span<const Command> storageCommands();    // drives, directories, files
std::span<const Command> customizeCommands();  // customize data
std::span<const Command> shootingCommands();   // control lock, release control, pictures
std::span<const Command> printCommands();      // print

}  // namespace dk::sim
