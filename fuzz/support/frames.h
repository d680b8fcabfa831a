// The framing every fuzz target's input shares: a sequence of records, each a tag byte, a
// little-endian u16 length and that many bytes. A record cut short by the input's end carries
// what is left. Targets give the tags their meaning (a transfer the camera sends, an operation
// to run, ...); the recorder writes seeds in the same framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dk::fuzz {

using Bytes = std::vector<std::uint8_t>;

struct Record {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> bytes;
};

class RecordReader {
public:
    explicit RecordReader(std::span<const std::uint8_t> input) : input_(input) {}

    std::optional<Record> next() {
        if (input_.size() < 3) return std::nullopt;
        const std::uint8_t tag = input_[0];
        const std::size_t length = std::min<std::size_t>(input_[1] | input_[2] << 8,
                                                         input_.size() - 3);
        const Record record{tag, input_.subspan(3, length)};
        input_ = input_.subspan(3 + length);
        return record;
    }

private:
    std::span<const std::uint8_t> input_;
};

inline void appendRecord(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> bytes) {
    const std::size_t length = std::min<std::size_t>(bytes.size(), 0xFFFF);
    out.push_back(tag);
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// Little-endian numbers from an operation's argument bytes; missing bytes read as zero.
class Arguments {
public:
    explicit Arguments(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    // What is left.
    std::span<const std::uint8_t> rest() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

private:
    std::uint64_t take(std::size_t n) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (i < bytes_.size()) value |= std::uint64_t{bytes_[i]} << (8 * i);
        }
        bytes_ = bytes_.subspan(std::min(n, bytes_.size()));
        return value;
    }

    std::span<const std::uint8_t> bytes_;
};

}  // namespace dk::fuzz
