// What the simulated camera's documentation (sim/README.md) says its error codes and events
// mean. The library gives them no meaning; dklink shows these for sim: devices.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace dklink::cli {

// The documented meaning of a camera error code, or null.
const char* cameraErrorMeaning(std::uint32_t code);

// An event in words ("buzzer set: on"), or an empty text for an event without a documented
// meaning. `payload` is what follows the event's 12-byte header.
std::string eventMeaning(std::uint32_t id, std::span<const std::uint8_t> payload);

}  // namespace dklink::cli
