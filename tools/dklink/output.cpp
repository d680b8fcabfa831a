/*
 * Turns the values dklink shows into text, and parses some back: sizes, camera and host times,
 * hex, JSON, and names made safe for a terminal or a local file. Camera times go through gmtime_r
 * so their wall-clock digits pass unchanged, while host times go through localtime_r so this
 * machine's zone and daylight saving apply. Both then share one strftime helper. The time and hex
 * parsers throw a usage Failure naming the option for any text they do not accept. Results go to
 * stdout through printf/putchar and cout, and warnings go to stderr.
 */
#include "output.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "failure.h"

namespace dklink::cli {
namespace {

// Covers bytes 0x00–0x1F and DEL. Bytes from 0x80 up pass, so UTF-8 names keep their non-ASCII
// letters.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

enum class TimeFormat { Readable, ReadableWithZone, Iso, IsoWithZone };

// All four layouts share one zeroed 64-byte buffer, far more than the 25 characters of the
// longest, "2004-01-01 10:00:00 +0100".
std::string formatTm(const std::tm& tm, TimeFormat format) {
    char text[64] = {};
    switch (format) {
        case TimeFormat::Readable: std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm); break;
        case TimeFormat::ReadableWithZone:
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &tm);
            break;
        case TimeFormat::Iso: std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm); break;
        case TimeFormat::IsoWithZone:
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
            break;
    }
    return text;
}

// A camera time counts local wall-clock seconds with no zone, so reading it as UTC gives back the
// camera's own clock digits, untouched by this machine's zone or daylight saving.
std::tm cameraTm(std::uint32_t cameraTime) {
    const std::time_t seconds = static_cast<std::time_t>(cameraTime);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

// localtime_r applies this machine's zone and the daylight-saving rule in force at that instant,
// which %z then shows.
std::tm localTm(std::int64_t utc) {
    const std::time_t seconds = static_cast<std::time_t>(utc);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return tm;
}

// Returns the value of one hex digit in either case, or -1 for any other character, which parseHex
// takes as an error.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Replaces byte for byte, so the length stays the same: "a\x1b[2J" becomes "a?[2J".
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (isControl(static_cast<unsigned char>(c))) c = '?';
    }
    return out;
}

// Below 1024 the exact count is shown. Above that, the value is divided by 1024 until it is under
// 1024 or reaches TiB, then printed with one decimal: 1536 gives "1.5 KiB" and 3221225472 gives
// "3.0 GiB". Beyond TiB the number just grows.
std::string formatSize(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string formatCameraTime(std::uint32_t cameraTime) {
    return formatTm(cameraTm(cameraTime), TimeFormat::Readable);
}

std::string isoCameraTime(std::uint32_t cameraTime) {
    return formatTm(cameraTm(cameraTime), TimeFormat::Iso);
}

std::string formatHostTime(std::int64_t utc) {
    return formatTm(localTm(utc), TimeFormat::ReadableWithZone);
}

std::string isoHostTime(std::int64_t utc) {
    std::string text = formatTm(localTm(utc), TimeFormat::IsoWithZone);
    // %z writes "+0100", and a colon inserted two characters from the end gives "+01:00". The size
    // guard leaves a shorter or empty text as it is.
    if (text.size() >= 5) text.insert(text.size() - 2, ":");  // +0100 -> +01:00
    return text;
}

std::int64_t parseHostTime(std::string_view text, const std::string& what) {
    // The current time is read at the moment of the call.
    if (text == "now") return static_cast<std::int64_t>(std::time(nullptr));
    const std::string value(text);
    // For "@SECONDS", strtoll must consume everything after '@' and at least one character must
    // follow it, so "@", "@12x" and "@ " reach the error. A sign is accepted, so "@-60" is one
    // minute before 1970 UTC.
    if (!value.empty() && value.front() == '@') {
        char* end = nullptr;
        const long long seconds = std::strtoll(value.c_str() + 1, &end, 10);
        if (value.size() > 1 && end != nullptr && *end == '\0') return seconds;
    } else {
        // tm starts zeroed, so a bare date means local midnight and a missing :SS means second 0.
        std::tm tm{};
        int consumed = 0;
        // %n stores the count only when the whole format matched, so on a bad date consumed stays
        // 0 and fields is below 3.
        const int fields = std::sscanf(value.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon,
                                       &tm.tm_mday, &consumed);
        std::size_t at = static_cast<std::size_t>(consumed);
        bool valid = fields == 3;
        // Anything after the date must be ' ' or 'T' followed by HH:MM. Trace
        // "2004-01-01T10:00:30": consumed is 10 and 'T' sits at 10; "10:00" gives more 5, so at
        // becomes 16; then ":30" gives 3, and 16+3 equals the length 19.
        if (valid && at < value.size()) {
            int more = 0;
            valid = (value[at] == ' ' || value[at] == 'T') &&
                    std::sscanf(value.c_str() + at + 1, "%2d:%2d%n", &tm.tm_hour, &tm.tm_min,
                                &more) == 2;
            at += 1 + static_cast<std::size_t>(more);
            if (valid && at < value.size()) {
                // The seconds must end the text exactly, so any trailing character, as in
                // "2004-01-01 10:00x", makes it invalid.
                valid = std::sscanf(value.c_str() + at, ":%2d%n", &tm.tm_sec, &more) == 1 &&
                        at + static_cast<std::size_t>(more) == value.size();
            }
        }
        // Only upper bounds are checked for the time fields, and a value of 60 lets a leap second
        // through. Month and day are still 1-based here.
        const bool inRange = tm.tm_mon >= 1 && tm.tm_mon <= 12 && tm.tm_mday >= 1 &&
                             tm.tm_mday <= 31 && tm.tm_hour <= 23 && tm.tm_min <= 59 &&
                             tm.tm_sec <= 60;
        if (valid && inRange) {
            // std::tm counts years from 1900 and months from 0. tm_isdst -1 lets mktime decide
            // whether daylight saving applied on that local date.
            tm.tm_year -= 1900;
            tm.tm_mon -= 1;
            tm.tm_isdst = -1;
            const std::time_t seconds = std::mktime(&tm);
            // -1 is mktime's failure value; that case falls through to the same usage error as
            // every rejected text.
            if (seconds != static_cast<std::time_t>(-1)) return seconds;
        }
    }
    throw Failure(Exit::Usage, what + ": \"" + printable(text) +
                                   "\" is not a time (now, @SECONDS or YYYY-MM-DD [HH:MM[:SS]])");
}

// Writes the high nibble first, in lowercase, two characters per byte: {0x0A, 0xFF} gives "0aff".
std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 15]);
    }
    return out;
}

// high holds the pending high nibble (0–15). It is -1 when no nibble is pending and -2 after an
// invalid character.
std::vector<std::uint8_t> parseHex(std::string_view text, const std::string& what) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (const char c : text) {
        // Spaces, tabs, newlines and colons separate bytes, so "02 00", "0200" and "02:00" all
        // give {0x02, 0x00}. Between the two digits of one byte, a separator ends the loop with a
        // nibble still pending.
        if (c == ' ' || c == '\t' || c == '\n' || c == ':') {
            if (high >= 0) break;  // a byte split by a space
            continue;
        }
        const int digit = hexDigit(c);
        if (digit < 0) {
            high = -2;
            break;
        }
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    // An odd digit count ("020"), a split byte ("0 2") and any non-hex character all land here.
    // Empty text gives an empty vector without error.
    if (high != -1) {
        throw Failure(Exit::Usage, what + ": expected pairs of hex digits, e.g. \"02 00 00 00\"");
    }
    return out;
}

// Each row has eight hex digits of offset, sixteen byte columns, then a text column. Trace 20
// bytes at offset 0x100: rows 00000100 and 00000110, the second with four bytes plus twelve
// three-space pads, so its text column lines up with the first.
void printHexDump(std::span<const std::uint8_t> bytes, std::uint64_t firstOffset) {
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        const std::span<const std::uint8_t> row =
            bytes.subspan(line, std::min<std::size_t>(16, bytes.size() - line));
        std::printf("%08llx ", static_cast<unsigned long long>(firstOffset + line));
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < row.size()) {
                std::printf(" %02x", row[i]);
            } else {
                std::printf("   ");
            }
        }
        std::printf("  ");
        for (const std::uint8_t byte : row) {
            // Only printable ASCII 0x20–0x7E is shown; every other byte, UTF-8 bytes included,
            // appears as '.'.
            std::putchar(byte >= 0x20 && byte < 0x7F ? byte : '.');
        }
        std::putchar('\n');
    }
}

// '/' and control bytes become '_', while '\' is kept. "." and ".." become "_" and "__", so the
// name can never mean the directory itself or its parent. An empty name stays empty for callers to
// reject.
std::string localName(std::string_view cameraName) {
    std::string name(cameraName);
    for (char& c : name) {
        if (c == '/' || isControl(static_cast<unsigned char>(c))) c = '_';
    }
    if (name == "." || name == "..") name.assign(name.size(), '_');
    return name;
}

void printJson(const Json& value) {
    // Indent -1 gives one compact line. ensure_ascii false writes non-ASCII characters as UTF-8,
    // and the replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing.
    std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

void warn(const std::string& text) { std::cerr << "dklink: warning: " << text << '\n'; }

}  // namespace dklink::cli
