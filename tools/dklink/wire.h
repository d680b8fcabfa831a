// Little-endian fields of the camera's records, read and written at any offset, with bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dklink::cli::wire {

using Bytes = std::vector<std::uint8_t>;

inline std::optional<std::uint32_t> load32(std::span<const std::uint8_t> bytes, std::size_t at) {
    // at > size is tested first so that size - at cannot underflow. With a 6-byte span, at 3
    // leaves 3 bytes and yields nullopt.
    if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

inline std::optional<std::uint16_t> load16(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (at > bytes.size() || bytes.size() - at < 2) return std::nullopt;
    // Both bytes promote to int before the shift, so the cast only narrows the result.
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Needs 8 bytes from at, low half first. If either half is out of bounds, the result is nullopt.
inline std::optional<std::uint64_t> load64(std::span<const std::uint8_t> bytes, std::size_t at) {
    const std::optional<std::uint32_t> low = load32(bytes, at);
    const std::optional<std::uint32_t> high = load32(bytes, at + 4);
    if (!low || !high) return std::nullopt;
    return *low | static_cast<std::uint64_t>(*high) << 32;
}

inline void append32(Bytes& out, std::uint32_t value) {
    // Least significant byte first, the order load32 reads.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The text of a field up to its first NUL (or its end).
inline std::string textOf(std::span<const std::uint8_t> field) {
    // A field with no NUL yields its whole length.
    std::size_t n = 0;
    while (n < field.size() && field[n] != 0) ++n;
    return std::string(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace dklink::cli::wire
