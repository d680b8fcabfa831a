/*
 * Builds each trace line in fixed buffers and hands it to one process-wide capture record.
 * TraceCapture objects switch recording on and off and read the recorded lines, all under the
 * record's mutex. Lines are kept whole, and only while a capture is active; starting or ending a
 * capture discards what was recorded.
 */
#include "platform/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "platform/test_hooks.h"

namespace dk::platform {
namespace {

constexpr std::size_t kTraceBufferSize = 128;
constexpr std::string_view kPrefix = "DKLLUSB: ";
constexpr std::string_view kEnding = "\n\r";

struct Capture {
    std::mutex mutex;
    bool active = false;
    std::vector<std::string> lines;
};

Capture& capture() {
    static Capture* const c = new Capture;  // library threads may trace while the process ends
    return *c;
}

void deliver(const char* line) {
    Capture& c = capture();
    std::lock_guard guard(c.mutex);
    // Lines traced while no capture exists are dropped here.
    if (c.active) c.lines.emplace_back(line);
}

// Each part is stripped only when present, so a line without the prefix or ending is returned
// unchanged.
std::string_view textOf(std::string_view line) {
    if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
    if (line.ends_with(kEnding)) line.remove_suffix(kEnding.size());
    return line;
}

}  // namespace

namespace test {

TraceCapture::TraceCapture() {
    Capture& c = capture();
    std::lock_guard guard(c.mutex);
    c.active = true;
    c.lines.clear();
}

TraceCapture::~TraceCapture() {
    Capture& c = capture();
    std::lock_guard guard(c.mutex);
    c.active = false;
    c.lines.clear();
}

std::vector<std::string> TraceCapture::lines() const {
    Capture& c = capture();
    std::lock_guard guard(c.mutex);
    return c.lines;
}

std::vector<std::string> TraceCapture::texts() const {
    std::vector<std::string> texts;
    for (const std::string& line : lines()) texts.emplace_back(textOf(line));
    return texts;
}

bool TraceCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t TraceCapture::count(std::string_view text) const {
    const auto all = texts();
    // Counts whole-text matches, not substrings.
    return static_cast<std::size_t>(std::ranges::count(all, text));
}

void TraceCapture::clear() {
    Capture& c = capture();
    std::lock_guard guard(c.mutex);
    c.lines.clear();
}

}  // namespace test
}  // namespace dk::platform

void _TraceMessage(const char* format, ...) {
    char text[dk::platform::kTraceBufferSize];
    va_list arguments;
    va_start(arguments, format);
    // The format is the caller's; the attribute on the declaration checks it at compile time.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    const int written = std::vsnprintf(text, sizeof text, format, arguments);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    va_end(arguments);
    // After an encoding error the buffer's contents are unspecified, so the body becomes empty.
    if (written < 0) text[0] = '\0';
    // Prefix, text and ending; the text is cut so that the whole line, ending included, fits
    // the line buffer with its terminating NUL.
    using dk::platform::kEnding;
    using dk::platform::kPrefix;
    char line[dk::platform::kTraceBufferSize];
    // 128 - 1 - 9 - 2 leaves 116 bytes of text; vsnprintf already stopped at 127, so longer texts
    // are cut a second time here.
    const std::size_t room = sizeof line - 1 - kPrefix.size() - kEnding.size();
    const std::string_view body = std::string_view(text).substr(0, room);
    std::size_t length = 0;
    for (const std::string_view piece : {kPrefix, body, kEnding}) {
        std::memcpy(line + length, piece.data(), piece.size());
        length += piece.size();
    }
    // length is at most 9 + 116 + 2 = 127, so the NUL always fits.
    line[length] = '\0';
    dk::platform::deliver(line);
}
