// Content the camera reads a piece at a time: a file's bytes in memory, a file of the host, a
// file generated from its offsets, a picture encoded on first use. A data phase holds its source
// while the host reads it, so a file replaced or deleted meanwhile is still sent as it was.
//
// Sources are read with the camera's lock held: a read must not block on anything but the
// host's own file system.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "sim/usb.h"

namespace dk::sim {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Copies out.size() bytes from `offset` (offset + out.size() <= size()); false when they
    // cannot be read.
    virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// Bytes in memory, shared with whoever else holds them.
class BytesSource final : public ByteSource {
public:
    explicit BytesSource(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_->size(); }
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    std::shared_ptr<const Bytes> bytes_;
};

std::shared_ptr<const ByteSource> sourceOf(Bytes bytes);

// The content of a generated file: byte i is generatedByte(seed, i), so a test checks any piece
// of it without holding the file.
std::uint8_t generatedByte(std::uint64_t seed, std::uint64_t offset);
void fillGenerated(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out);

class GeneratedSource final : public ByteSource {
public:
    GeneratedSource(std::uint64_t size, std::uint64_t seed) : size_(size), seed_(seed) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    std::uint64_t size_;
    std::uint64_t seed_;
};

// What a stream-in command sends: `length` bytes of `source` from `offset`.
struct Stream {
    std::shared_ptr<const ByteSource> source;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

Stream streamOf(Bytes bytes);

}  // namespace dk::sim
