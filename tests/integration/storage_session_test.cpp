// A host's storage session with the simulated camera, through the public header: drives and
// listings, a file of several megabytes written and read back in pieces, data phases aborted or
// failing in the middle, and the access mutex a read phase keeps against other objects, in this
// process and in another one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "sim/storage.h"
#include "support/child_process.h"
#include "support/sim_session.h"

namespace {

namespace hooks = dk::platform::test;
using Bytes = std::vector<std::uint8_t>;

constexpr char kSmallPicture[] = "A:\\DCIM\\100TOVIK\\IMG_0001.JPG";
constexpr char kMiddlePicture[] = "A:\\DCIM\\100TOVIK\\IMG_0002.JPG";
constexpr char kLargePicture[] = "A:\\DCIM\\100TOVIK\\IMG_0003.JPG";

using dk::test::wire::get32;

// ----- the other process ------------------------------------------------------------------------

// The second host runs this test program again, selected by a filter, as the disabled test
// below. It opens the device and connects (over sim: its own camera, by name the same access
// mutex as the first process; over usbip: the first process's camera, through its server),
// says connect's result, and once told "wait" calls waitForIdle and says "<result> <virtual ms
// it took>". Its lines go to and from the first process on descriptors 3 and 4; the
// environment names the object root, the device and the clock's speed.
constexpr const char* kIdleChildEnv = "DKLINK_STORAGE_TEST_IDLE_CHILD";
constexpr const char* kIdleChildTest = "StorageSessionChild.DISABLED_WaitsForIdle";
constexpr int kToChild = 3;
constexpr int kFromChild = 4;

TEST(StorageSessionChild, DISABLED_WaitsForIdle) {
    const char* setting = std::getenv(kIdleChildEnv);
    ASSERT_NE(setting, nullptr);
    std::vector<std::string> parts;  // root, device path, clock speed
    for (std::string rest = setting;;) {
        const std::size_t split = rest.find('\n');
        parts.push_back(rest.substr(0, split));
        if (split == std::string::npos) break;
        rest = rest.substr(split + 1);
    }
    ASSERT_EQ(parts.size(), 3u);
    hooks::setObjectRoot(parts[0]);
    dk::clock::setSpeed(std::stod(parts[2]));
    dkLLCommObject* object = DKLL_GetObject();
    ASSERT_EQ(object->openPort(parts[1].c_str()), dkOK);
    // Connect creates the object's access mutex; it takes no lock, so it goes first.
    ASSERT_TRUE(dk::test::writeLineTo(kFromChild,
                                      std::to_string(object->connect(0, nullptr, 0))));
    ASSERT_EQ(dk::test::readLineFrom(kToChild), "wait");
    const std::uint64_t start = dk::clock::now();
    const std::uint32_t result = object->waitForIdle(0, 0, 0);
    EXPECT_TRUE(dk::test::writeLineTo(
        kFromChild, std::to_string(result) + " " + std::to_string(dk::clock::now() - start)));
    // Deleting the object does not disconnect: a camera this process shares stays connected.
    DKLL_DeleteObject(object);
}

// The idle child for the device `devicePath`, its clock at `speed`.
dk::test::ChildProcess startIdleChild(const std::string& objectRoot, const std::string& devicePath,
                                      double speed) {
    return dk::test::ChildProcess(
        {"/proc/self/exe", std::string("--gtest_filter=") + kIdleChildTest,
         "--gtest_also_run_disabled_tests"},
        {.environment = {std::string(kIdleChildEnv) + "=" + objectRoot + "\n" + devicePath +
                         "\n" + std::to_string(speed)},
         .channelIn = kToChild,
         .channelOut = kFromChild});
}

using StorageSession = dk::test::SimSession;
INSTANTIATE_TEST_SUITE_P(Routes, StorageSession, dk::test::testRoutes(), dk::test::routeTestName);

TEST_P(StorageSession, DrivesAndListings) {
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

TEST_P(StorageSession, AFileOfSeveralMegabytesWrittenInPiecesReadsBackEqual) {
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
TEST_P(StorageSession, ARefusedWriteReachesTheHost) {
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

TEST_P(StorageSession, AnAbortedPhaseLeavesCameraAndObjectReady) {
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
TEST_P(StorageSession, AFailureInTheMiddleOfAPhaseEndsIt) {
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
TEST_P(StorageSession, DeletingAnObjectMidPhaseEndsThePhase) {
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
TEST_P(StorageSession, AReadPhaseKeepsOtherObjectsOfTheDeviceWaiting) {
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

// Over usbip the other process reaches this process's camera through its server: one camera,
// as the camera daemon shares it.
TEST_P(StorageSession, AReadPhaseKeepsAnotherProcessOfTheDeviceWaiting) {
    if (GetParam() == dk::test::Route::Usb) {
        GTEST_SKIP() << "one process at a time claims a USB camera's interface";
    }
    const Bytes middle = readFile(kMiddlePicture);
    dk::test::ChildProcess child = startIdleChild(
        objectRoot(), path(), dk::test::clockSpeed(GetParam(), dk::test::kSimSessionClockSpeed));
    ASSERT_TRUE(child.running());
    const std::uint32_t connected =
        GetParam() == dk::test::Route::Usbip ? dkLLERROR_PORT_IS_IN_USE : dkOK;
    ASSERT_EQ(child.line(), std::to_string(connected))
        << "over usbip the camera is this process's, connected already";

    std::uint32_t length = 0;
    ASSERT_EQ(object->getFile(kMiddlePicture, &length), dkOK);
    Bytes start(10000);
    ASSERT_EQ(object->usbReadData(start.data(), 10000), dkOK);
    ASSERT_TRUE(child.say("wait"));
    const std::optional<std::string> line = child.line(std::chrono::seconds(60));
    ASSERT_TRUE(line);
    const std::size_t space = line->find(' ');
    ASSERT_NE(space, std::string::npos) << *line;
    EXPECT_EQ(line->substr(0, space), std::to_string(dkLLERROR_BUSY));
    EXPECT_GE(std::stoull(line->substr(space + 1)), 30000u);
    EXPECT_EQ(child.wait(), 0);

    Bytes rest = readPhase(length - 10000);
    start.insert(start.end(), rest.begin(), rest.end());
    EXPECT_TRUE(start == middle) << "the phase went on undisturbed";
    EXPECT_TRUE(idleForOthers());
}

}  // namespace
