// Stress across processes on a daemon's cameras: one or two processes of eight threads share one
// camera for a fixed time, writing files, reading them back whole, changing settings (events
// arrive throughout) and listing, while a third process connects and disconnects over and over
// on a second camera of the same daemon. Each process has a watchdog; every byte read back must
// be the one written, every operation must succeed (none may wait out a time-out while the
// access mutex is free), and descriptors, threads and heap must end where they started.
//
// DKLINK_STRESS_SECONDS sets the time (60 s by default).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using dk::test::ChildProcess;

// The most the bytes a host holds allocated may grow: buffers that reached their largest
// size after the warm-up round. A leak of a few bytes per operation exceeds it within seconds.
constexpr std::size_t kHeapSlack = 64u << 10;

int stressSeconds() {
    const char* seconds = std::getenv("DKLINK_STRESS_SECONDS");
    return seconds != nullptr ? std::atoi(seconds) : 60;
}

// "ops=1 fds=3,4" -> {"ops": "1", "fds": "3,4"}
std::map<std::string, std::string> fieldsOf(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
}

std::pair<std::size_t, std::size_t> pairOf(const std::string& text) {
    const auto comma = text.find(',');
    return {std::stoul(text.substr(0, comma)), std::stoul(text.substr(comma + 1))};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `sharing` processes of eight threads on the daemon's camera "shared", and one process
// churning on its camera "churned".
void stress(int sharing) {
    char pattern[] = "/tmp/dklink-stress-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::filesystem::create_directory(dir + "/objects");

    ChildProcess daemon({DKLINK_CAMD_PATH, "--listen", "127.0.0.1:0", "--camera", "shared",
                         "--camera", "churned", "--control", dir + "/control"},
                        {.outputFile = dir + "/camd.log"});
    ASSERT_TRUE(daemon.line()) << readFile(dir + "/camd.log");
    std::map<std::string, std::string> paths;
    for (int i = 0; i < 2; ++i) {
        const auto camera = daemon.line();
        ASSERT_TRUE(camera);
        const auto space = camera->find(' ');
        paths[camera->substr(0, space)] = camera->substr(space + 1);
    }

    const int seconds = stressSeconds();
    const auto host = [&](const char* role, const std::string& path, int id) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{DKLINK_STRESS_HOST_PATH, role, path, std::to_string(seconds),
                                     std::to_string(id), dir + "/objects",
                                     std::to_string(sharing)},
            ChildProcess::Options{.outputFile = dir + "/host" + std::to_string(id) + ".log"});
    };
    std::vector<std::unique_ptr<ChildProcess>> hosts;
    for (int id = 0; id < sharing; ++id) hosts.push_back(host("share", paths["shared"], id));
    hosts.push_back(host("churn", paths["churned"], sharing));

    for (std::size_t id = 0; id < hosts.size(); ++id) {
        SCOPED_TRACE("host " + std::to_string(id));
        const auto line = hosts[id]->line(std::chrono::seconds(seconds + 120));
        ASSERT_TRUE(line) << "no report\n" << readFile(dir + "/host" + std::to_string(id) + ".log");
        EXPECT_EQ(hosts[id]->wait(), 0) << *line;
        std::printf("host %zu: %s\n", id, line->c_str());
        auto fields = fieldsOf(*line);
        ASSERT_EQ(fields.count("ops"), 1u) << *line;  // a watchdog's report has none
        EXPECT_GT(std::stoul(fields["ops"]), 0u);
        // The first process connected the camera and runs the notification threads; the
        // settings changed by every sharing process reach it as events.
        if (id == 0) {
            EXPECT_GT(std::stoul(fields["events"]), 0u);
        }
        EXPECT_EQ(fields["failures"], "0")
            << readFile(dir + "/host" + std::to_string(id) + ".log");
        EXPECT_EQ(fields["corrupt"], "0");
        const auto [fdsStart, fdsEnd] = pairOf(fields["fds"]);
        EXPECT_EQ(fdsEnd, fdsStart) << "descriptors";
        const auto [threadsStart, threadsEnd] = pairOf(fields["threads"]);
        EXPECT_EQ(threadsEnd, threadsStart) << "threads";
        const auto [heapStart, heapEnd] = pairOf(fields["heap"]);
        EXPECT_LE(heapEnd, heapStart + kHeapSlack) << "heap";
    }

    // What the daemon saw explains a host's failures.
    if (::testing::Test::HasFailure()) {
        std::printf("daemon log:\n%s", readFile(dir + "/camd.log").c_str());
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << readFile(dir + "/camd.log");
    std::filesystem::remove_all(dir);
}

TEST(CrossProcessStress, EightThreadsShareACameraWhileAnotherProcessChurns) { stress(1); }

TEST(CrossProcessStress, TwoProcessesOfEightThreadsShareACameraWhileAThirdChurns) { stress(2); }

}  // namespace
