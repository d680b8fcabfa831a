/*
 * Turns camera error codes and event payloads into short English text for messages.
 * cameraErrorMeaning looks a code up in a fixed table and gives null for codes it lacks.
 * eventMeaning switches on the event id and decodes payload fields with wire::load32 and
 * wire::textOf. For ids it does not know it returns empty text, which callers take as the cue to
 * show the raw payload instead.
 */
#include "camera_meanings.h"

#include <cstdio>

#include "output.h"
#include "wire.h"

namespace dklink::cli {
namespace {

struct ErrorMeaning {
    std::uint32_t code;
    const char* meaning;
};

// The table is searched linearly by cameraErrorMeaning, so its order does not matter. Each code
// should appear only once, because the first match wins.
constexpr ErrorMeaning kErrors[] = {
    {0x80000001, "unknown request"},
    {0x80000002, "bad request"},
    {0x80000003, "bad value"},
    {0x80000004, "no such file"},
    {0x80000005, "no such directory"},
    {0x80000006, "directory not empty"},
    {0x80000007, "already exists"},
    {0x80000008, "bad handle"},
    {0x80000009, "disk full"},
    {0x8000000A, "path refused"},
    {0x8000000B, "too many open files"},
    {0x8000000C, "read-only"},
    {0x8000000D, "wrong kind: a directory for a file or the reverse"},
    {0x8000000E, "not a JPEG"},
    {0x8000000F, "too large"},
    {0x80000010, "I/O error"},
    {0x80000011, "controls not locked by the host"},
    {0x80000012, "unknown customize item"},
    {0x80000013, "no more customize entries"},
};

// This shows "?" when load32 gives no value at `at`, so a short payload still yields a line; for
// example, a 6-byte payload read at offset 4 gives "?".
std::string number(std::span<const std::uint8_t> payload, std::size_t at) {
    const auto value = wire::load32(payload, at);
    return value ? std::to_string(*value) : "?";
}

}  // namespace

const char* cameraErrorMeaning(std::uint32_t code) {
    for (const ErrorMeaning& error : kErrors) {
        if (error.code == code) return error.meaning;
    }
    return nullptr;
}

std::string eventMeaning(std::uint32_t id, std::span<const std::uint8_t> payload) {
    switch (id) {
        case 0x32000004: {
            const auto clock = wire::load32(payload, 0);
            return "clock set: " + (clock ? formatCameraTime(*clock) : std::string("?"));
        }
        case 0x32000005: return "owner name set: \"" + printable(wire::textOf(payload)) + "\"";
        case 0x32000007: return "file-name prefix set: \"" + printable(wire::textOf(payload)) + "\"";
        case 0x32000009: {
            const auto buzzer = wire::load32(payload, 0);
            return std::string("buzzer set: ") +
                   (!buzzer ? "?" : *buzzer == 0 ? "off" : *buzzer == 1 ? "on" : "?");
        }
        case 0x32000024:
            // The fields are read out of order: the item comes from offset 4, the mode from offset
            // 0 and the size from offset 8.
            return "customize data set: item " + number(payload, 4) + ", mode " +
                   number(payload, 0) + ", " + number(payload, 8) + " bytes";
        case 0x3200001B: return "controls locked: kind " + number(payload, 0);
        case 0x3200001C: return "controls unlocked";
        case 0x32000013:
            return "picture taken: number " + number(payload, 0) + ", " + number(payload, 4) +
                   " bytes, " + printable(wire::textOf(payload.size() > 8 ? payload.subspan(8)
                                                                          : payload.subspan(0, 0)));
        case 0x31001005: return "printed: " + number(payload, 0) + " sheets so far";
        default: return {};
    }
}

}  // namespace dklink::cli
