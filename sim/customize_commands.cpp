// Customize data: items the host reads and stores by id, and the information about them: a
// header record and one entry per item, handed out in order of id.
#include "sim/remote_api.h"
#include "sim/wire.h"

namespace dk::sim {
namespace {

constexpr std::uint32_t kMaxCustomizeData = 8192;
constexpr std::uint32_t kHeaderSize = 20;
constexpr std::uint32_t kEntrySize = 16;
constexpr std::uint32_t kInfoFormat = 1;

// The header: u32 its size (20), u32 the number of items, u32 their bytes together, u32 the
// largest item a write takes (8,192), u32 the format (1). It restarts the entries.
Answer getInfoHeader(CommandContext& camera, const Request&) {
    CameraState& state = camera.state();
    state.customizeCursor.reset();
    std::uint32_t total = 0;
    for (const auto& item : state.customize)
        total += static_cast<std::uint32_t>(item.second.data.size());
    Bytes data;
    wire::append32(data, kHeaderSize);
    wire::append32(data, static_cast<std::uint32_t>(state.customize.size()));
    wire::append32(data, total);
    wire::append32(data, kMaxCustomizeData);
    wire::append32(data, kInfoFormat);
    return Answer::ok(std::move(data));
}

// The next entry: u32 id, u32 size, u32 mode, u32 param; past the last, an error.
Answer getInfoEntry(CommandContext& camera, const Request&) {
    CameraState& state = camera.state();
    const auto next = state.customizeCursor ? state.customize.upper_bound(*state.customizeCursor)
                                            : state.customize.begin();
    if (next == state.customize.end()) return Answer::error(kErrorNoMoreEntries);
    state.customizeCursor = next->first;
    Bytes data;
    wire::append32(data, next->first);
    wire::append32(data, static_cast<std::uint32_t>(next->second.data.size()));
    wire::append32(data, next->second.mode);
    wire::append32(data, next->second.param);
    return Answer::ok(std::move(data));
}

// Payload: u32 mode (0), u32 id, the block size twice (not read). The data: the item's.
Answer getCustomizeData(CommandContext& camera, const Request& request) {
    if (wire::load32(request.payload, 0) != 0) return Answer::error(kErrorBadValue);
    const auto& items = camera.state().customize;
    const auto found = items.find(wire::load32(request.payload, 4));
    if (found == items.end()) return Answer::error(kErrorUnknownItem);
    return Answer::streamed(found->second.data);
}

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
    {0x12000021, Exchange::NonStream, 0, kHeaderSize, getInfoHeader, nullptr},
    {0x12000022, Exchange::NonStream, 0, kEntrySize, getInfoEntry, nullptr},
    {0x12000023, Exchange::StreamIn, 16, 0, getCustomizeData, nullptr},
    {0x12000024, Exchange::StreamOut, kAnySize, 8, setCustomizeData, nullptr},
};

}  // namespace

std::span<const Command> customizeCommands() { return kCommands; }

}  // namespace dk::sim
