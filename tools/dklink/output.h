// What dklink prints: texts made safe for a terminal, sizes, times, hex, JSON; and local file
// names made from camera names.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace dklink::cli {

using Json = nlohmann::json;

// `text` with every control byte as '?', so that a camera's name cannot drive the terminal.
std::string printable(std::string_view text);
// 1536 -> "1.5 KiB"; below 1 KiB in bytes.
std::string formatSize(std::uint64_t bytes);
// A camera time (local wall-clock seconds since 1970, counted without a zone):
// "2004-01-01 10:00:00".
std::string formatCameraTime(std::uint32_t cameraTime);
// The same as "2004-01-01T10:00:00", for JSON.
std::string isoCameraTime(std::uint32_t cameraTime);
// A host time (seconds since 1970 UTC) in this machine's local time: "2004-01-01 10:00:00 +0100".
std::string formatHostTime(std::int64_t utc);
// "2004-01-01T10:00:00+01:00", for JSON.
std::string isoHostTime(std::int64_t utc);
// Parses "now", "@SECONDS" (since 1970 UTC) or local "YYYY-MM-DD[ HH:MM[:SS]]" (also with 'T');
// throws a usage Failure naming `what` otherwise.
std::int64_t parseHostTime(std::string_view text, const std::string& what);

std::string toHex(std::span<const std::uint8_t> bytes);
// Hex digits, spaces allowed between bytes; throws a usage Failure naming `what` otherwise.
std::vector<std::uint8_t> parseHex(std::string_view text, const std::string& what);
// Prints `bytes` as lines of 16 hex bytes with their offset and their printable characters.
void printHexDump(std::span<const std::uint8_t> bytes, std::uint64_t firstOffset = 0);

// One local file name made of a camera name: no '/', no control characters, never "." or "..";
// empty when nothing is left.
std::string localName(std::string_view cameraName);

// Writes `value` to stdout, one line; text that is not UTF-8 is replaced, not refused.
void printJson(const Json& value);

// A warning on stderr, "dklink: warning: <text>".
void warn(const std::string& text);

}  // namespace dklink::cli
