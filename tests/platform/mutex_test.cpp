// Mutexes: ownership, recursion and abandonment across threads and processes; named mutexes,
// their one namespace, who may open them, and the mapping of names to lock files.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/named_objects.h"
#include "platform/sha256.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "support/platform_fixture.h"
#include "support/security_attributes.h"

// The process environment, which environmentFor copies for the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;

class MutexTest : public dk::test::PlatformTest {};

// Runs `work` on a thread of its own and waits for it.
template <typename Work>
auto onOtherThread(Work work) {
    // Each call runs `work` on a fresh thread that has never owned anything; get() waits for that
    // thread and returns its result.
    return std::async(std::launch::async, std::move(work)).get();
}

// ----- threads ------------------------------------------------------------------------------

TEST_F(MutexTest, OwnerExcludesOthersAndReentersRecursively) {
    // Runs once unnamed and once named, so both kinds must follow the same ownership rules.
    for (const char* name : {static_cast<const char*>(nullptr), "recursive"}) {
        SCOPED_TRACE(name ? name : "unnamed");
        const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
        ASSERT_NE(mutex, nullptr);
        // Two waits by the owner leave a recursion count of 2.
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_EQ(onOtherThread([mutex] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT);
        // A thread that does not own it cannot release it, and changes nothing by trying.
        EXPECT_EQ(onOtherThread([mutex] { return ReleaseMutex(mutex); }), FALSE);
        // This is a fresh thread again, so the error checked is the one from its own failed
        // release.
        EXPECT_EQ(onOtherThread([mutex] {
                      ReleaseMutex(mutex);
                      return GetLastError();
                  }),
                  ERROR_NOT_OWNER);
        // The first release leaves a count of 1, so the mutex is still owned and another thread
        // still times out.
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_EQ(onOtherThread([mutex] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT);
        EXPECT_TRUE(ReleaseMutex(mutex));  // each successful wait needs one release
        // At a count of 0 the mutex is free, and this thread is no longer its owner.
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
        // The other thread gains the free mutex and releases it before ending, so the mutex is not
        // left abandoned.
        EXPECT_EQ(onOtherThread([mutex] {
                      const DWORD result = WaitForSingleObject(mutex, 0);
                      ReleaseMutex(mutex);
                      return result;
                  }),
                  WAIT_OBJECT_0);
        CloseHandle(mutex);
    }
}

TEST_F(MutexTest, InitialOwnerOwnsANewMutexOnly) {
    // For a new name, initial ownership is granted and the last error is ERROR_SUCCESS.
    const HANDLE first = CreateMutexA(nullptr, TRUE, "initial");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(onOtherThread([] {
                  // The name exists: the handle is to the same mutex, and not owned by this thread.
                  const HANDLE second = CreateMutexA(nullptr, TRUE, "initial");
                  const DWORD created = GetLastError();
                  // The timeout shows that the initial-owner request of the second handle was
                  // ignored.
                  const DWORD wait = WaitForSingleObject(second, 0);
                  CloseHandle(second);
                  return std::pair(created, wait);
              }),
              std::pair(ERROR_ALREADY_EXISTS, WAIT_TIMEOUT));
    // Initial ownership counts once: one release frees the mutex, and a second release fails.
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_FALSE(ReleaseMutex(first));
    CloseHandle(first);

    // An unnamed mutex is new, so initial ownership applies to it.
    const HANDLE unnamed = CreateMutexA(nullptr, TRUE, nullptr);
    EXPECT_EQ(onOtherThread([unnamed] { return WaitForSingleObject(unnamed, 0); }), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(unnamed));
    CloseHandle(unnamed);
}

TEST_F(MutexTest, HandlesOfOneNameReachOneMutexUntilTheLastIsClosed) {
    const HANDLE first = CreateMutexA(nullptr, FALSE, "shared");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    const HANDLE second = CreateMutexA(nullptr, FALSE, "shared");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Two distinct handles reach one mutex.
    EXPECT_NE(first, second);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(onOtherThread([second] { return WaitForSingleObject(second, 0); }), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(second));  // same mutex, same owner
    const HANDLE other = CreateMutexA(nullptr, FALSE, "Shared");  // names are exact
    // Differing only in case, this name creates a mutex of its own.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(other);
    CloseHandle(first);
    CloseHandle(second);
    // With every handle to "shared" closed, the name is free, and creating it again reports a new
    // mutex.
    const HANDLE again = CreateMutexA(nullptr, FALSE, "shared");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(again);
}

// How a test thread ends while it owns a mutex.
enum class Starter { BeginThreadEx, StdThread };

void runOwnerThatEnds(Starter starter, HANDLE mutex) {
    // Gains the mutex twice and returns without releasing it, so the thread ends as owner with a
    // recursion count of 2.
    auto body = [](void* argument) -> unsigned {
        EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(argument), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(argument), 0), WAIT_OBJECT_0);
        return 0;  // ends owning it, twice over
    };
    if (starter == Starter::StdThread) {
        // join returns after the thread has ended, and the caller expects the mutex to be
        // abandoned by then.
        std::thread(body, mutex).join();
        return;
    }
    const auto thread =
        reinterpret_cast<HANDLE>(crt::_beginthreadex(nullptr, 0, body, mutex, 0, nullptr));
    // ASSERT_NE in a void helper returns from the helper only, not from the calling test.
    ASSERT_NE(thread, nullptr);
    // By the time the thread's handle is signalled, its mutexes are abandoned.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
}

TEST_F(MutexTest, MutexOfAThreadThatEndedIsGainedAbandonedOnce) {
    for (const Starter starter : {Starter::BeginThreadEx, Starter::StdThread}) {
        for (const char* name : {static_cast<const char*>(nullptr), "abandoned"}) {
            SCOPED_TRACE(testing::Message() << (starter == Starter::StdThread ? "std" : "crt")
                                            << " thread, " << (name ? name : "unnamed"));
            const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
            runOwnerThatEnds(starter, mutex);
            // A manual event that stays clear at index 0, so any result names the mutex at index
            // 1.
            const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            std::array<HANDLE, 2> handles = {event, mutex};
            // WAIT_ABANDONED + 1 means index 1 was gained and its last owner ended while holding
            // it.
            EXPECT_EQ(WaitForMultipleObjects(2, handles.data(), FALSE, 0), WAIT_ABANDONED + 1);
            EXPECT_TRUE(ReleaseMutex(mutex));  // the caller owns it, once
            // The count of 2 from the ended thread is not inherited: one release frees the mutex.
            EXPECT_FALSE(ReleaseMutex(mutex));
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // no longer abandoned
            EXPECT_TRUE(ReleaseMutex(mutex));
            CloseHandle(event);
            CloseHandle(mutex);
        }
    }
}

TEST_F(MutexTest, WaitAllTakesMutexAndEventTogether) {
    // Created owned by this thread.
    const HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    // An auto-reset event, created signalled.
    const HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    std::array<HANDLE, 2> handles = {event, mutex};
    // The wait-all cannot gain the mutex this thread owns, so it must take neither object.
    auto other = std::async(std::launch::async, [&handles] {
        const DWORD result = WaitForMultipleObjects(2, handles.data(), TRUE, INFINITE);
        // The thread that gained the mutex releases it before ending, so the mutex is not
        // abandoned.
        ReleaseMutex(handles[1]);
        return result;
    });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // not taken by the waiting thread
    // The check above consumed the auto event, so the event is set again before the mutex is
    // freed; the waiter then gains both at once.
    SetEvent(event);
    ReleaseMutex(mutex);
    EXPECT_EQ(other.get(), WAIT_OBJECT_0);
    // The gain by the waiter cleared the event.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
    CloseHandle(mutex);
}

// ----- child processes ------------------------------------------------------------------------

// A child process that obeys one-letter commands on a pipe and answers each with one line. The
// child runs `body` right after fork with its ends of the pipes, and must not return from it.
class ChildProcess {
public:
    // Both pipes are close-on-exec, so an exec'd child keeps only what it dup2s onto standard
    // input and output.
    explicit ChildProcess(const std::function<void(int commands, int replies)>& body) {
        int commands[2];
        int replies[2];
        EXPECT_EQ(::pipe2(commands, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(replies, O_CLOEXEC), 0);
        pid_ = ::fork();
        // In the child: close the parent's ends, run `body`, and leave through _exit so that no
        // cleanup or test framework code of the parent runs there.
        if (pid_ == 0) {
            ::close(commands[1]);
            ::close(replies[0]);
            body(commands[0], replies[1]);
            ::_exit(127);
        }
        ::close(commands[0]);
        ::close(replies[1]);
        // The parent keeps the write end for commands and the read end for replies; with the
        // child's ends closed here, a dead child shows as end of file on `replies_`.
        commands_ = commands[1];
        replies_ = replies[0];
        EXPECT_GT(pid_, 0);
    }

    // Closing the command pipe gives the child end of file on its input, and kill() then ends and
    // reaps the child in any case.
    ~ChildProcess() {
        ::close(commands_);
        ::close(replies_);
        kill();
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads one byte at a time up to a newline, which is dropped; at end of file or on a read
    // error it returns what it has, which is empty if nothing came.
    std::string readLine() {
        std::string line;
        char c = 0;
        while (::read(replies_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // Sends one command byte and blocks until the child's one-line answer arrives.
    std::string command(char c) {
        EXPECT_EQ(::write(commands_, &c, 1), 1);
        return readLine();
    }

    // Ends the child, as a crash would if it still runs.
    void kill() {
        // A failed fork or an earlier kill leaves pid_ at -1, so a second call does nothing.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int replies_ = -1;
};

// The mutex child: this test program run again, holding the named mutex `name` opened with
// default security. It answers "new", "existed" or "failed <error>" first, then obeys 'a'
// acquire, 'r' release and 'x' exit without releasing. It reads its commands on standard input,
// answers on standard output, and is selected by an environment variable read before main, which
// also names the object root and the mutex.

constexpr const char* kChildEnv = "DKLINK_PLATFORM_TEST_MUTEX_CHILD";

[[noreturn]] void runMutexChild(const std::string& setting) {
    // `setting` holds the object root and the mutex name joined at the first newline, as
    // environmentFor builds it.
    const std::size_t split = setting.find('\n');  // root, then name
    if (split == std::string::npos) ::_exit(2);
    const auto reply = [](const std::string& text) {
        const std::string line = text + "\n";
        // Each answer is written as one line, and a failed write ends the child with status 3.
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) ::_exit(3);
    };
    // The root is set before the mutex is created, so the child works in the same object root as
    // the parent.
    dk::platform::test::setObjectRoot(setting.substr(0, split));
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, setting.substr(split + 1).c_str());
    // The first line gives either the creation error or whether the name was already open
    // elsewhere.
    reply(mutex == nullptr                          ? "failed " + std::to_string(GetLastError())
          : GetLastError() == ERROR_ALREADY_EXISTS ? "existed"
                                                   : "new");
    char command = 0;
    // Runs until standard input reaches end of file, which happens when the parent closes the
    // command pipe.
    while (::read(STDIN_FILENO, &command, 1) == 1) {
        // Bytes other than a, r and x are ignored.
        switch (command) {
            // The numeric wait result, so "0" stands for WAIT_OBJECT_0, and the number of
            // WAIT_ABANDONED means the last owner ended while holding the mutex.
            case 'a': reply(std::to_string(WaitForSingleObject(mutex, INFINITE))); break;
            case 'r': reply(ReleaseMutex(mutex) ? "released" : "refused"); break;
            case 'x': ::_exit(0);  // no clean-up: the process simply ends
        }
    }
    ::_exit(0);
}

// Initialised before main: in the re-executed child the variable is set and runMutexChild never
// returns, so no test runs there.
const bool kIsMutexChild = [] {
    if (const char* setting = std::getenv(kChildEnv)) runMutexChild(setting);
    return false;
}();

struct MutexChild : ChildProcess {
    MutexChild(const std::string& objectRoot, const std::string& name)
        : MutexChild(environmentFor(objectRoot, name)) {}

private:
    // Everything the child needs is prepared before fork: after it, only exec-safe calls.
    static std::vector<std::string> environmentFor(const std::string& objectRoot,
                                                   const std::string& name) {
        std::vector<std::string> environment;
        // Copies the parent's environment and adds the child selector, with the root and the name
        // joined by a newline.
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        environment.push_back(std::string(kChildEnv) + "=" + objectRoot + "\n" + name);
        return environment;
    }

    // `environment` lives until this constructor ends, so the pointers in `envp` stay valid
    // through the fork inside the ChildProcess constructor and in the child's copy of memory.
    explicit MutexChild(std::vector<std::string> environment)
        : ChildProcess([envp = pointersTo(environment)](int commands, int replies) {
              ::dup2(commands, STDIN_FILENO);
              ::dup2(replies, STDOUT_FILENO);
              // execve takes non-const strings, hence a char array for argv[0].
              char program[] = "platform_tests";
              // /proc/self/exe runs this same test binary again; if execve fails, the lambda
              // returns and ChildProcess ends the child with status 127.
              char* argv[] = {program, nullptr};
              ::execve("/proc/self/exe", argv, envp.data());
          }) {}

    // A null-terminated array of pointers into `strings`, valid only while those strings live
    // unchanged.
    static std::vector<char*> pointersTo(std::vector<std::string>& strings) {
        std::vector<char*> pointers;
        for (auto& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
        return pointers;
    }
};

// A process of the unprivileged user nobody, forked without exec. It must be started before the
// test opens any named object, so that it inherits none (forked later, it would share the test's
// handles and lock files). On the command 'g' it runs `work` once, as nobody, and answers with
// what `work` returned.
constexpr uid_t kNobody = 65534;

struct NobodyProcess : ChildProcess {
    // `work` is taken by reference: the child runs it inside this constructor, in its forked copy
    // of memory, while the reference is still valid.
    explicit NobodyProcess(const std::function<std::string()>& work)
        : ChildProcess([&work](int commands, int replies) {
              // The supplementary groups and the group are dropped first, while still root,
              // because after setuid the process could no longer change them.
              const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                                   ::setuid(kNobody) == 0;
              char c = 0;
              // Waits for the command, so the test can create its named object after the fork and
              // before `work` looks for it.
              if (::read(commands, &c, 1) != 1) ::_exit(1);
              const std::string line = (dropped ? work() : "could not become nobody") + "\n";
              ::_exit(::write(replies, line.data(), line.size()) < 0 ? 1 : 0);
          }) {}
};

// ----- one namespace; security decides who may open a name ------------------------------------

mode_t modeOf(const fs::path& path) {
    // lstat reports the mode of a symbolic link itself rather than that of its target.
    struct stat info = {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // Keeps the permission bits together with the set-id and sticky bits.
    return info.st_mode & 07777;
}

// Restores the process's umask when it goes.
class ScopedUmask {
public:
    // umask returns the previous mask, which the destructor puts back.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

TEST_F(MutexTest, OneNameIsOneMutexWhateverSecurityItsHandlesAskedFor) {
    dk::test::AttributeBuilder everyone;
    ASSERT_TRUE(everyone.build());
    struct Case {
        const char* what;
        const SECURITY_ATTRIBUTES* first;
        const SECURITY_ATTRIBUTES* second;
        mode_t mode;  // the first creator's security decides who may open the lock file
    };
    // The first case leaves a 0666 file that the second case expects as 0600, so the mode of the
    // creator is applied even to an existing lock file.
    const Case cases[] = {
        {"everyone, then default security", &everyone.attributes, nullptr, 0666},
        {"default security, then everyone", nullptr, &everyone.attributes, 0600},
        {"everyone again", &everyone.attributes, &everyone.attributes, 0666},
    };
    // The path the test expects for the lock file of "Device\1".
    const fs::path file = fs::path(objectRoot()) / dk::platform::objectFileName("Device\\1");
    // The expected mode is the same under a permissive umask and under one that clears the group
    // and other bits, so the umask must not decide it.
    for (const mode_t mask : {0000, 0077}) {
        // Each case reuses the lock file the case before left behind.
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", umask " << std::oct << mask);
            HANDLE first = nullptr;
            HANDLE second = nullptr;
            {
                const ScopedUmask umask(mask);
                first = CreateMutexA(c.first, FALSE, "Device\\1");
                EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
                second = CreateMutexA(c.second, FALSE, "Device\\1");
                EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
            }
            ASSERT_NE(first, nullptr);
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(modeOf(file), c.mode);
            EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
            EXPECT_EQ(onOtherThread([second] { return WaitForSingleObject(second, 0); }),
                      WAIT_TIMEOUT);
            EXPECT_TRUE(ReleaseMutex(second));  // the same mutex, the same owner
            CloseHandle(first);
            CloseHandle(second);
        }
    }
}

// What another process makes of a name: whether it could open it, and whether it could gain the
// mutex at once.
std::string openAndTryToGain(const char* name) {
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return "failed " + std::to_string(GetLastError());
    const std::string opened = GetLastError() == ERROR_ALREADY_EXISTS ? "existed" : "new";
    const DWORD wait = WaitForSingleObject(mutex, 0);
    if (wait == WAIT_OBJECT_0) ReleaseMutex(mutex);
    CloseHandle(mutex);
    return opened + ", wait " + std::to_string(wait);
}

TEST_F(MutexTest, AnotherUserOpensANameOnlyWhenItsSecurityGrantsEveryone) {
    // Switching to nobody in NobodyProcess needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    // The shape of /dev/shm: owned by root, sticky, writable by everyone.
    fs::permissions(objectRoot(), fs::perms::all | fs::perms::sticky_bit);
    dk::test::AttributeBuilder everyone;
    ASSERT_TRUE(everyone.build());
    struct Case {
        const char* what;
        const SECURITY_ATTRIBUTES* attributes;
        std::string answer;
    };
    const Case cases[] = {
        // Shared: nobody reaches this process's mutex, which this process owns.
        {"everyone", &everyone.attributes, "existed, wait " + std::to_string(WAIT_TIMEOUT)},
        {"default security", nullptr, "failed " + std::to_string(ERROR_ACCESS_DENIED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Started anew for each case; the 'g' command below makes it try the name only after this
        // process owns the mutex.
        NobodyProcess nobody([] { return openAndTryToGain("Device\\2"); });
        const HANDLE mutex = CreateMutexA(c.attributes, FALSE, "Device\\2");
        ASSERT_NE(mutex, nullptr);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        // Nobody opens and tries the name while this process still owns the mutex.
        EXPECT_EQ(nobody.command('g'), c.answer);
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
}

TEST_F(MutexTest, UnsafeObjectRootsAndLockFilesAreRefused) {
    const fs::path root = objectRoot();
    const fs::path file = root / dk::platform::objectFileName("victim");
    // A sibling of the object root, outside it: the place the root is moved to, and the target of
    // the symbolic and hard links.
    const fs::path elsewhere = root.string() + "-elsewhere";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        DWORD error;
        // Cases that chown the root to another user need root.
        bool asRootOnly = false;
    };
    const Case cases[] = {
        {"object root writable by everyone but not sticky",
         [&] { fs::permissions(root, fs::perms::all); }, ERROR_ACCESS_DENIED},
        {"object root writable by its group but not sticky",
         [&] { fs::permissions(root, fs::perms::owner_all | fs::perms::group_all); },
         ERROR_ACCESS_DENIED},
        {"object root owned by another user",
         [&] {
             fs::permissions(root, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
             EXPECT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
         },
         ERROR_ACCESS_DENIED, true},
        {"object root missing", [&] { fs::rename(root, elsewhere); }, ERROR_PATH_NOT_FOUND},
        {"lock file is a symbolic link",
         [&] {
             std::ofstream(elsewhere) << "x";
             fs::create_symlink(elsewhere, file);
         },
         ERROR_ACCESS_DENIED},
        {"lock file is a hard link",
         [&] {
             std::ofstream(elsewhere) << "x";
             fs::create_hard_link(elsewhere, file);
         },
         ERROR_ACCESS_DENIED},
        {"lock file is a directory", [&] { fs::create_directory(file); }, ERROR_ACCESS_DENIED},
        {"lock file is a FIFO", [&] { EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        // Without root, the chown case is skipped.
        if (c.asRootOnly && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.what);
        c.prepare();
        // Cleared so that the error checked comes from this CreateMutexA.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, "victim"), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        // Puts everything back for the next case: the root first, since chown and permissions need
        // it to exist, then this user as owner, mode 0700, and no lock file or sibling.
        if (!fs::exists(root)) fs::rename(elsewhere, root);
        EXPECT_EQ(::chown(root.c_str(), ::geteuid(), ::getegid()), 0);
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        // remove_all also clears the directory case.
        fs::remove_all(file);
        fs::remove_all(elsewhere);
    }
}

TEST_F(MutexTest, DefaultObjectRootIsTheMachinesSharedMemoryFolder) {
    // An empty root selects the default one.
    dk::platform::test::setObjectRoot("");
    // The process id keeps this name from clashing with other test runs that share /dev/shm.
    const std::string name = "dklink-test-" + std::to_string(::getpid());
    const fs::path file = fs::path("/dev/shm") / dk::platform::objectFileName(name);
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr) << GetLastError();
    // Default security yields a lock file that only its owner may open.
    EXPECT_EQ(modeOf(file), 0600u);
    CloseHandle(mutex);
    // Closing the handle leaves the lock file behind, so the test removes it itself.
    fs::remove(file);
}

TEST_F(MutexTest, OpenWaitsForAnotherProcessesCreationLockAndGivesUpInTime) {
    CloseHandle(CreateMutexA(nullptr, FALSE, "creating"));  // leaves the lock file behind
    const fs::path file = fs::path(objectRoot()) / dk::platform::objectFileName("creating");
    // Another open file description stands for another process in the middle of an open.
    const int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // Takes or drops a one-byte lock at offset 2; an OFD lock belongs to its open file
    // description, so it conflicts with locks taken through any other descriptor of the file, even
    // within this process.
    const auto creationLock = [other](short type) {
        struct flock lock = {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = 2;
        lock.l_len = 1;
        // F_OFD_SETLK does not wait; false means the lock could not be set or dropped.
        return ::fcntl(other, F_OFD_SETLK, &lock) == 0;
    };
    const auto openOnOtherThread = [] {
        return std::async(std::launch::async, [] {
            const HANDLE mutex = CreateMutexA(nullptr, FALSE, "creating");
            const DWORD error = GetLastError();
            CloseHandle(mutex);
            return std::pair(mutex != nullptr, error);
        });
    };
    dk::clock::setSpeed(0);  // time passes only when the test says so

    // While the lock is held, the open on the other thread waits, and with the clock frozen it
    // cannot give up.
    ASSERT_TRUE(creationLock(F_WRLCK));
    auto released = openOnOtherThread();
    EXPECT_EQ(released.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    ASSERT_TRUE(creationLock(F_UNLCK));
    // Once the lock is dropped, the open completes, and since no handle to the name is open, it
    // reports a new mutex.
    EXPECT_EQ(released.get(), std::pair(true, ERROR_SUCCESS));

    ASSERT_TRUE(creationLock(F_WRLCK));
    const std::uint64_t start = dk::clock::now();
    auto heldOn = openOnOtherThread();
    // Advances 100 virtual milliseconds for each real millisecond without a result, until the open
    // gives up.
    while (heldOn.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
        dk::clock::advance(100);
    }
    EXPECT_EQ(heldOn.get(), std::pair(false, ERROR_TIMEOUT));
    // The open gave up no earlier than kCreationLockWait of virtual time after it began.
    EXPECT_GE(dk::clock::now() - start, dk::platform::kCreationLockWait);
    ::close(other);
}

// ----- name mapping -----------------------------------------------------------------------------

TEST(ObjectFileName, EscapesEverythingOutsideASafeSet) {
    using dk::platform::objectFileName;
    // Letters, digits, '_' and '-' are kept; every other byte, including '.', '%' and space,
    // becomes '%' and two upper-case hex digits, so "a%2Fb" becomes "a%252Fb" and cannot meet the
    // escaped form of "a/b".
    const std::pair<std::string, std::string> cases[] = {
        {"DKCLLUSB_BLOCK_MUTEXsim-cam0", "DKCLLUSB_BLOCK_MUTEXsim-cam0"},
        {"NotificationAccessObjectName", "NotificationAccessObjectName"},
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {".hidden", "%2Ehidden"},
        {"a%2Fb", "a%252Fb"},
        {"DKCLLUSB_BLOCK_MUTEX  . x", "DKCLLUSB_BLOCK_MUTEX%20%20%2E%20x"},
        {std::string("nl\n\x7F\xFF", 5), "nl%0A%7F%FF"},
    };
    for (const auto& [name, escaped] : cases) {
        // Every name also gets the prefix "dklink-mutex-".
        EXPECT_EQ(objectFileName(name), "dklink-mutex-" + escaped) << name;
    }
}

TEST(ObjectFileName, IsInjectiveAndSafeAlsoForLongNames) {
    using dk::platform::objectFileName;
    // 300 plain characters, too long to be kept whole.
    const std::string longName(300, 'x');
    // 150 slashes escape to 450 characters, which is again too long.
    const std::string longEscaped(150, '/');
    // Names that could collide: a name and its escaped form, the empty name, dot names, long names
    // that differ only in their last character, and names on either side of kMaxPlainFileName.
    const std::vector<std::string> names = {
        "a/b",         "a%2Fb",        "a_b",        "a.b",           "a%2Eb",       "",
        ".",           "..",           "%",          longName,        longName + "y",
        longEscaped,   longEscaped + "/",
        std::string(dk::platform::kMaxPlainFileName, 'z'),
        std::string(dk::platform::kMaxPlainFileName + 1, 'z'),
    };
    std::set<std::string> files;
    for (const std::string& name : names) {
        const std::string file = objectFileName(name);
        SCOPED_TRACE(name.substr(0, 40));
        EXPECT_TRUE(files.insert(file).second) << "collision: " << file;
        // 255 bytes is the usual file name limit on Linux file systems.
        EXPECT_LE(file.size(), 255u);
        EXPECT_TRUE(file.starts_with(dk::platform::kLockFilePrefix));
        EXPECT_EQ(file.find('/'), std::string::npos);
        // No control character or space survives.
        for (const char c : file) EXPECT_GT(static_cast<unsigned char>(c), 0x20);
    }
    const std::string prefix(dk::platform::kLockFilePrefix);
    // A long name keeps its first 100 characters, then one separator and 64 characters, the length
    // of a hex SHA-256 digest.
    EXPECT_EQ(objectFileName(longName).size(), prefix.size() + 100 + 1 + 64);
    EXPECT_EQ(objectFileName(longName).substr(0, prefix.size() + 100),
              prefix + std::string(100, 'x'));
}

// Checks sha256Hex over raw bytes against fixed digests, including the empty input and inputs
// longer than one block.
TEST(Sha256, MatchesKnownDigests) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // two padding blocks
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'),
         "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(dk::platform::sha256Hex(std::span(
                      reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
                  digest);
    }
}

// ----- across processes ---------------------------------------------------------------------

// Real time: the other process runs on its own clock.
constexpr DWORD kCrossProcessWait = 20000;

TEST_F(MutexTest, NamedMutexExcludesAnotherProcessAndCountsItsRecursion) {
    // The child opens the name with default security: one namespace, one mutex all the same.
    dk::test::AttributeBuilder everyone;
    ASSERT_TRUE(everyone.build());
    // Created here first, so the child finds the name already existing.
    const HANDLE mutex = CreateMutexA(&everyone.attributes, FALSE, "across");
    MutexChild child(objectRoot(), "across");
    ASSERT_EQ(child.readLine(), "existed");
    ASSERT_EQ(child.command('a'), "0");
    // A second acquire by the child raises its recursion count to 2.
    ASSERT_EQ(child.command('a'), "0");
    EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);
    // This process is not the owner, so it cannot release.
    EXPECT_FALSE(ReleaseMutex(mutex));
    ASSERT_EQ(child.command('r'), "released");
    EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);  // still owned once
    // Waits on another thread so this one can go on commanding the child, and releases the mutex
    // after gaining it.
    auto waiter = std::async(std::launch::async, [mutex] {
        const DWORD result = WaitForSingleObject(mutex, kCrossProcessWait);
        ReleaseMutex(mutex);
        return result;
    });
    // The second release by the child frees the mutex and wakes the waiter.
    ASSERT_EQ(child.command('r'), "released");
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);

    // And the other way round: the child waits while this process owns it.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    // The child does not own the mutex, so its release is refused.
    EXPECT_EQ(child.command('r'), "refused");
    std::promise<std::string> childGot;
    // child.command blocks until the child's acquire returns, so it runs on a thread of its own,
    // and the promise carries the answer back.
    std::thread commander([&] { childGot.set_value(child.command('a')); });
    auto answer = childGot.get_future();
    // 100 ms without an answer shows the child is blocked on the mutex this process owns.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(answer.get(), "0");
    commander.join();
    // The child releases what it gained, so nothing is abandoned when its destructor kills it.
    EXPECT_EQ(child.command('r'), "released");
    CloseHandle(mutex);
}

TEST_F(MutexTest, NamedMutexOfAProcessThatDiedIsGainedAbandoned) {
    struct Case {
        const char* how;
        std::function<void(MutexChild&)> end;
    };
    const Case cases[] = {
        {"killed", [](MutexChild& child) { child.kill(); }},
        {"exited", [](MutexChild& child) { child.command('x'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const HANDLE mutex = CreateMutexA(nullptr, FALSE, "dies");
        {
            // Scoped so that the destructor reaps the child before the wait below.
            MutexChild child(objectRoot(), "dies");
            ASSERT_EQ(child.readLine(), "existed");
            ASSERT_EQ(child.command('a'), "0");
            // The child is either killed outright or ended with 'x', which exits without
            // releasing.
            c.end(child);
        }
        // The result reports that the owner died while holding the mutex, and this thread now owns
        // it once.
        EXPECT_EQ(WaitForSingleObject(mutex, kCrossProcessWait), WAIT_ABANDONED);
        EXPECT_TRUE(ReleaseMutex(mutex));
        // Released cleanly: the next owner gains it normally.
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
}

TEST_F(MutexTest, ThreadEndingWithANamedMutexAbandonsItForOtherProcesses) {
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, "thread-ends");
    MutexChild child(objectRoot(), "thread-ends");
    ASSERT_EQ(child.readLine(), "existed");
    // A thread of this process ends while holding the mutex twice.
    runOwnerThatEnds(Starter::StdThread, mutex);
    // The child gains the mutex as abandoned, across the process boundary.
    EXPECT_EQ(child.command('a'), std::to_string(WAIT_ABANDONED));
    EXPECT_EQ(child.command('r'), "released");
    CloseHandle(mutex);
}

TEST_F(MutexTest, NameNobodyHasOpenIsANewMutex) {
    {
        MutexChild child(objectRoot(), "fresh");
        ASSERT_EQ(child.readLine(), "new");
        ASSERT_EQ(child.command('a'), "0");
        child.kill();  // leaves the held mark behind in the lock file
    }
    // No handle to "fresh" is open anywhere, so this is a new mutex even though the dead child's
    // mark is still in the lock file.
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, "fresh");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // a new object, not abandoned
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

}  // namespace
