// Mutexes: ownership, recursion and abandonment across threads and processes; named mutexes,
// their namespaces and the mapping of names to lock files.
#include <fcntl.h>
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

#include "platform/named_objects.h"
#include "platform/sha256.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "support/platform_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class MutexTest : public dk::test::PlatformTest {};

// Runs `work` on a thread of its own and waits for it.
template <typename Work>
auto onOtherThread(Work work) {
    return std::async(std::launch::async, std::move(work)).get();
}

// ----- threads ------------------------------------------------------------------------------

TEST_F(MutexTest, OwnerExcludesOthersAndReentersRecursively) {
    for (const char* name : {static_cast<const char*>(nullptr), "recursive"}) {
        SCOPED_TRACE(name ? name : "unnamed");
        const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
        ASSERT_NE(mutex, nullptr);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_EQ(onOtherThread([mutex] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT);
        // A thread that does not own it cannot release it, and changes nothing by trying.
        EXPECT_EQ(onOtherThread([mutex] { return ReleaseMutex(mutex); }), FALSE);
        EXPECT_EQ(onOtherThread([mutex] {
                      ReleaseMutex(mutex);
                      return GetLastError();
                  }),
                  ERROR_NOT_OWNER);
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_EQ(onOtherThread([mutex] { return WaitForSingleObject(mutex, 0); }), WAIT_TIMEOUT);
        EXPECT_TRUE(ReleaseMutex(mutex));  // each successful wait needs one release
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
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
    const HANDLE first = CreateMutexA(nullptr, TRUE, "initial");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(onOtherThread([] {
                  // The name exists: the handle is to the same mutex, and not owned by this thread.
                  const HANDLE second = CreateMutexA(nullptr, TRUE, "initial");
                  const DWORD created = GetLastError();
                  const DWORD wait = WaitForSingleObject(second, 0);
                  CloseHandle(second);
                  return std::pair(created, wait);
              }),
              std::pair(ERROR_ALREADY_EXISTS, WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_FALSE(ReleaseMutex(first));
    CloseHandle(first);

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
    EXPECT_NE(first, second);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(onOtherThread([second] { return WaitForSingleObject(second, 0); }), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(second));  // same mutex, same owner
    const HANDLE other = CreateMutexA(nullptr, FALSE, "Shared");  // names are exact
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(other);
    CloseHandle(first);
    CloseHandle(second);
    const HANDLE again = CreateMutexA(nullptr, FALSE, "shared");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(again);
}

// How a test thread ends while it owns a mutex.
enum class Starter { BeginThreadEx, StdThread };

void runOwnerThatEnds(Starter starter, HANDLE mutex) {
    auto body = [](void* argument) -> unsigned {
        EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(argument), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(argument), 0), WAIT_OBJECT_0);
        return 0;  // ends owning it, twice over
    };
    if (starter == Starter::StdThread) {
        std::thread(body, mutex).join();
        return;
    }
    const auto thread =
        reinterpret_cast<HANDLE>(crt::_beginthreadex(nullptr, 0, body, mutex, 0, nullptr));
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
            const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            std::array<HANDLE, 2> handles = {event, mutex};
            EXPECT_EQ(WaitForMultipleObjects(2, handles.data(), FALSE, 0), WAIT_ABANDONED + 1);
            EXPECT_TRUE(ReleaseMutex(mutex));  // the caller owns it, once
            EXPECT_FALSE(ReleaseMutex(mutex));
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // no longer abandoned
            EXPECT_TRUE(ReleaseMutex(mutex));
            CloseHandle(event);
            CloseHandle(mutex);
        }
    }
}

TEST_F(MutexTest, WaitAllTakesMutexAndEventTogether) {
    const HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    const HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    std::array<HANDLE, 2> handles = {event, mutex};
    auto other = std::async(std::launch::async, [&handles] {
        const DWORD result = WaitForMultipleObjects(2, handles.data(), TRUE, INFINITE);
        ReleaseMutex(handles[1]);
        return result;
    });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // not taken by the waiting thread
    SetEvent(event);
    ReleaseMutex(mutex);
    EXPECT_EQ(other.get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
    CloseHandle(mutex);
}

// ----- namespaces -----------------------------------------------------------------------------

// The security attributes the access mutex is created with: a DACL granting everyone and the
// administrators full access.
class EveryoneAttributes {
public:
    EveryoneAttributes() {
        constexpr SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        EXPECT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                             &everyone_));
        EXPLICIT_ACCESS_A entry = {};
        entry.grfAccessPermissions = 0x1FFFFF;
        entry.grfAccessMode = SET_ACCESS;
        entry.grfInheritance = NO_INHERITANCE;
        entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        entry.Trustee.ptstrName = static_cast<char*>(everyone_);
        const HMODULE module = LoadLibraryA("AdvAPI32.dll");
        const auto setEntries =
            reinterpret_cast<SetEntriesInAclA_t>(GetProcAddress(module, "SetEntriesInAclA"));
        EXPECT_NE(setEntries, nullptr);
        if (setEntries) {
            EXPECT_EQ(setEntries(1, &entry, nullptr, &acl_), ERROR_SUCCESS);
        }
        FreeLibrary(module);
        descriptor_ = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
        EXPECT_TRUE(InitializeSecurityDescriptor(descriptor_, SECURITY_DESCRIPTOR_REVISION));
        EXPECT_TRUE(SetSecurityDescriptorDacl(descriptor_, TRUE, acl_, FALSE));
        attributes_ = {12, descriptor_, FALSE};
    }
    ~EveryoneAttributes() {
        FreeSid(everyone_);
        LocalFree(acl_);
        LocalFree(descriptor_);
    }
    const SECURITY_ATTRIBUTES* get() const { return &attributes_; }

private:
    PSID everyone_ = nullptr;
    PACL acl_ = nullptr;
    void* descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_ = {};
};

mode_t modeOf(const fs::path& path) {
    struct stat info = {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(MutexTest, DaclGrantingEveryonePutsTheNameInTheMachineWideNamespace) {
    const EveryoneAttributes everyone;
    const HANDLE global = CreateMutexA(everyone.get(), FALSE, "Device\\1");
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    const HANDLE user = CreateMutexA(nullptr, FALSE, "Device\\1");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // another namespace: another mutex

    using dk::platform::Namespace;
    const fs::path globalDir = dk::platform::namespaceDirectory(objectRoot(), Namespace::Global);
    const fs::path userDir = dk::platform::namespaceDirectory(objectRoot(), Namespace::User);
    const std::string file = dk::platform::objectFileName("Device\\1");
    EXPECT_EQ(modeOf(globalDir), 01777u);
    EXPECT_EQ(modeOf(globalDir / file), 0666u);  // every local user may open it
    EXPECT_EQ(modeOf(userDir), 0700u);
    EXPECT_EQ(modeOf(userDir / file), 0600u);

    EXPECT_EQ(WaitForSingleObject(global, 0), WAIT_OBJECT_0);
    EXPECT_EQ(onOtherThread([user] {
                  const DWORD result = WaitForSingleObject(user, 0);
                  ReleaseMutex(user);
                  return result;
              }),
              WAIT_OBJECT_0);
    ReleaseMutex(global);
    CloseHandle(global);
    CloseHandle(user);
}

TEST_F(MutexTest, UnsafeNamespaceDirectoriesAndLockFilesAreRefused) {
    const fs::path userDir =
        dk::platform::namespaceDirectory(objectRoot(), dk::platform::Namespace::User);
    const std::string file = dk::platform::objectFileName("victim");
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const fs::path elsewhere = fs::path(objectRoot()) / "elsewhere";
    const Case cases[] = {
        {"user directory is a symbolic link",
         [&] {
             fs::create_directory(elsewhere);
             fs::permissions(elsewhere, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, userDir);
         }},
        {"user directory open to the group",
         [&] {
             fs::create_directory(userDir);
             fs::permissions(userDir, fs::perms::owner_all | fs::perms::group_all);
         }},
        {"object root writable by everyone but not sticky",
         [&] { fs::permissions(objectRoot(), fs::perms::all, fs::perm_options::replace); }},
        {"lock file is a symbolic link",
         [&] {
             fs::create_directory(userDir);
             fs::permissions(userDir, fs::perms::owner_all, fs::perm_options::replace);
             std::ofstream(elsewhere.string() + "-target") << "x";
             fs::create_symlink(elsewhere.string() + "-target", userDir / file);
         }},
        {"lock file is a hard link",
         [&] {
             fs::create_directory(userDir);
             fs::permissions(userDir, fs::perms::owner_all, fs::perm_options::replace);
             std::ofstream(elsewhere.string() + "-target") << "x";
             fs::create_hard_link(elsewhere.string() + "-target", userDir / file);
         }},
        {"lock file is a directory",
         [&] {
             fs::create_directory(userDir);
             fs::permissions(userDir, fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory(userDir / file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, "victim"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        fs::permissions(objectRoot(), fs::perms::owner_all, fs::perm_options::replace);
        fs::remove_all(userDir);
        fs::remove_all(elsewhere);
        fs::remove(elsewhere.string() + "-target");
    }
}

// ----- name mapping -----------------------------------------------------------------------------

TEST(ObjectFileName, EscapesEverythingOutsideASafeSet) {
    using dk::platform::objectFileName;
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
    for (const auto& [name, file] : cases) EXPECT_EQ(objectFileName(name), file) << name;
}

TEST(ObjectFileName, IsInjectiveAndSafeAlsoForLongNames) {
    using dk::platform::objectFileName;
    const std::string longName(300, 'x');
    const std::string longEscaped(150, '/');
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
        EXPECT_LE(file.size(), 255u);
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_NE(file, "..");
        if (!file.empty()) {
            EXPECT_NE(file.front(), '.');
        }
        for (const char c : file) EXPECT_GT(static_cast<unsigned char>(c), 0x20);
    }
    EXPECT_EQ(objectFileName(longName).size(), 100u + 1 + 64);
    EXPECT_EQ(objectFileName(longName).substr(0, 100), std::string(100, 'x'));
}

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
//
// The test program runs itself again as a child that holds a named mutex and obeys one-letter
// commands on a pipe: 'a' acquire, 'r' release, 'x' exit without releasing. It answers each with
// one line. The child is selected by an environment variable read before main, which also names
// the object root, the mutex and the two pipe descriptors.

constexpr const char* kChildEnv = "DKLINK_PLATFORM_TEST_MUTEX_CHILD";

[[noreturn]] void runMutexChild(const std::string& setting) {
    std::vector<std::string> fields;  // root, name, command fd, reply fd
    std::size_t start = 0;
    for (std::size_t end; (end = setting.find('\n', start)) != std::string::npos; start = end + 1) {
        fields.push_back(setting.substr(start, end - start));
    }
    fields.push_back(setting.substr(start));
    if (fields.size() != 4) ::_exit(2);
    const int commands = std::stoi(fields[2]);
    const int replies = std::stoi(fields[3]);
    const auto reply = [replies](const std::string& text) {
        const std::string line = text + "\n";
        if (::write(replies, line.data(), line.size()) < 0) ::_exit(3);
    };
    dk::platform::test::setObjectRoot(fields[0]);
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, fields[1].c_str());
    reply(mutex == nullptr ? "failed" : GetLastError() == ERROR_ALREADY_EXISTS ? "existed" : "new");
    char command = 0;
    while (::read(commands, &command, 1) == 1) {
        switch (command) {
            case 'a': reply(std::to_string(WaitForSingleObject(mutex, INFINITE))); break;
            case 'r': reply(ReleaseMutex(mutex) ? "released" : "refused"); break;
            case 'x': ::_exit(0);  // no clean-up: the process simply ends
        }
    }
    ::_exit(0);
}

const bool kIsMutexChild = [] {
    if (const char* setting = std::getenv(kChildEnv)) runMutexChild(setting);
    return false;
}();

class MutexChild {
public:
    MutexChild(const std::string& objectRoot, const std::string& name) {
        int commands[2];
        int replies[2];
        EXPECT_EQ(::pipe2(commands, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(replies, O_CLOEXEC), 0);
        // Everything the child needs is prepared before fork: after it, only exec-safe calls.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        environment.push_back(std::string(kChildEnv) + "=" + objectRoot + "\n" + name + "\n" +
                              std::to_string(commands[0]) + "\n" + std::to_string(replies[1]));
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char program[] = "platform_tests";
        char* argv[] = {program, nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child's ends of the pipes stay open across exec; the parent's ends do not.
            ::fcntl(commands[0], F_SETFD, 0);
            ::fcntl(replies[1], F_SETFD, 0);
            ::execve("/proc/self/exe", argv, envp.data());
            ::_exit(127);
        }
        ::close(commands[0]);
        ::close(replies[1]);
        commands_ = commands[1];
        replies_ = replies[0];
        EXPECT_GT(pid_, 0);
    }

    ~MutexChild() {
        ::close(commands_);
        ::close(replies_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string readLine() {
        std::string line;
        char c = 0;
        while (::read(replies_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    std::string command(char c) {
        EXPECT_EQ(::write(commands_, &c, 1), 1);
        return readLine();
    }

    // Ends the child while it may own the mutex, as a crash would.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int replies_ = -1;
};

// Real time: the other process runs on its own clock.
constexpr DWORD kCrossProcessWait = 20000;

TEST_F(MutexTest, NamedMutexExcludesAnotherProcessAndCountsItsRecursion) {
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, "across");
    MutexChild child(objectRoot(), "across");
    ASSERT_EQ(child.readLine(), "existed");
    ASSERT_EQ(child.command('a'), "0");
    ASSERT_EQ(child.command('a'), "0");
    EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(mutex));
    ASSERT_EQ(child.command('r'), "released");
    EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);  // still owned once
    auto waiter = std::async(std::launch::async, [mutex] {
        const DWORD result = WaitForSingleObject(mutex, kCrossProcessWait);
        ReleaseMutex(mutex);
        return result;
    });
    ASSERT_EQ(child.command('r'), "released");
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);

    // And the other way round: the child waits while this process owns it.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(child.command('r'), "refused");
    std::promise<std::string> childGot;
    std::thread commander([&] { childGot.set_value(child.command('a')); });
    auto answer = childGot.get_future();
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(answer.get(), "0");
    commander.join();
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
            MutexChild child(objectRoot(), "dies");
            ASSERT_EQ(child.readLine(), "existed");
            ASSERT_EQ(child.command('a'), "0");
            c.end(child);
        }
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
    runOwnerThatEnds(Starter::StdThread, mutex);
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
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, "fresh");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // a new object, not abandoned
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

}  // namespace
