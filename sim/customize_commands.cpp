// Customize data: items the host stores by id.
#include "sim/remote_api.h"
#include "sim/wire.h"

namespace dk::sim {
namespace {

constexpr std::uint32_t kMaxCustomizeData = 8192;

// Payload: u32 mode, u32 id, u32 param, u32 length N, N data bytes. The item replaces any
// earlier one of its id. Reply data: the id and the number of bytes stored.
Answer setCustomizeData(CommandContext& camera, const Request& request) {
    const std::span<const std::uint8_t> payload = request.payload;
    if (payload.size() < 16) return Answer::error(kErrorBadRequest);
    const std::uint32_t mode = wire::load32(payload, 0);
    const std::uint32_t id = wire::load32(payload, 4);
    const std::uint32_t param = wire::load32(payload, 8);
    const std::uint32_t length = wire::load32(payload, 12);
    if (payload.size() - 16 != length) return Answer::error(kErrorBadRequest);
    if (length > kMaxCustomizeData) return Answer::error(kErrorBadValue);

    const std::span<const std::uint8_t> data = payload.subspan(16);
    camera.state().customize[id] = {mode, param, Bytes(data.begin(), data.end())};
    Bytes event(12);
    wire::store32(event, 0, mode);
    wire::store32(event, 4, id);
    wire::store32(event, 8, length);
    camera.raiseEvent(eventIdOf(request.id), event);

    Bytes reply(8);
    wire::store32(reply, 0, id);
    wire::store32(reply, 4, length);
    return Answer::ok(std::move(reply));
}

constexpr Command kCommands[] = {
    {0x12000024, Exchange::StreamOut, kAnySize, 8, setCustomizeData},
};

}  // namespace

std::span<const Command> customizeCommands() { return kCommands; }

}  // namespace dk::sim
