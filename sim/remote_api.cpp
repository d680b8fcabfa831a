/*
 * Builds the request table from five command families once, at construction, and answers requests
 * from it. dispatch parses the 16-byte header, checks it, runs or refuses the handler and frames
 * the reply; refusal frames a zero-filled reply straight from a header without running anything.
 */
#include "sim/remote_api.h"

#include <cassert>

#include "sim/wire.h"

namespace dk::sim {
namespace {

// Header words at offsets 0, 4, 8, 12 and 16: kind, reply id, total length, echoed tag, errCode;
// for example, 8 data bytes give a MessageLength of 28.
Bytes makeReply(const Request& request, std::uint32_t errCode, Bytes data) {
    Bytes reply(kReplyHeaderSize);
    wire::store32(reply, 0, kRequestKind);
    wire::store32(reply, 4, replyIdOf(request.id));
    wire::store32(reply, 8, static_cast<std::uint32_t>(kReplyHeaderSize + data.size()));
    wire::store32(reply, 12, request.tag);
    wire::store32(reply, 16, errCode);
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

}  // namespace

RemoteApi::RemoteApi() {
    add(infoCommands());
    add(storageCommands());
    add(customizeCommands());
    add(shootingCommands());
    add(printCommands());
}

void RemoteApi::add(std::span<const Command> family) {
    for (const Command& command : family) {
        // emplace leaves an existing key alone, so without asserts a duplicate identifier keeps
        // its first registration.
        [[maybe_unused]] const bool added = commands_.emplace(command.id, command).second;
        assert(added && "a request identifier has one handler");
    }
}

Bytes RemoteApi::refusal(Exchange exchange, std::span<const std::uint8_t> header,
                         std::uint32_t errCode) const {
    const Request request{wire::load32(header, 0), wire::load32(header, 4),
                          wire::load32(header, 8), wire::load32(header, 12), {}};
    const auto found = commands_.find(request.id);
    const bool known = found != commands_.end() && found->second.exchange == exchange;
    // The fixed replySize is used even for a command with a replySizer; an unknown id or a
    // mismatched exchange gets the 20-byte header alone.
    return makeReply(request, errCode, Bytes(known ? found->second.replySize : 0, 0));
}

Outcome RemoteApi::dispatch(Exchange exchange, std::span<const std::uint8_t> message,
                            CommandContext& camera, std::uint32_t refuseWith) const {
    assert(message.size() >= kRequestHeaderSize);
    const Request request{wire::load32(message, 0), wire::load32(message, 4),
                          wire::load32(message, 8), wire::load32(message, 12),
                          message.subspan(kRequestHeaderSize)};

    // Checks run in order: unknown id or exchange, malformed header or payload size, test refusal,
    // handler; so a malformed request reports kErrorBadRequest even when refuseWith is set.
    const auto found = commands_.find(request.id);
    if (found == commands_.end() || found->second.exchange != exchange) {
        return {kErrorUnknownRequest, makeReply(request, kErrorUnknownRequest, {}), {}};
    }
    const Command& command = found->second;

    Answer answer;
    if (request.kind != kRequestKind || request.length != message.size() ||
        (command.requestSize != kAnySize && request.payload.size() != command.requestSize)) {
        answer = Answer::error(kErrorBadRequest);
    } else if (refuseWith != 0) {
        answer = Answer::error(refuseWith);
    } else {
        answer = command.handler(camera, request);
    }

    if (exchange == Exchange::StreamIn) {
        // A failed StreamIn request returns only its errCode, with neither reply bytes nor a
        // stream.
        if (answer.errCode != 0) return {answer.errCode, {}, {}};
        assert(answer.stream.length <= UINT32_MAX && "a data phase's length is a u32");
        return {0, {}, std::move(answer.stream)};
    }
    const std::uint32_t replySize =
        command.replySizer != nullptr ? command.replySizer(request) : command.replySize;
    // Zeroing keeps a failed reply at the command's size: with a replySize of 8 an error still
    // gives a 28-byte reply.
    if (answer.errCode != 0) answer.data.assign(replySize, 0);
    assert(answer.data.size() == replySize && "a reply has its command's size");
    return {answer.errCode, makeReply(request, answer.errCode, std::move(answer.data)), {}};
}

}  // namespace dk::sim
