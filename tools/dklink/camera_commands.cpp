// The session helper, events, and info, settings, watch, devices.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "camera_meanings.h"
#include "commands.h"
#include "failure.h"
#include "output.h"
#include "wire.h"

namespace dklink::cli {
namespace {

// Events still on their way when a command ends (the library hands them over every 50 ms).
constexpr auto kLateEvents = std::chrono::milliseconds(300);
// Each wait for a watched event is capped at 100 ms, so the loop rechecks interrupted() and the
// count at least that often and notices Ctrl-C within about a tenth of a second.
constexpr auto kWatchSlice = std::chrono::milliseconds(100);

// The owner-name field includes its terminating NUL, which is why writeSetting accepts at most 31
// characters.
constexpr std::size_t kNameField = 32;
constexpr std::size_t kFirmwareText = 33;
// The file-name prefix travels as a fixed 12-byte record; writeSetting allows at most 11
// characters so that at least one zero byte always ends the text.
constexpr std::size_t kPrefixRecord = 12;
// The capability table lies inside these 816 bytes. With at most 40 entries, the last one read
// starts at 652 + 2 + 4 × 39 = 810 and ends at 814, still inside the buffer.
constexpr std::size_t kFunctionInfo = 816;
// This is the byte offset of the u16 entry count in the function information; the u32 entries
// start two bytes later, at 654.
constexpr std::size_t kCapabilityCount = 652;
constexpr std::size_t kCapabilityRoom = 40;
// This size is reported when there is no function information or when capability entry 0 is not
// marked present.
constexpr std::uint32_t kDefaultTransferBlockSize = 5120;

// Reads the item `kind`; a failure is reported by check(). Only the function information can be
// absent (the camera announced none): getCameraInfo then succeeds and writes nothing.
std::optional<wire::Bytes> readInfo(dkLLCommObject& camera, std::uint32_t kind, std::size_t size,
                                    const char* what) {
    // The buffer is zero-filled, so an item the camera leaves unwritten reads back as all zeros.
    // That is the only sign used to decide that the function information is absent.
    wire::Bytes out(size, 0);
    check(camera.getCameraInfo(kind, out.data()), std::string("reading the ") + what);
    // Only the function information treats all zeros as absent. Any other item returns its zeroed
    // bytes, so a clock of 0 reads as 1970, not as unreported.
    if (kind == kInfoFunctionInfo &&
        std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) {
        return std::nullopt;
    }
    return out;
}

// This decodes a 4-byte item with wire::load32 and yields nothing when readInfo yields nothing or
// when load32 gives no value.
std::optional<std::uint32_t> readInfo32(dkLLCommObject& camera, std::uint32_t kind,
                                        const char* what) {
    const std::optional<wire::Bytes> bytes = readInfo(camera, kind, 4, what);
    if (!bytes) return std::nullopt;
    return wire::load32(*bytes, 0);
}

// A text item: the bytes up to its NUL, or none when the camera gave none.
std::optional<std::string> readInfoText(dkLLCommObject& camera, std::uint32_t kind,
                                        std::size_t size, const char* what) {
    const std::optional<wire::Bytes> bytes = readInfo(camera, kind, size, what);
    // A buffer without any NUL counts as unreported rather than being cut at its size. An item
    // shorter than the buffer is followed by the zero fill from readInfo.
    if (!bytes || std::find(bytes->begin(), bytes->end(), 0) == bytes->end()) return std::nullopt;
    return wire::textOf(*bytes);
}

// Unreported values become JSON null, so every key still appears in the output.
Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }
Json orNull(const std::optional<std::uint32_t>& value) { return value ? Json(*value) : Json(); }

std::string orUnknown(const std::optional<std::string>& value) {
    return value ? printable(*value) : "(not reported)";
}

// The result is ten characters plus a NUL, which fits in 16 bytes. For example, 5120 gives
// "0x00001400".
std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// The clock as the library hands it over: host time, seconds since 1970 UTC.
std::optional<std::int64_t> readClock(dkLLCommObject& camera) {
    // The raw u32 is read as signed 32-bit seconds, so 0xFFFFFFFF becomes -1. writeSetting refuses
    // anything outside 0 to INT32_MAX, which keeps both directions consistent.
    const std::optional<std::uint32_t> clock = readInfo32(camera, kInfoCameraTime, "clock");
    if (!clock) return std::nullopt;
    return static_cast<std::int32_t>(*clock);
}

// Values other than 0 and 1 are shown as their number instead of being rejected.
std::string buzzerText(std::uint32_t buzzer) {
    return buzzer == 0 ? "off" : buzzer == 1 ? "on" : std::to_string(buzzer);
}

// One setting, read: its text for people and its JSON value.
std::pair<std::string, Json> readSetting(dkLLCommObject& camera, const std::string& name) {
    // Names are matched exactly, and any name other than owner, clock or buzzer falls through to
    // the prefix. Callers must therefore pass one of kSettingNames.
    if (name == "owner") {
        const auto owner = readInfoText(camera, kInfoOwnerName, kNameField, "owner name");
        return {orUnknown(owner), orNull(owner)};
    }
    if (name == "clock") {
        const auto clock = readClock(camera);
        if (!clock) return {"(not reported)", Json()};
        return {formatHostTime(*clock), isoHostTime(*clock)};
    }
    if (name == "buzzer") {
        const auto buzzer = readInfo32(camera, kInfoBuzzerSetting, "buzzer setting");
        return {buzzer ? buzzerText(*buzzer) : "(not reported)", orNull(buzzer)};
    }
    // Unlike readInfoText, a prefix record that has no NUL still counts as reported; its text
    // comes from wire::textOf.
    const std::optional<wire::Bytes> prefix =
        readInfo(camera, kInfoFileNamePrefix, kPrefixRecord, "file-name prefix");
    if (!prefix) return {"(not reported)", Json()};
    // The human-readable text goes through printable(), while the JSON keeps the raw prefix.
    return {printable(wire::textOf(*prefix)), wire::textOf(*prefix)};
}

// Every value is validated before any camera call, so a usage error leaves the camera untouched.
// As in readSetting, an unrecognised name is handled as the prefix.
void writeSetting(dkLLCommObject& camera, const std::string& name, const std::string& value) {
    const std::string what = "setting the " + name;
    if (name == "owner") {
        if (value.size() >= kNameField) {
            throw Failure(Exit::Usage, "owner: at most 31 characters");
        }
        // The mutable copy provides a non-const data() pointer whose characters are followed by
        // the string's NUL terminator.
        std::string text = value;
        check(camera.setCameraInfo(kInfoOwnerName, text.data()), what);
    } else if (name == "clock") {
        const std::int64_t when = parseHostTime(value, "clock");
        // This keeps the time within the signed 32-bit seconds that readClock decodes. For
        // example, 2147483648 (one second past 2038-01-19 03:14:07 UTC) is refused, and so is any
        // negative time.
        if (when < 0 || when > std::numeric_limits<std::int32_t>::max()) {
            throw Failure(Exit::Usage, "clock: the camera keeps times from 1970 to 2038");
        }
        std::int32_t clock = static_cast<std::int32_t>(when);
        check(camera.setCameraInfo(kInfoCameraTime, &clock), what);
    } else if (name == "buzzer") {
        // The buzzer value starts at 0, so "off" and "0" need no branch of their own.
        std::uint32_t buzzer = 0;
        if (value == "on" || value == "1") {
            buzzer = 1;
        } else if (value != "off" && value != "0") {
            throw Failure(Exit::Usage, "buzzer: on or off");
        }
        check(camera.setCameraInfo(kInfoBuzzerSetting, &buzzer), what);
    } else {
        // An embedded NUL is refused as well, because the record's text would end at that first
        // zero byte.
        if (value.size() >= kPrefixRecord || value.find('\0') != std::string::npos) {
            throw Failure(Exit::Usage, "prefix: at most 11 characters");
        }
        // For example, "DSC" fills bytes 0 to 2 and leaves nine zeros after it.
        wire::Bytes record(kPrefixRecord, 0);
        std::copy(value.begin(), value.end(), record.begin());
        check(camera.setCameraInfo(kInfoFileNamePrefix, record.data()), what);
    }
}

// An event's local time to the millisecond: "12:34:56.789", or for JSON
// "2024-05-01T12:34:56.789+02:00".
std::string eventTime(const CameraEvent& event, bool iso) {
    // The time point is split into whole seconds for localtime_r and a millisecond remainder. For
    // example, 45296789 ms since the epoch gives 45296 s and 789 ms.
    const auto since = event.when.time_since_epoch();
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char text[64] = {};
    // strftime returns the number of characters it wrote, and snprintf then appends ".mmm" right
    // after them.
    const std::size_t n =
        iso ? std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm)
            : std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis));
    std::string out = text;
    if (iso) {
        char offset[8] = {};
        // %z gives a form such as "+0200". It is split after the sign and the two hour digits to
        // produce the ISO form "+02:00".
        std::strftime(offset, sizeof offset, "%z", &tm);
        out += std::string(offset, 3) + ":" + std::string(offset + 3);
    }
    return out;
}

}  // namespace

// open_ is cleared before calling end_ so that a throwing check() does not make the destructor
// call end_ a second time.
void CameraScope::finish() {
    open_ = false;
    check(end_(), what_);
}

void withSession(const Global& global, Session::Needs needs,
                 const std::function<void(Session&)>& work) {
    // prepareDevice runs as an argument, before the Session is constructed, so a simulated
    // camera's environment is set before it opens. The session lives on through the event drain
    // below.
    Session session(global.device.path, needs, prepareDevice(global.device));
    // If work throws, the exception leaves at this point and no late events are printed.
    work(session);
    if (!global.events) return;
    if (!session.notifications()) {
        warn("no events: the camera was connected already");
        return;
    }
    // Each event that arrives restarts the 300 ms wait, and draining stops at the first quiet
    // interval. Events go to stderr so that stdout holds only the command's result.
    while (const std::optional<CameraEvent> event = session.events().next(kLateEvents)) {
        std::fprintf(stderr, "%s\n", eventLine(*event).c_str());
    }
}

std::string eventLine(const CameraEvent& event) {
    // Events without a known meaning fall back to the payload's size and hex, for example "3
    // bytes: …".
    std::string meaning = eventMeaning(event.id, event.payload);
    if (meaning.empty()) {
        meaning = std::to_string(event.payload.size()) + " bytes: " + toHex(event.payload);
    }
    // A line looks like "12:34:56.789  0x32000005  owner name set: \"…\"".
    return eventTime(event, false) + "  " + hex32(event.id) + "  " + meaning;
}

Json eventJson(const CameraEvent& event) {
    const std::string meaning = eventMeaning(event.id, event.payload);
    return {{"time", eventTime(event, true)},
            {"id", event.id},
            {"id_hex", hex32(event.id)},
            {"payload", toHex(event.payload)},
            {"meaning", meaning.empty() ? Json() : Json(meaning)}};
}

void info(const Global& global) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        ModelDescrip model{};
        check(camera.getModelDescrip(&model), "reading the model");
        // The description array need not be NUL-terminated, so strnlen bounds the text to the
        // array's size.
        const std::string description(model.description,
                                      strnlen(model.description, sizeof model.description));
        const auto firmware =
            readInfoText(camera, kInfoFirmwareVersion, kFirmwareText, "firmware version");
        const auto owner = readInfoText(camera, kInfoOwnerName, kNameField, "owner name");
        const auto clock = readClock(camera);
        const auto battery = readInfo32(camera, kInfoBatteryStatus, "battery status");
        const auto body = readInfo32(camera, kInfoBodyID, "body identifier");
        std::uint32_t flags = 0;
        check(camera.getCameraPropertyFlags(&flags), "reading the property flags");
        // This yields nothing when the camera left the buffer all zeros.
        const auto functionInfo = readInfo(camera, kInfoFunctionInfo, kFunctionInfo,
                                           "function information");

        // The capability table: a u16 count, then u32 entries whose bit 31 says present.
        Json capabilities = Json::array();
        std::string present;
        std::uint32_t blockSize = kDefaultTransferBlockSize;
        std::uint16_t count = 0;
        if (functionInfo) {
            // If the count cannot be loaded it is taken as 0. JSON still reports the camera's own
            // count even when fewer entries are read.
            count = wire::load16(*functionInfo, kCapabilityCount).value_or(0);
            // At most 40 entries are read whatever the count says. A count of 100 reads entries 0
            // to 39; a count of 3 reads three.
            for (std::size_t i = 0; i < std::min<std::size_t>(count, kCapabilityRoom); ++i) {
                const std::uint32_t entry =
                    wire::load32(*functionInfo, kCapabilityCount + 2 + 4 * i).value_or(0);
                // Entries with bit 31 clear are skipped; the remaining 31 bits become the value.
                if ((entry & 0x80000000u) == 0) continue;
                const std::uint32_t value = entry & 0x7FFFFFFFu;
                // Entry 0 carries the transfer block size in its low 30 bits. For example,
                // 0x80001400 gives value 0x1400, which is 5120 bytes.
                if (i == 0) blockSize = value & 0x3FFFFFFFu;
                capabilities.push_back({{"index", i}, {"value", value}});
                // This builds a list such as "0 = 0x00001400, 3 = 0x00000002".
                present += (present.empty() ? "" : ", ") + std::to_string(i) + " = " + hex32(value);
            }
        }

        if (global.json) {
            printJson({{"device", session.devicePath()},
                       {"storage", session.backing()},
                       {"model", description},
                       {"firmware", orNull(firmware)},
                       {"owner", orNull(owner)},
                       {"clock", clock ? Json(isoHostTime(*clock)) : Json()},
                       {"clock_seconds", clock ? Json(*clock) : Json()},
                       {"battery", orNull(battery)},
                       {"body_id", orNull(body)},
                       {"property_flags", flags},
                       {"function_info",
                        functionInfo ? Json{{"bytes", functionInfo->size()},
                                            {"capability_count", count},
                                            {"capabilities", capabilities}}
                                     : Json()},
                       {"transfer_block_size", blockSize}});
            return;
        }
        std::printf("%-16s %s\n", "device", printable(session.devicePath()).c_str());
        // The storage line appears only when prepareDevice gave a description, which happens for
        // simulated devices only.
        if (!session.backing().empty()) {
            std::printf("%-16s %s\n", "storage", printable(session.backing()).c_str());
        }
        std::printf("%-16s %s\n", "model", printable(description).c_str());
        std::printf("%-16s %s\n", "firmware", orUnknown(firmware).c_str());
        std::printf("%-16s %s\n", "owner", orUnknown(owner).c_str());
        std::printf("%-16s %s\n", "clock",
                    clock ? formatHostTime(*clock).c_str() : "(not reported)");
        // The temporary string lives until the end of the full expression, so its c_str() stays
        // valid for the whole printf call.
        std::printf("%-16s %s\n", "battery",
                    battery ? (std::to_string(*battery) + " %").c_str() : "(not reported)");
        std::printf("%-16s %s\n", "body id", body ? hex32(*body).c_str() : "(not reported)");
        std::printf("%-16s %s%s\n", "property flags", hex32(flags).c_str(),
                    (flags & 0x80000000u) != 0 ? " (function information available)" : "");
        if (functionInfo) {
            std::printf("%-16s %zu bytes, %u capability entries; present: %s\n", "function info",
                        functionInfo->size(), static_cast<unsigned>(count),
                        present.empty() ? "none" : present.c_str());
        } else {
            std::printf("%-16s %s\n", "function info", "(not reported)");
        }
        std::printf("%-16s %u bytes\n", "transfer block", static_cast<unsigned>(blockSize));
    });
}

void settings(const Global& global, const std::optional<std::string>& name,
              const std::optional<std::string>& value) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        // A write happens only when both a name and a value are given. The value printed
        // afterwards is what the camera reports back after the write.
        if (name && value) writeSetting(camera, *name, *value);
        // A lone name reads just that setting; without a name, all four are read in kSettingNames
        // order.
        const std::vector<std::string> names = name ? std::vector{*name} : kSettingNames;
        Json all = Json::object();
        for (const std::string& each : names) {
            auto [text, json] = readSetting(camera, each);
            if (global.json) {
                all[each] = std::move(json);
            } else {
                std::printf("%-7s %s\n", each.c_str(), text.c_str());
            }
        }
        if (global.json) printJson(all);
    });
}

void watch(const Global& global, std::uint32_t count) {
    withSession(global, Session::Needs::Notifications, [&](Session& session) {
        std::fprintf(stderr, "dklink: watching %s; Ctrl-C stops\n",
                     printable(session.devicePath()).c_str());
        std::uint32_t seen = 0;
        // A count of 0 means the watch runs until interrupted. Slices without an event simply
        // loop.
        while (!interrupted() && (count == 0 || seen < count)) {
            const std::optional<CameraEvent> event = session.events().next(kWatchSlice);
            if (!event) continue;
            ++seen;
            if (global.json) {
                printJson(eventJson(*event));
            } else {
                std::printf("%s\n", eventLine(*event).c_str());
            }
            // Each event is flushed at once so a reader on a pipe sees it immediately. A failed
            // flush ends the command through failLocal with errno.
            if (std::fflush(stdout) != 0) failLocal("writing the events", errno);
        }
    });
}

// Listing devices opens no session; it only gathers knownDevices() and prints them as a table or
// as JSON.
void devices(const Global& global) {
    const std::vector<KnownDevice> known = knownDevices();
    if (global.json) {
        Json all = Json::array();
        for (const KnownDevice& device : known) {
            all.push_back({{"path", device.path}, {"kind", device.kind}, {"where", device.where}});
        }
        printJson({{"devices", all}});
        return;
    }
    for (const KnownDevice& device : known) {
        std::printf("%-20s %-18s %s\n", printable(device.path).c_str(), device.kind.c_str(),
                    printable(device.where).c_str());
    }
}

}  // namespace dklink::cli
