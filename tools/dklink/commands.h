// The verbs of dklink. Each opens its own session on the chosen device (devices opens none),
// prints its result (JSON with --json) and throws a Failure when it cannot do its work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "output.h"
#include "session.h"

namespace dklink::cli {

struct Global {
    DeviceChoice device;
    bool json = false;
    bool events = false;  // print the camera's events that arrive while a command runs
};

// Opens a session on the chosen device, runs `work` on it, and with --events prints on stderr
// the events that arrived meanwhile.
void withSession(const Global& global, Session::Needs needs,
                 const std::function<void(Session&)>& work);

// Something begun on the camera (a controls lock, a print session) that ends on every way out:
// by finish(), whose failure is reported, or quietly when a failure leaves the scope.
class CameraScope {
public:
    CameraScope(std::function<std::uint32_t()> end, std::string what)
        : end_(std::move(end)), what_(std::move(what)) {}
    ~CameraScope() {
        if (open_) end_();
    }
    CameraScope(const CameraScope&) = delete;
    CameraScope& operator=(const CameraScope&) = delete;
    void finish();

private:
    std::function<std::uint32_t()> end_;
    std::string what_;
    bool open_ = true;
};

// One event as a line, and as JSON.
std::string eventLine(const CameraEvent& event);
Json eventJson(const CameraEvent& event);

// ----- storage -----
void drives(const Global& global);
void ls(const Global& global, const std::optional<std::string>& path, bool recursive);
struct GetOptions {
    std::vector<std::string> paths;
    std::filesystem::path output = ".";
    bool recursive = false;
    bool force = false;
};
void get(const Global& global, const GetOptions& options);
struct PutOptions {
    std::filesystem::path local;
    std::string camera;
    bool verify = false;
    bool force = false;
};
void put(const Global& global, const PutOptions& options);
void rm(const Global& global, const std::vector<std::string>& paths);
void mkdir(const Global& global, const std::vector<std::string>& paths);
void rmdir(const Global& global, const std::vector<std::string>& paths);
void touch(const Global& global, const std::vector<std::string>& paths, const std::string& time);
struct AttributeOptions {
    std::vector<std::string> paths;
    std::optional<std::string> set;
    std::optional<std::string> clear;
    std::optional<std::string> to;
};
void attributes(const Global& global, const AttributeOptions& options);

// ----- the camera -----
void info(const Global& global);
void settings(const Global& global, const std::optional<std::string>& name,
              const std::optional<std::string>& value);
void watch(const Global& global, std::uint32_t count);
void devices(const Global& global);
inline const std::vector<std::string> kSettingNames = {"owner", "clock", "buzzer", "prefix"};

// ----- shooting -----
struct CaptureOptions {
    std::optional<std::filesystem::path> output;
    std::optional<std::string> size;  // WIDTHxHEIGHT
    bool thumbnail = false;
    bool force = false;
};
void capture(const Global& global, const CaptureOptions& options);
void viewfinder(const Global& global, std::uint32_t frames, const std::filesystem::path& output,
                bool force);

// ----- customize, print and raw messages -----
// Where received data goes: a file, or stdout (hex, or JSON with --json).
struct DataOutput {
    std::optional<std::filesystem::path> file;
    bool force = false;
};
void customizeList(const Global& global);
void customizeGet(const Global& global, std::uint32_t id, const DataOutput& output);
struct CustomizeSetOptions {
    std::uint32_t id = 0;
    std::optional<std::filesystem::path> file;
    std::optional<std::string> hex;
    std::uint32_t mode = 0;
    std::uint32_t param = 0;
};
void customizeSet(const Global& global, const CustomizeSetOptions& options);
struct PrintOptions {
    std::filesystem::path file;
    std::uint32_t copies = 1;
    std::optional<std::uint32_t> paper;
};
void printSend(const Global& global, const PrintOptions& options);
void printData(const Global& global, const DataOutput& output);
struct RawOptions {
    std::string hex;
    std::optional<std::uint32_t> replySize;
    bool stream = false;
    DataOutput output;
};
void raw(const Global& global, const RawOptions& options);

}  // namespace dklink::cli
