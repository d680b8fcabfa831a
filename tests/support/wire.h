// Byte layouts for tests, written out independently of the library's own encoders, so that a
// fault in an encoder is not mirrored by the test that checks it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace dk::test::wire {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& out, std::size_t at, std::uint32_t value) {
    if (out.size() < at + 4) out.resize(at + 4);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t get32(const Bytes& in, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in.at(at + i);
    return value;
}

inline Bytes le32(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (const std::uint32_t v : values) put32(out, out.size(), v);
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A 64-byte frame header (dataLength, category, streamParam, zeros) and its payload.
inline Bytes usbFrame(std::uint16_t category, std::uint32_t streamParam, const Bytes& payload = {}) {
    Bytes out(64, 0);
    put32(out, 0, static_cast<std::uint32_t>(payload.size()));
    out[4] = static_cast<std::uint8_t>(category);
    out[5] = static_cast<std::uint8_t>(category >> 8);
    put32(out, 6, streamParam);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A RemoteAPI request: kind 2, identifier, length, tag, payload.
inline Bytes rapiRequest(std::uint32_t id, std::uint32_t tag, const Bytes& payload = {}) {
    Bytes out = le32({2, id, static_cast<std::uint32_t>(16 + payload.size()), tag});
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A RemoteAPI reply: kind, identifier, length, tag, errCode, data.
inline Bytes rapiReply(std::uint32_t id, std::uint32_t errCode, const Bytes& data = {},
                       std::uint32_t tag = 0) {
    Bytes out = le32({2, id, static_cast<std::uint32_t>(20 + data.size()), tag, errCode});
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace dk::test::wire
