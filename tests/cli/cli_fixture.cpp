/*
 * Runs the dklink binary in child processes for the tests, each run with its own environment and
 * working directory. SetUp picks a per-test camera name and folders. command() and
 * childEnvironment() build argv and envp, launch() forks with stdout and stderr redirected, and
 * exec() runs the program in the output folder. dklink() drains two pipes until both close,
 * start() sends output to numbered files and returns a Child that is waited for later or killed on
 * destruction, and onTerminal() reads a pseudo-terminal. runs_ counts launches so that each
 * start() picks fresh file names.
 */
#include "cli/cli_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

// Declared so childEnvironment can walk the parent's own environment.
extern char** environ;

namespace dklink::test {
namespace {

// Maps a raw waitpid status to the shell convention: the exit code, or 128 plus the signal, so
// SIGKILL (9) gives 137; anything else gives -1.
int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

int waitStatus(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return statusOf(raw);
}

// Builds the null-terminated char* array execve wants, pointing into the strings' own buffers, so
// `texts` must stay alive and unchanged while the result is used.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// In the child after fork: runs dklink in `directory`; only async-signal-safe calls until exec.
[[noreturn]] void exec(const fs::path& directory, std::vector<char*>& argv, std::vector<char*>& envp) {
    // A failed chdir and a failed execve both end in exit code 127; _exit skips atexit handlers
    // and stdio flushing that would run again in the forked copy.
    if (::chdir(directory.c_str()) == 0) ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

}  // namespace

// The moved-from object gets pid -1, so only one Child kills and reaps the process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)), err_(std::move(other.err_)) {}

// A child never waited for, for instance after a failed assertion, is killed and reaped so that no
// process or zombie outlives the test.
Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitStatus(pid_);
    }
}

void Child::signal(int number) const { ::kill(pid_, number); }

// pid_ becomes -1 here, so the destructor does nothing afterwards; the files are read only after
// the process has ended, so they hold its complete output.
Outcome Child::wait() {
    Outcome run;
    run.status = waitStatus(std::exchange(pid_, -1));
    run.out = CliTest::readFileText(out_);
    run.err = CliTest::readFileText(err_);
    return run;
}

// Reads what the running child has written so far, for failure messages.
std::string Child::errSoFar() const { return CliTest::readFileText(err_); }

// The camera name joins PID and test name, e.g. pid 4242 and test "Foo" give "c4242_Foo", cut to
// 60 characters. root is removed first so that leftovers of an earlier run with the same name
// cannot leak in.
void CliTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    camera = "c" + std::to_string(::getpid()) + "_" + info->name();
    if (camera.size() > 60) camera.resize(60);
    root = fs::temp_directory_path() / ("dklink-cli-" + camera);
    fs::remove_all(root);
    data = root / "data";
    output = root / "out";
    fs::create_directories(output);
}

void CliTest::TearDown() {
    // A failed test keeps its folder for inspection.
    if (!HasFailure()) fs::remove_all(root);
}

// With passDevice set, {"info"} becomes {DKLINK_CLI, "-d", "sim:c4242_Foo", "info"}.
std::vector<std::string> CliTest::command(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {DKLINK_CLI};
    if (passDevice) all.insert(all.end(), {"-d", "sim:" + camera});
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Inherited XDG_DATA_HOME and DKLINK_* entries are dropped so that host settings cannot reach a
// run; the test's own `environment` entries come last.
std::vector<std::string> CliTest::childEnvironment() const {
    std::vector<std::string> out;
    for (char** entry = ::environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.starts_with("XDG_DATA_HOME=") || text.starts_with("DKLINK_")) continue;
        out.push_back(text);
    }
    out.push_back("XDG_DATA_HOME=" + data.string());
    for (const auto& [name, value] : environment) out.push_back(name + "=" + value);
    return out;
}

// argv and envp are built before fork, so the child does only async-signal-safe work. The
// originals are O_CLOEXEC and close at exec, while the dup2 copies stay open as stdout and stderr.
pid_t CliTest::launch(const std::vector<std::string>& args, int out, int err) {
    std::vector<std::string> argvTexts = command(args);
    std::vector<std::string> envTexts = childEnvironment();
    std::vector<char*> argv = pointers(argvTexts);
    std::vector<char*> envp = pointers(envTexts);
    ++runs_;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        exec(output, argv, envp);
    }
    return pid;
}

Outcome CliTest::dklink(const std::vector<std::string>& args) {
    int out[2], err[2];
    // On a pipe failure the default Outcome has status -1.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = launch(args, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    Outcome run;
    // Both pipes are polled, so a child that fills one pipe cannot deadlock while the parent
    // blocks reading the other. The parent's write ends are closed, so each read end ends once the
    // child closes its copies.
    pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll ignores negative descriptors, so a closed stream stays out of later rounds.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            // A read of 0 (end of file) or a failure other than EINTR closes that stream; the loop
            // ends when both are closed.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    run.status = waitStatus(pid);
    return run;
}

// The tag equals the number launch() gives this run, e.g. the third launch writes child-3.out. The
// files sit in root, not in output, so hidden-file checks there do not see them.
Child CliTest::start(const std::vector<std::string>& args) {
    const std::string tag = std::to_string(runs_ + 1);
    const fs::path outPath = root / ("child-" + tag + ".out");
    const fs::path errPath = root / ("child-" + tag + ".err");
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = launch(args, out, err);
    ::close(out);
    ::close(err);
    return Child(pid, outPath, errPath);
}

// forkpty gives the child the terminal as stdin, stdout and stderr, so out holds both streams.
// This path does not count in runs_.
Outcome CliTest::onTerminal(const std::vector<std::string>& args) {
    std::vector<std::string> argvTexts = command(args);
    std::vector<std::string> envTexts = childEnvironment();
    std::vector<char*> argv = pointers(argvTexts);
    std::vector<char*> envp = pointers(envTexts);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) exec(output, argv, envp);
    Outcome run;
    // A failed forkpty returns empty output with status -1.
    if (pid < 0) return run;
    for (;;) {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            run.out.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed the terminal
        }
    }
    ::close(master);
    run.status = waitStatus(pid);
    return run;
}

// Invalid JSON records a non-fatal failure showing stdout and returns null, so the test goes on
// and later checks fail instead.
nlohmann::json CliTest::json(const Outcome& run) {
    try {
        return nlohmann::json::parse(run.out);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << "not JSON: " << error.what() << "\n" << run.out;
        return {};
    }
}

// ready is tested once more after the sleep that passes the deadline, before giving up.
bool CliTest::waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A missing file yields an empty string.
std::string CliTest::readFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void CliTest::writeFile(const fs::path& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, replacing any
    // earlier contents.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A missing settings file counts as not connected.
bool CliTest::cameraConnected() const {
    return readFileText(settingsFile()).find("connected 1") != std::string::npos;
}

}  // namespace dklink::test
