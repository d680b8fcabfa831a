// The simulated camera's directory listings as a host reads them from a data phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/wire.h"

namespace dk::test {

// One entry of the camera's directory listing (its format is the simulated camera's own).
struct ListedEntry {
    std::string name;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::uint32_t time = 0;  // last change, camera time
};

// The entries of a listing of one directory: a u32 count, then that many records.
inline std::vector<ListedEntry> parseListing(const std::vector<std::uint8_t>& data) {
    const auto load32 = [&data](std::size_t at) { return wire::get32(data, at); };
    std::vector<ListedEntry> out;
    if (data.size() < 4) return out;
    const std::uint32_t count = load32(0);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count && at + 22 <= data.size(); ++i) {
        const std::size_t nameLength = data[at + 20] | (data[at + 21] << 8);
        if (at + 22 + nameLength > data.size()) break;
        out.push_back({std::string(data.begin() + static_cast<std::ptrdiff_t>(at + 22),
                                   data.begin() + static_cast<std::ptrdiff_t>(at + 22 + nameLength)),
                       load32(at + 4), load32(at + 8) | (std::uint64_t{load32(at + 12)} << 32),
                       load32(at + 16)});
        at += load32(at);
    }
    return out;
}

}  // namespace dk::test
