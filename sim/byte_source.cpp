/*
 * Provides the two concrete byte sources: one reads from a shared in-memory buffer, and the other
 * computes every byte from a seed and its offset, so any range of a generated file can be produced
 * without storing it. Both refuse a read that runs past their size.
 */
#include "sim/byte_source.h"

#include <algorithm>

namespace dk::sim {

bool BytesSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    // The offset is tested first so that the later subtraction cannot wrap; a read of zero bytes
    // at exactly size() succeeds.
    if (offset > bytes_->size() || out.size() > bytes_->size() - offset) return false;
    std::copy_n(bytes_->begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
}

std::shared_ptr<const ByteSource> sourceOf(Bytes bytes) {
    return std::make_shared<BytesSource>(std::make_shared<const Bytes>(std::move(bytes)));
}

Stream streamOf(Bytes bytes) {
    const std::uint64_t length = bytes.size();
    return {sourceOf(std::move(bytes)), 0, length};
}

namespace {

// splitmix64: every 8-byte word of a generated file is the mix of its index and the seed.
std::uint64_t generatedWord(std::uint64_t seed, std::uint64_t word) {
    std::uint64_t z = seed + (word + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

std::uint8_t generatedByte(std::uint64_t seed, std::uint64_t offset) {
    return static_cast<std::uint8_t>(generatedWord(seed, offset / 8) >> (8 * (offset % 8)));
}

void fillGenerated(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t i = 0;
    while (i < out.size()) {
        const std::uint64_t at = offset + i;
        std::uint64_t word = generatedWord(seed, at / 8);
        word >>= 8 * (at % 8);
        // The first word may be entered mid-way. For offset 13, word 1 is shifted right by 5 bytes
        // and yields bytes 13 to 15, and the loop then continues at word 2 from its byte 0.
        for (std::uint64_t b = at % 8; b < 8 && i < out.size(); ++b, ++i) {
            out[i] = static_cast<std::uint8_t>(word);
            word >>= 8;
        }
    }
}

bool GeneratedSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset > size_ || out.size() > size_ - offset) return false;
    fillGenerated(seed_, offset, out);
    return true;
}

}  // namespace dk::sim
