// Little-endian loads and stores at any alignment. Message fields are unaligned (memory blocks
// hand out addresses a few bytes into an allocation), so they are never read through casts.
#pragma once

#include <cstdint>
#include <cstring>

namespace dk::le {

inline std::uint16_t load16(const void* at) {
    const auto* p = static_cast<const std::uint8_t*>(at);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load32(const void* at) {
    const auto* p = static_cast<const std::uint8_t*>(at);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void store16(void* at, std::uint16_t value) {
    auto* p = static_cast<std::uint8_t*>(at);
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void store32(void* at, std::uint32_t value) {
    auto* p = static_cast<std::uint8_t*>(at);
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value >> 16);
    p[3] = static_cast<std::uint8_t>(value >> 24);
}

// Byte `offset` of a message held as void*.
inline std::uint8_t* at(void* base, std::size_t offset) {
    return static_cast<std::uint8_t*>(base) + offset;
}
inline const std::uint8_t* at(const void* base, std::size_t offset) {
    return static_cast<const std::uint8_t*>(base) + offset;
}

}  // namespace dk::le
