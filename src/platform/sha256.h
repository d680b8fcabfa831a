// SHA-256 (FIPS 180-4), for turning over-long object names into fixed-length file names.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace dk::platform {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
// The digest as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> data);

}  // namespace dk::platform
