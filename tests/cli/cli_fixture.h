// Runs the built dklink as a person does, against a simulated camera of the test's own: its own
// device name, data folder and output folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dklink::test {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// A dklink started and not yet waited for; its output goes to files in the test's folder.
class Child {
public:
    Child(pid_t pid, fs::path out, fs::path err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
    Child(Child&& other) noexcept;
    ~Child();
    void signal(int number) const;
    Outcome wait();
    std::string errSoFar() const;

private:
    pid_t pid_;
    fs::path out_;
    fs::path err_;
};

class CliTest : public ::testing::Test {
public:
    static std::string readFileText(const fs::path& path);

protected:
    void SetUp() override;
    void TearDown() override;

    // dklink with `args` (after "-d sim:<the test's camera>"), stdout and stderr captured (pipes:
    // stderr is no terminal).
    Outcome dklink(const std::vector<std::string>& args);
    Child start(const std::vector<std::string>& args);
    // The same on a pseudo-terminal: what the terminal showed, stdout and stderr together.
    Outcome onTerminal(const std::vector<std::string>& args);

    static nlohmann::json json(const Outcome& run);
    // Waits until `ready` holds, checking every 10 ms for at most `limit`.
    static bool waitFor(const std::function<bool()>& ready,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));
    static void writeFile(const fs::path& path, const std::string& bytes);

    // The camera's folder (made and seeded by the first command), and its settings file.
    fs::path cameraFolder() const { return data / "dklink" / "cameras" / camera; }
    fs::path settingsFile() const { return cameraFolder() / ".dklink-sim-state"; }
    bool cameraConnected() const;

    fs::path root;     // the test's folder
    fs::path data;     // XDG_DATA_HOME of every run
    fs::path output;   // the working directory of every run
    std::string camera;
    std::map<std::string, std::string> environment;  // added to every run
    bool passDevice = true;                          // "-d sim:<camera>" before the arguments

private:
    std::vector<std::string> command(const std::vector<std::string>& args) const;
    // Forks dklink with stdout and stderr on `out` and `err`.
    pid_t launch(const std::vector<std::string>& args, int out, int err);
    std::vector<std::string> childEnvironment() const;
    int runs_ = 0;
};

// Exit statuses, as dklink --help documents them.
inline constexpr int kUsage = 2;
inline constexpr int kDevice = 3;
inline constexpr int kCamera = 4;
inline constexpr int kLocalFile = 7;
inline constexpr int kInterrupted = 130;

}  // namespace dklink::test
