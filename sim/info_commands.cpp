// Camera information and settings: the property record, the function information and its
// follow-up, the clock, owner name, file-name prefix, buzzer, battery and body identifier.
// Every request that changes a setting raises the setting's event with the new value.
#include <algorithm>
#include <string_view>

#include "sim/remote_api.h"
#include "sim/wire.h"

namespace dk::sim {
namespace {

constexpr std::size_t kNameField = 32;  // at most 31 characters and a NUL
constexpr std::size_t kNameLimit = kNameField - 1;
constexpr std::uint32_t kPropertySize = 72;
constexpr std::uint32_t kFunctionInfoSize = 816;
constexpr std::size_t kCapabilityTable = 652;  // u16 count, then u32 entries
constexpr std::uint32_t kClockRecordSize = 12;
constexpr std::uint32_t kPrefixSize = 12;

// Wraps one 32-bit value as a four-byte answer, the answer size the table gives the buzzer,
// battery and body identifier requests.
Answer valueAnswer(std::uint32_t value) {
    Bytes data;
    wire::append32(data, value);
    return Answer::ok(std::move(data));
}

// Writes a name into a 32-byte field at `at`: at most 31 characters, then zeros to the field's
// end, so the field always ends in a NUL. A 5-character name fills 5 bytes and 27 zeros; a
// 40-character name is cut to 31 and one zero. The span must hold at + 32 bytes.
void putName(std::span<std::uint8_t> out, std::size_t at, std::string_view name) {
    const std::size_t n = std::min(name.size(), kNameLimit);
    std::copy_n(name.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(at));
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at + n), kNameField - n, 0);
}

Bytes nameField(std::string_view name) {
    Bytes field(kNameField);
    putName(field, 0, name);
    return field;
}

// The value fills the first four bytes and the other eight stay zero; answers and events both use
// this record, so they never echo a request's other two values.
Bytes clockRecord(std::uint32_t value) {
    Bytes record(kClockRecordSize, 0);
    wire::store32(record, 0, value);
    return record;
}

// Flags at 0, firmware version at 4, model name at 8-39 and owner name at 40-71 fill the 72 bytes
// exactly.
Answer getProperty(CommandContext& camera, const Request&) {
    const CameraState& state = camera.state();
    Bytes data(kPropertySize, 0);
    wire::store32(data, 0, state.propertyFlags);
    wire::store32(data, 4, state.firmwareVersion);
    putName(data, 8, state.modelName);
    putName(data, 40, state.ownerName);
    return Answer::ok(std::move(data));
}

// Bytes 0-3 the record's size, 4-35 the model name, then zeros up to the capability table.
Answer getFunctionInfo(CommandContext& camera, const Request&) {
    const CameraState& state = camera.state();
    Bytes data(kFunctionInfoSize, 0);
    wire::store32(data, 0, kFunctionInfoSize);
    putName(data, 4, state.modelName);
    // The count is capped, so extra capabilities are dropped rather than written past the record;
    // it is stored as 16 bits ahead of the entries.
    const std::size_t count = std::min(state.capabilities.size(), kCapabilityRoom);
    wire::store16(data, kCapabilityTable, static_cast<std::uint16_t>(count));
    // Entry i sits after the two count bytes, at 654 + 4i; the third entry, for example, at 662.
    for (std::size_t i = 0; i < count; ++i) {
        wire::store32(data, kCapabilityTable + 2 + 4 * i, state.capabilities[i]);
    }
    return Answer::ok(std::move(data));
}

// Carries and answers no data; it only counts how often it was called.
Answer functionInfoFollowUp(CommandContext& camera, const Request&) {
    ++camera.state().followUps;
    return Answer::ok();
}

Answer getClock(CommandContext& camera, const Request&) {
    return Answer::ok(clockRecord(camera.state().clock.now()));
}

// The record's second and third values carry nothing the camera uses.
Answer setClock(CommandContext& camera, const Request& request) {
    const std::uint32_t value = wire::load32(request.payload, 0);
    camera.state().clock.set(value);
    // The event carries a fresh record built from the new time rather than the request's payload.
    camera.raiseEvent(eventIdOf(request.id), clockRecord(value));
    return Answer::ok();
}

// The text up to its NUL, cut to 31 characters; a payload without a NUL is malformed.
Answer setOwnerName(CommandContext& camera, const Request& request) {
    const auto end = std::find(request.payload.begin(), request.payload.end(), 0);
    // A payload with no zero byte is refused before the state changes, so no event is raised.
    if (end == request.payload.end()) return Answer::error(kErrorBadRequest);
    std::string name(request.payload.begin(), end);
    // A 40-character name keeps its first 31; the event then carries it in a 32-byte field like
    // the property record's.
    if (name.size() > kNameLimit) name.resize(kNameLimit);
    camera.state().ownerName = name;
    camera.raiseEvent(eventIdOf(request.id), nameField(name));
    return Answer::ok();
}

Answer getFileNamePrefix(CommandContext& camera, const Request&) {
    const auto& prefix = camera.state().fileNamePrefix;
    return Answer::ok(Bytes(prefix.begin(), prefix.end()));
}

Answer setFileNamePrefix(CommandContext& camera, const Request& request) {
    auto& prefix = camera.state().fileNamePrefix;
    // Copies as many payload bytes as the stored prefix holds; the event echoes the payload
    // unchanged.
    std::copy_n(request.payload.begin(), prefix.size(), prefix.begin());
    camera.raiseEvent(eventIdOf(request.id), request.payload);
    return Answer::ok();
}

Answer getBuzzer(CommandContext& camera, const Request&) {
    return valueAnswer(camera.state().buzzer);
}

Answer setBuzzer(CommandContext& camera, const Request& request) {
    const std::uint32_t value = wire::load32(request.payload, 0);
    // Only 0 and 1 are accepted; any other value leaves the buzzer as it was and raises no event.
    if (value > 1) return Answer::error(kErrorBadValue);
    camera.state().buzzer = value;
    camera.raiseEvent(eventIdOf(request.id), request.payload);
    return Answer::ok();
}

Answer getBattery(CommandContext& camera, const Request&) {
    return valueAnswer(camera.state().battery);
}

Answer getBodyId(CommandContext& camera, const Request&) {
    return valueAnswer(camera.state().bodyId);
}

// Each entry gives the request id, its exchange kind, the payload size its handler reads and the
// size of the data it answers with: setClock reads a 12-byte record and getClock answers one,
// while kAnySize lets the owner name be any length.
constexpr Command kCommands[] = {
    {0x12000001, Exchange::NonStream, 0, kPropertySize, getProperty},
    {0x12000003, Exchange::NonStream, 0, kClockRecordSize, getClock},
    {0x12000004, Exchange::NonStream, kClockRecordSize, 0, setClock},
    {0x12000005, Exchange::NonStream, kAnySize, 0, setOwnerName},
    {0x12000006, Exchange::NonStream, 0, kPrefixSize, getFileNamePrefix},
    {0x12000007, Exchange::NonStream, kPrefixSize, 0, setFileNamePrefix},
    {0x12000008, Exchange::NonStream, 0, 4, getBuzzer},
    {0x12000009, Exchange::NonStream, 4, 0, setBuzzer},
    {0x1200000A, Exchange::NonStream, 0, 4, getBattery},
    {0x1200001D, Exchange::NonStream, 0, 4, getBodyId},
    {0x1200001F, Exchange::NonStream, 0, kFunctionInfoSize, getFunctionInfo},
    {0x12000020, Exchange::NonStream, 0, 0, functionInfoFollowUp},
};

}  // namespace

// The table is static, so the span stays valid for the whole program.
std::span<const Command> infoCommands() { return kCommands; }

}  // namespace dk::sim
