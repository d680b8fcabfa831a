/*
 * Implements the camera clock, the factory defaults for capabilities and customize data, and the
 * settings-file round trip. The clock counts dk::clock time from the last value set until
 * followHost is called; after that it tracks the host's local standard time plus an offset, and
 * set() only moves that offset. persistedSettings writes a magic line, then "key value" lines with
 * owner and prefix as lowercase hex. restoreSettings reads them back, skipping lines that do not
 * parse, and returns the connected flag.
 */
#include "sim/camera_state.h"

#include <charconv>
#include <ctime>

#include "base/clock.h"
#include "sim/volume.h"

namespace dk::sim {
namespace {

constexpr std::string_view kSettingsMagic = "dklink-sim-state 1";
constexpr std::size_t kNameLimit = 31;

// Seconds since the epoch less hostZoneOffset(); a host-following clock adds its offset to this.
std::int64_t hostLocalNow() {
    return static_cast<std::int64_t>(std::time(nullptr)) - hostZoneOffset();
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// Odd length or any pair that is not two hex digits gives nullopt; empty text gives empty bytes.
std::optional<Bytes> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t b = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        if (error != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out.push_back(b);
    }
    return out;
}

// The whole text must parse: empty text, trailing characters or overflow give nullopt.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

CameraClock::CameraClock() : setAt_(dk::clock::now()) {}

std::uint32_t CameraClock::now() const {
    if (hostOffset_) return static_cast<std::uint32_t>(hostLocalNow() + *hostOffset_);
    // Elapsed dk::clock count divided by 1000 gives whole seconds, e.g. 2,500 since the set adds
    // 2.
    return value_ + static_cast<std::uint32_t>((dk::clock::now() - setAt_) / 1000);
}

void CameraClock::set(std::uint32_t value) {
    // Keeps following the host but re-derives the offset so now() returns value at once: local
    // 1,000 and value 1,600 give offset 600.
    if (hostOffset_) {
        hostOffset_ = static_cast<std::int64_t>(value) - hostLocalNow();
        return;
    }
    value_ = value;
    setAt_ = dk::clock::now();
}

void CameraClock::followHost(std::int64_t offset) { hostOffset_ = offset; }

std::uint32_t CameraState::transferBlockSize() const {
    if (capabilities.size() > kCapabilityBlockSize) {
        const std::uint32_t entry = capabilities[kCapabilityBlockSize];
        // The mask keeps bits 29-0, so bit 30 is ignored; the default 0x80002000 yields 8,192,
        // while a zero value falls back to the default.
        if ((entry & kCapabilityPresent) != 0 && (entry & 0x3FFFFFFF) != 0) {
            return entry & 0x3FFFFFFF;
        }
    }
    return kDefaultBlockSize;
}

std::vector<std::uint32_t> CameraState::defaultCapabilities() {
    std::vector<std::uint32_t> entries(kCapabilityFollowUp + 1, 0);
    entries[kCapabilityBlockSize] = kCapabilityPresent | 8192;
    entries[kCapabilityFollowUp] = kCapabilityPresent;
    return entries;
}

std::map<std::uint32_t, CustomizeItem> CameraState::defaultCustomize() {
    std::map<std::uint32_t, CustomizeItem> items;
    for (const auto& [id, size] :
         {std::pair<std::uint32_t, std::size_t>{1, 256}, {2, 1024}, {16, 8192}}) {
        Bytes data(size);
        // Byte i is id*37+i modulo 256, so item 2 starts at 74.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(id * 37 + i);
        items[id] = {0, 0, std::move(data)};
    }
    return items;
}

std::string CameraState::persistedSettings(bool connected) const {
    std::string text(kSettingsMagic);
    text += "\nowner ";
    text +=
        hex(std::span(reinterpret_cast<const std::uint8_t*>(ownerName.data()), ownerName.size()));
    text += "\nprefix " + hex(fileNamePrefix);
    text += "\nbuzzer " + std::to_string(buzzer);
    text += "\nclock-offset " + std::to_string(clock.hostOffset()) + "\n";
    // Without this line restoreSettings returns false.
    if (connected) text += "connected 1\n";
    return text;
}

bool CameraState::restoreSettings(std::string_view text) {
    if (!text.starts_with(kSettingsMagic)) return false;
    bool connected = false;
    while (!text.empty()) {
        // With no newline left, find gives npos and min takes the rest as the last line.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t space = line.find(' ');
        // Lines without a space, including empty ones and the magic line's first word, are
        // skipped; the magic line parses as an unknown key.
        if (space == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, space);
        const std::string_view value = line.substr(space + 1);
        if (key == "owner") {
            const std::optional<Bytes> name = unhex(value);
            // Bad hex or more than 31 bytes leaves the owner as it was.
            if (name && name->size() <= kNameLimit) ownerName.assign(name->begin(), name->end());
        } else if (key == "prefix") {
            const std::optional<Bytes> prefix = unhex(value);
            // Only exactly 12 bytes (24 hex digits) replace the prefix.
            if (prefix && prefix->size() == fileNamePrefix.size()) {
                std::copy(prefix->begin(), prefix->end(), fileNamePrefix.begin());
            }
        } else if (key == "buzzer") {
            const std::optional<std::uint32_t> value32 = number<std::uint32_t>(value);
            if (value32 && *value32 <= 1) buzzer = *value32;
        } else if (key == "clock-offset") {
            if (const std::optional<std::int64_t> offset = number<std::int64_t>(value)) {
                clock.followHost(*offset);
            }
        } else if (key == "connected") {
            // The last "connected" line wins; any value but "1" counts as not connected.
            connected = value == "1";
        }
    }
    return connected;
}

}  // namespace dk::sim
