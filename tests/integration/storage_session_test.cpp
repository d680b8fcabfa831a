// A host's storage session with the simulated camera, through the public header: drives and
// listings, a file of several megabytes written and read back in pieces, data phases aborted or
// failing in the middle, and the access mutex a read phase keeps against other objects, in this
// process and in another one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "sim/storage.h"
#include "support/sim_session.h"

extern char** environ;

namespace {

namespace hooks = dk::platform::test;
using Bytes = std::vector<std::uint8_t>;

constexpr char kSmallPicture[] = "A:\\DCIM\\100TOVIK\\IMG_0001.JPG";
constexpr char kMiddlePicture[] = "A:\\DCIM\\100TOVIK\\IMG_0002.JPG";
constexpr char kLargePicture[] = "A:\\DCIM\\100TOVIK\\IMG_0003.JPG";

using dk::test::wire::get32;

// ----- the other process ------------------------------------------------------------------------

// The second host runs this test program again, selected by a filter, as the disabled test
// below: it connects its own object (its own simulated camera, and by name the same access
// mutex as the first process), calls waitForIdle and writes "<result> <virtual ms it took>" to
// the result file. The environment names the object root, the device and the result file.
constexpr const char* kIdleChildEnv = "DKLINK_STORAGE_TEST_IDLE_CHILD";
constexpr const char* kIdleChildTest = "StorageSessionChild.DISABLED_WaitsForIdle";

TEST(StorageSessionChild, DISABLED_WaitsForIdle) {
    const char* setting = std::getenv(kIdleChildEnv);
    ASSERT_NE(setting, nullptr);
    std::vector<std::string> parts;  // root, device path, result file
    for (std::string rest = setting;;) {
        const std::size_t split = rest.find('\n');
        parts.push_back(rest.substr(0, split));
        if (split == std::string::npos) break;
        rest = rest.substr(split + 1);
    }
    ASSERT_EQ(parts.size(), 3u);
    hooks::setObjectRoot(parts[0]);
    dk::clock::setSpeed(dk::test::kSimSessionClockSpeed);
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(parts[1].c_str()), dkOK);
    ASSERT_EQ(object->connect(0, nullptr, 0), dkOK);
    const std::uint64_t start = dk::clock::now();
    const std::uint32_t result = object->waitForIdle(0, 0, 0);
    const std::string line =
        std::to_string(result) + " " + std::to_string(dk::clock::now() - start) + "\n";
    const int file = ::open(parts[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    EXPECT_EQ(::write(file, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(file);
    // The camera is this process's own: it ends with it, connected or not.
    DKLL_DeleteObject(object);
}

// Runs the idle child for `devicePath` and returns the line it wrote.
std::string runIdleChildProcess(const std::string& objectRoot, const std::string& devicePath) {
    const std::string resultFile = objectRoot + "/idle-child-result";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kIdleChildEnv) + "=" + objectRoot + "\n" + devicePath +
                          "\n" + resultFile);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=") + kIdleChildTest;
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    char program[] = "integration_tests";
    char* argv[] = {program, filter.data(), alsoDisabled.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed: " + std::to_string(spawned) + " " + std::to_string(status);
    }
    std::string line;
    const int file = ::open(resultFile.c_str(), O_RDONLY | O_CLOEXEC);
    char c = 0;
    while (file >= 0 && ::read(file, &c, 1) == 1 && c != '\n') line += c;
    if (file >= 0) ::close(file);
    return line;
}

using StorageSession = dk::test::SimSession;

TEST_F(StorageSession, DrivesAndListings) {
    Bytes record(4 + 13 * 2);
    std::uint16_t count = 2;
    ASSERT_EQ(object->getDriveList(reinterpret_cast<DriveList*>(record.data()), &count), dkOK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(get32(record, 0), 1u);
    EXPECT_EQ(record[4 + 12], 'A');
    EXPECT_EQ(get32(record, 4 + 4), 256u * 1024) << "the card's capacity in KiB";
    EXPECT_LT(get32(record, 4 + 8), 256u * 1024) << "its free room, pictures taken off";

    // One listing entry, the picture folder, and the list's end.
    const char subtrees[] = "\x00" "A:\\DCIM\\100TOVIK\0" "\x00";
    std::uint32_t length = 0;
    ASSERT_EQ(object->getDir(subtrees, &length), dkOK);
    const auto listed = dk::test::parseListing(readPhase(length, {100, 7, 4096}));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "IMG_0001.JPG");
    EXPECT_EQ(listed[2].name, "IMG_0003.JPG");
    EXPECT_GT(listed[2].size, 2'000'000u);
    EXPECT_EQ(readFile(kLargePicture).size(), listed[2].size);

    // The parsing header is the picture's start, up to its scan.
    const Bytes picture = readFile(kSmallPicture);
    ASSERT_EQ(object->getJpegParsingHeader(kSmallPicture, &length), dkOK);
    const Bytes header = readPhase(length, {5120});
    ASSERT_GT(header.size(), 4u);
    ASSERT_LT(header.size(), picture.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), picture.begin()));
    EXPECT_EQ(header[0], 0xFF);
    EXPECT_EQ(header[1], 0xD8);
    EXPECT_TRUE(idleForOthers());
}

TEST_F(StorageSession, AFileOfSeveralMegabytesWrittenInPiecesReadsBackEqual) {
    Bytes file(5 * 1024 * 1024 + 1234);
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }
    constexpr char kPath[] = "A:\\DATA\\BIG.BIN";
    ASSERT_EQ(object->createDir("A:\\DATA"), dkOK);
    // putFile replaces from offset 0 and updates at every later offset; putFileEx in mode 1
    // updates too. Pieces of several sizes, the largest a write allows.
    const std::uint32_t pieces[] = {65536, 40000, 1, 65536, 12345};
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < file.size(); ++i) {
        const auto size = static_cast<std::uint32_t>(
            std::min<std::size_t>(pieces[i % std::size(pieces)], file.size() - offset));
        const auto at = static_cast<std::uint32_t>(offset);
        const std::uint32_t result =
            i % 2 == 0 ? object->putFile(kPath, size, at, file.data() + offset)
                       : object->putFileEx(kPath, size, 1, at, file.data() + offset);
        ASSERT_EQ(result, dkOK) << "at " << offset;
        offset += size;
    }

    EXPECT_TRUE(readFile(kPath, {5120, 65536, 1, 100003, 8192}) == file);

    // By handle, in requests of several sizes, each phase read in two pieces.
    std::uint32_t handle = 0;
    ASSERT_EQ(object->openFile(kPath, &handle), dkOK);
    Bytes byHandle;
    const std::uint32_t sizes[] = {70000, 8192, 1000000, 3};
    for (std::size_t i = 0;; ++i) {
        std::uint32_t length = 0;
        ASSERT_EQ(object->readFile(handle, sizes[i % std::size(sizes)], &length), dkOK);
        if (length == 0) break;
        const Bytes piece = readPhase(length, {length / 2 + 1});
        byHandle.insert(byHandle.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(byHandle == file);
    EXPECT_EQ(object->seekFile(handle, 100, 0), dkOK);
    std::uint32_t length = 0;
    ASSERT_EQ(object->readFile(handle, 10, &length), dkOK);
    EXPECT_EQ(readPhase(length, {10}), Bytes(file.begin() + 100, file.begin() + 110));
    EXPECT_EQ(object->closeFile(handle), dkOK);
}

// The write phase follows a refused announcement as it follows an accepted one; the camera's
// answer to the data frame reports the refusal, and nothing is stored.
TEST_F(StorageSession, ARefusedWriteReachesTheHost) {
    const Bytes data(100, 0x42);
    struct Case {
        const char* name;
        std::function<void(dk::sim::ProtocolControl&)> fault;
    };
    const Case cases[] = {
        {"announcement refused", [](auto& p) { p.refuseNextAnnouncement(0x80000009); }},
        {"data frame refused", [](auto& p) { p.refuseNextRequest(0x80000009); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = protocol();
        c.fault(control);
        EXPECT_EQ(object->putFile("A:\\NEW.BIN", 100, 0, data.data()), 0x80000009u);
        std::uint32_t handle = 0;
        EXPECT_EQ(object->openFile("A:\\NEW.BIN", &handle), 0x80000004u) << "nothing stored";
        EXPECT_TRUE(idleForOthers());
    }
    ASSERT_EQ(object->putFile("A:\\NEW.BIN", 100, 0, data.data()), dkOK);
    EXPECT_TRUE(readFile("A:\\NEW.BIN") == data);
}

TEST_F(StorageSession, AnAbortedPhaseLeavesCameraAndObjectReady) {
    const Bytes small = readFile(kSmallPicture);
    std::uint32_t length = 0;
    ASSERT_EQ(object->getFile(kLargePicture, &length), dkOK);
    Bytes start(10000);
    ASSERT_EQ(object->usbReadData(start.data(), 10000), dkOK);
    EXPECT_EQ(object->abortTransfer(1), dkOK);
    EXPECT_EQ(object->usbReadData(start.data(), 1), dkLLERROR_NOT_READY);
    EXPECT_TRUE(idleForOthers());

    std::uint32_t flags = 0;
    EXPECT_EQ(object->getCameraPropertyFlags(&flags), dkOK);
    EXPECT_TRUE(readFile(kSmallPicture, {3000}) == small);
    EXPECT_TRUE(readFile(kLargePicture, {65536}).size() == length);
}

// A read that fails in the middle of a phase ends it (and clears the rest from the pipe): the
// next command's answer is its own.
TEST_F(StorageSession, AFailureInTheMiddleOfAPhaseEndsIt) {
    const Bytes small = readFile(kSmallPicture);
    struct Case {
        const char* name;
        std::function<void(dk::sim::ProtocolControl&)> fault;
    };
    const Case cases[] = {
        {"stalled", [](auto& p) { p.stallNextData(20000); }},
        {"data withheld", [](auto& p) { p.withholdNextData(100); }},
        {"announced longer", [](auto& p) { p.misannounceNextData(+5000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = protocol();
        c.fault(control);
        std::uint32_t length = 0;
        ASSERT_EQ(object->getFile(kMiddlePicture, &length), dkOK);
        Bytes data(length);
        std::uint32_t result = dkOK;
        for (std::uint32_t done = 0; result == dkOK && done < length; done += 8192) {
            result = object->usbReadData(data.data() + done, std::min(8192u, length - done));
        }
        EXPECT_EQ(result, dkLLERROR_COMMUNICATION);
        EXPECT_EQ(object->usbReadData(data.data(), 1), dkLLERROR_NOT_READY);
        EXPECT_TRUE(idleForOthers());
        EXPECT_TRUE(readFile(kSmallPicture, {4096}) == small);
    }
}

// An object deleted by the thread that holds its read phase ends the phase first: the access
// mutex is free for the device's other objects and the camera's data does not wait in the pipe.
TEST_F(StorageSession, DeletingAnObjectMidPhaseEndsThePhase) {
    const Bytes small = readFile(kSmallPicture);
    std::uint32_t length = 0;
    ASSERT_EQ(object->getFile(kLargePicture, &length), dkOK);
    Bytes start(4096);
    ASSERT_EQ(object->usbReadData(start.data(), 4096), dkOK);
    DKLL_DeleteObject(object);
    object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(path().c_str()), dkOK);
    EXPECT_EQ(dk::sim::CameraControl(name()).queued(dk::sim::Endpoint::BulkIn), 0u);
    ASSERT_EQ(object->connect(0, nullptr, 0), dkLLERROR_PORT_IS_IN_USE);
    EXPECT_TRUE(idleForOthers());
    EXPECT_TRUE(readFile(kSmallPicture, {4096}) == small);
}

// While one object's thread holds a read phase, another object of the same device waits for the
// access mutex and gives up after 30,000 ms.
TEST_F(StorageSession, AReadPhaseKeepsOtherObjectsOfTheDeviceWaiting) {
    dkLLCommObject* second = DKLL_GetObject();
    ASSERT_EQ(second->openPort(path().c_str()), dkOK);
    ASSERT_EQ(second->connect(0, nullptr, 0), dkLLERROR_PORT_IS_IN_USE);

    std::uint32_t length = 0;
    ASSERT_EQ(object->getFile(kMiddlePicture, &length), dkOK);
    const auto waitOnOtherThread = [second] {
        return std::async(std::launch::async, [second] {
                   const std::uint64_t start = dk::clock::now();
                   const std::uint32_t result = second->waitForIdle(0, 0, 0);
                   return std::make_pair(result, dk::clock::now() - start);
               }).get();
    };
    const auto [busy, waited] = waitOnOtherThread();
    EXPECT_EQ(busy, dkLLERROR_BUSY);
    EXPECT_GE(waited, 30000u);

    readPhase(length, {65536});
    EXPECT_EQ(waitOnOtherThread().first, dkOK);
    EXPECT_EQ(second->closePort(), dkOK);
    DKLL_DeleteObject(second);
}

TEST_F(StorageSession, AReadPhaseKeepsAnotherProcessOfTheDeviceWaiting) {
    if (dk::test::primaryRoute() == dk::test::Route::Usb) {
        GTEST_SKIP() << "one process at a time claims a USB camera's interface";
    }
    std::uint32_t length = 0;
    ASSERT_EQ(object->getFile(kMiddlePicture, &length), dkOK);
    const std::string line = runIdleChildProcess(objectRoot(), path());
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, space), std::to_string(dkLLERROR_BUSY));
    EXPECT_GE(std::stoull(line.substr(space + 1)), 30000u);
    readPhase(length, {65536});
    EXPECT_TRUE(idleForOthers());
}

}  // namespace
