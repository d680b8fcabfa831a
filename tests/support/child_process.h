// A child process for tests that span processes: a program started with a channel of text lines
// to it and from it (its standard input and output, or two other descriptors), the rest of its
// output in a file, and a kill on destruction if it has not ended by then.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dk::test {

class ChildProcess {
public:
    struct Options {
        std::string outputFile = "/dev/null";    // its standard error, and output off the channel
        std::vector<std::string> environment{};  // NAME=VALUE entries added to this process's
        int channelIn = STDIN_FILENO;            // the child's descriptor the lines to it arrive on
        int channelOut = STDOUT_FILENO;          // the child's descriptor it answers on
    };

    // Starts arguments[0] (a path) with `arguments`.
    ChildProcess(const std::vector<std::string>& arguments, const Options& options) {
        // One socket pair carries the lines both ways: unlike a pipe's, a write to a child that
        // has ended fails (MSG_NOSIGNAL) instead of raising SIGPIPE in the test.
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        channel_ = ends[0];
        // The child's end above every descriptor it is given, so that no dup2 below finds its
        // source already in place (which would leave it close-on-exec).
        const int childEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
        ::close(ends[1]);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (options.channelOut != STDOUT_FILENO) {
            posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
        }
        posix_spawn_file_actions_adddup2(&actions, childEnd, options.channelIn);
        posix_spawn_file_actions_adddup2(&actions, childEnd, options.channelOut);

        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        environment.insert(environment.end(), options.environment.begin(),
                           options.environment.end());
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        if (childEnd < 0 ||
            ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(childEnd);
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(channel_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }

    bool say(const std::string& line) const {
        const std::string text = line + "\n";
        return ::send(channel_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }

    // The next line the child sends, or nullopt when none comes within `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string out = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{channel_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            std::array<char, 256> chunk{};
            const ssize_t n = ::read(channel_, chunk.data(), chunk.size());
            if (n <= 0) return std::nullopt;
            pending_.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }

    void signal(int number) const { ::kill(pid_, number); }

    // The exit status once the child ends (128 + the signal that ended it; -1 when it has not
    // ended within `limit`).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    pid_t pid_ = -1;
    int channel_ = -1;
    std::string pending_;
};

// In a child: the next line on `fd`, or nullopt at its end.
inline std::optional<std::string> readLineFrom(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

// In a child: `line` and its newline on `fd`.
inline bool writeLineTo(int fd, const std::string& line) {
    const std::string text = line + "\n";
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace dk::test
