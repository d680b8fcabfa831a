// Camera information and settings against the scripted device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/clock.h"
#include "boundary/comm_object.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "support/platform_fixture.h"
#include "support/rapi_script.h"
#include "util/memory_block.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using test::nonStreamCommand;
using test::requestOf;
using test::ScriptedDevice;
using test::wire::Bytes;
using test::wire::get32;
using test::wire::le32;

// A 72-byte property record.
Bytes propertyRecord(std::uint32_t flags, std::uint32_t firmware, const Bytes& model,
                     const Bytes& owner) {
    // The record holds flags, then firmware as two little-endian words, then the model field, then
    // the owner field, giving 8 + 32 + 32 = 72 bytes.
    Bytes out = le32({flags, firmware});
    Bytes modelField = model;
    // `resize` zero-pads short names and cuts longer ones to 32 bytes. A 32-byte name therefore
    // has no terminator.
    modelField.resize(32, 0);
    Bytes ownerField = owner;
    ownerField.resize(32, 0);
    out.insert(out.end(), modelField.begin(), modelField.end());
    out.insert(out.end(), ownerField.begin(), ownerField.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class CameraInfoTest : public test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        dk::clock::setSpeed(1000);
        ASSERT_EQ(object.openPort(device.path().c_str()), dkOK);
        // The baseline lets teardown check that every memory block a test created was released.
        blocksAtStart_ = memory_block_test::liveBlockCount();
    }
    void TearDown() override {
        object.closePort();
        // Every scripted exchange must have been used, so a missing or extra request fails the
        // test.
        EXPECT_TRUE(device.allConsumed());
        EXPECT_EQ(memory_block_test::liveBlockCount(), blocksAtStart_);
        PlatformTest::TearDown();
    }

    // The RemoteAPI request of the newest control transfer.
    Bytes lastRequest() const { return requestOf(device.transfers(test::Kind::Control).back()); }

    ScriptedDevice device{"info"};
    CommObject object;

private:
    std::size_t blocksAtStart_ = 0;
};

TEST_F(CameraInfoTest, ClockConversionsUseStandardTimeEastAndWest) {
    struct Case {
        long secondsWest;
        std::int32_t host;
        std::uint32_t camera;
    };
    // The camera clock is the host time minus seconds west. With -3600, 1000000000 becomes
    // 1000003600; with 18000 it becomes 999982000.
    for (const Case c : {Case{-3600, 1000000000, 1000003600}, Case{18000, 1000000000, 999982000}}) {
        SCOPED_TRACE(c.secondsWest);
        hooks::setTimezone(c.secondsWest);
        // The script expects request 0x12000004 with a 12-byte payload, matching the three words
        // checked below.
        device.script(nonStreamCommand(0x12000004, 12, {}));
        std::int32_t value = c.host;
        EXPECT_EQ(object.setCameraInfo(kInfoCameraTime, &value), dkOK);
        // The setter overwrites the caller's variable with the converted camera clock.
        EXPECT_EQ(static_cast<std::uint32_t>(value), c.camera) << "the variable holds the clock";
        // The tag is copied from bytes 12..15 of the actual request, so only kind, identifier,
        // length and payload are checked.
        EXPECT_EQ(lastRequest(), test::wire::rapiRequest(0x12000004, get32(lastRequest(), 12),
                                                         le32({c.camera, 0, 0})));
        device.script(nonStreamCommand(0x12000003, 0, le32({c.camera, 0, 0})));
        std::int32_t readBack = 0;
        EXPECT_EQ(object.getCameraInfo(kInfoCameraTime, &readBack), dkOK);
        // Reading back adds the seconds west again and returns the original host value.
        EXPECT_EQ(readBack, c.host);
    }
}

TEST_F(CameraInfoTest, CameraClockEdgeValues) {
    hooks::setTimezone(3600);
    hooks::TraceCapture trace;
    struct Case {
        std::uint32_t camera;
        std::int32_t host;
    };
    // With 3600 seconds west, camera 0 gives host 0, 0x80000000 gives 0, and 0x7FFFFFFF gives -1.
    // The starting value 12345 proves every case writes `host`.
    for (const Case c : {Case{0, 0}, Case{0x80000000u, 0}, Case{0x7FFFFFFFu, -1}}) {
        device.script(nonStreamCommand(0x12000003, 0, le32({c.camera, 0, 0})));
        std::int32_t host = 12345;
        EXPECT_EQ(object.getCameraInfo(kInfoCameraTime, &host), dkOK);
        EXPECT_EQ(host, c.host) << c.camera;
    }
    // Exactly one of the three reads writes this trace line.
    EXPECT_EQ(trace.count("*** happning *** "), 1u);
}

TEST_F(CameraInfoTest, FirmwareVersionText) {
    struct Case {
        std::uint32_t version;
        const char* text;
    };
    for (const Case c : {Case{0x01020304, "Firmware Version 1.2.3.4"},
                         Case{0, "Firmware Version 0.0.0.0"},
                         Case{0xFFFFFFFF, "Firmware Version 255.255.255.255"}}) {
        // The firmware word is the record's second word. It is printed one byte per field, most
        // significant first, so 0x01020304 reads 1.2.3.4.
        device.script(nonStreamCommand(0x12000001, 0, propertyRecord(0, c.version, {}, {})));
        char out[40];
        // Filling the buffer with 'x' means the string check passes only if the call wrote its own
        // terminator.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(object.getCameraInfo(kInfoFirmwareVersion, out), dkOK);
        EXPECT_STREQ(out, c.text);
    }
}

TEST_F(CameraInfoTest, ModelDescriptionDropsTheBrandWord) {
    struct Case {
        Bytes model;
        const char* description;
    };
    // Only the exact, case-sensitive brand word is dropped, either alone or followed by a space.
    // "Tovix", "tovik" and "Tov" stay as they are.
    const Case cases[] = {
        {text("Tovik Alpha 10"), "Alpha 10"}, {text("Tovik"), ""},
        {text("Tovix 20"), "Tovix 20"},       {text("tovik A1"), "tovik A1"},
        {text("Tov"), "Tov"},
        {Bytes(32, 'M'), "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"},  // no zero byte: its first 31
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        device.script(nonStreamCommand(0x12000001, 0, propertyRecord(0, 0, c.model, text("Me"))));
        ModelDescrip out;
        out.reserved = 7;
        EXPECT_EQ(object.getModelDescrip(&out), dkOK);
        // The call clears `reserved` even though the test set it to 7.
        EXPECT_EQ(out.reserved, 0u);
        EXPECT_STREQ(out.description, c.description);
    }
    // The owner name is read from its own field, whatever the model name holds.
    device.script(nonStreamCommand(0x12000001, 0, propertyRecord(0, 0, Bytes(32, 'M'),
                                                                  text("Owner"))));
    char owner[32];
    EXPECT_EQ(object.getCameraInfo(kInfoOwnerName, owner), dkOK);
    EXPECT_STREQ(owner, "Owner");
}

TEST_F(CameraInfoTest, TransferBlockSizeComesFromCapabilityEntryZero) {
    struct Case {
        std::uint16_t count;
        std::uint32_t entry0;
        std::uint32_t blockSize;
    };
    for (const Case c : {Case{0, 0x80002000, 5120}, Case{1, 0x80002000, 8192},
                         Case{1, 0xC0002000, 8192}, Case{1, 0x00002000, 5120}}) {
        std::memset(object.m_functionInfo.bytes, 0, sizeof object.m_functionInfo.bytes);
        // The count is read from the byte at 652, and entry n sits at 654 + 4 * n as a
        // little-endian word.
        object.m_functionInfo.bytes[652] = static_cast<std::uint8_t>(c.count);
        test::wire::Bytes entry = le32({c.entry0});
        std::memcpy(object.m_functionInfo.bytes + 654, entry.data(), 4);
        object.m_functionInfoValid = 0;
        // Until the record is marked valid, the default 5120 is used whatever it holds.
        EXPECT_EQ(object.transferBlockSize(), 5120u) << "nothing fetched yet";
        object.m_functionInfoValid = 1;
        // 0x2000 is 8192, taken only when the count includes entry 0 and the entry's top bit is
        // set. A zero count or a clear top bit falls back to 5120.
        EXPECT_EQ(object.transferBlockSize(), c.blockSize) << c.count << " " << c.entry0;
    }
    // Entry 27 present in the bytes but beyond the count is absent.
    object.m_functionInfo.bytes[652] = 27;
    const Bytes present = le32({0x80000001});
    std::memcpy(object.m_functionInfo.bytes + 654 + 4 * 27, present.data(), 4);
    std::uint32_t value = 0;
    EXPECT_FALSE(_GetCapabilityEntry(27, object.m_functionInfo.bytes + 652, &value));
    object.m_functionInfo.bytes[652] = 28;
    EXPECT_TRUE(_GetCapabilityEntry(27, object.m_functionInfo.bytes + 652, &value));
    // The entry 0x80000001 reads back as 1, its top bit removed.
    EXPECT_EQ(value, 1u);
    // A count beyond the record's room never lets a lookup leave the record.
    object.m_functionInfo.bytes[652] = 0xFF;
    EXPECT_FALSE(_GetCapabilityEntry(40, object.m_functionInfo.bytes + 652, &value));
}

TEST_F(CameraInfoTest, GetCameraInfoReportsFailuresAndWritesOnlyOnSuccess) {
    std::uint32_t out = 0x5A5A5A5A;
    for (const std::uint32_t kind : {0u, 7u, 10u, kInfoFunctionInfo}) {
        // These kinds return `dkOK` without sending anything or writing `out`; no exchange is
        // scripted for them.
        EXPECT_EQ(object.getCameraInfo(kind, &out), dkOK) << kind;
    }
    EXPECT_EQ(out, 0x5A5A5A5Au);

    // A non-zero device status such as 0x0A000001 becomes the function's result unchanged.
    device.script(nonStreamCommand(0x12000008, 0, le32({0}), 0x0A000001));
    EXPECT_EQ(object.getCameraInfo(kInfoBuzzerSetting, &out), 0x0A000001u);
    // A stalled request frame is reported as an invalid parameter, and `out` keeps its old value.
    device.script({test::onControl(test::registerWrite(16, 80)).stall()});
    EXPECT_EQ(object.getCameraInfo(kInfoBodyID, &out), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(out, 0x5A5A5A5Au);

    struct Case {
        std::uint32_t kind;
        std::uint32_t requestId;
    };
    for (const Case c : {Case{kInfoBuzzerSetting, 0x12000008}, Case{kInfoBatteryStatus, 0x1200000A},
                         Case{kInfoBodyID, 0x1200001D}}) {
        // Each kind has its own request identifier and reads one 32-bit word. The distinct values
        // c.kind * 100 prove the right answer reached `out`.
        device.script(nonStreamCommand(c.requestId, 0, le32({c.kind * 100})));
        EXPECT_EQ(object.getCameraInfo(c.kind, &out), dkOK);
        EXPECT_EQ(out, c.kind * 100);
    }
}

TEST_F(CameraInfoTest, SetCameraInfoSendsTheHostsBytes) {
    device.script(nonStreamCommand(0x12000005, 1, {}));
    char empty[] = "";
    EXPECT_EQ(object.setCameraInfo(kInfoOwnerName, empty), dkOK);
    // An empty owner name still sends its terminator: a 16-byte header plus 1 byte gives 17.
    EXPECT_EQ(lastRequest().size(), 17u);
    EXPECT_EQ(lastRequest().back(), 0);

    Bytes prefix = text("ABCDEFGHIJKL");
    device.script(nonStreamCommand(0x12000007, 12, {}));
    // The prefix is sent as exactly 12 host bytes, so it needs no terminator; the script expects a
    // 12-byte payload.
    EXPECT_EQ(object.setCameraInfo(kInfoFileNamePrefix, prefix.data()), dkOK);
    const Bytes request = lastRequest();
    EXPECT_EQ(Bytes(request.begin() + 16, request.end()), prefix);

    const std::size_t sent = device.transfers().size();
    std::uint32_t value = 1;
    // Firmware version cannot be set. It is refused before any transfer, as the unchanged transfer
    // count shows.
    EXPECT_EQ(object.setCameraInfo(kInfoFirmwareVersion, &value), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(device.transfers().size(), sent) << "nothing is sent";
}

// A null pointer where an operation would read or write the host's item is refused after the
// access mutex is gained and before anything is sent; the mutex is given back.
TEST_F(CameraInfoTest, NullHostPointersAreRefusedBeforeAnythingIsSent) {
    // The fixture gives this object no access mutex, so one is made here. It is closed and cleared
    // at the end so teardown's `closePort` never sees a stale handle.
    object.m_mutex = CreateMutexA(nullptr, FALSE, nullptr);
    struct Case {
        const char* name;
        std::uint32_t (*call)(CommObject&);
    };
    const Case cases[] = {
        {"get buzzer", [](CommObject& o) { return o.getCameraInfo(kInfoBuzzerSetting, nullptr); }},
        {"get owner", [](CommObject& o) { return o.getCameraInfo(kInfoOwnerName, nullptr); }},
        {"get clock", [](CommObject& o) { return o.getCameraInfo(kInfoCameraTime, nullptr); }},
        {"get firmware", [](CommObject& o) { return o.getCameraInfo(kInfoFirmwareVersion, nullptr); }},
        {"get battery", [](CommObject& o) { return o.getCameraInfo(kInfoBatteryStatus, nullptr); }},
        {"get body id", [](CommObject& o) { return o.getCameraInfo(kInfoBodyID, nullptr); }},
        {"get function info", [](CommObject& o) { return o.getCameraInfo(kInfoFunctionInfo, nullptr); }},
        {"set buzzer", [](CommObject& o) { return o.setCameraInfo(kInfoBuzzerSetting, nullptr); }},
        {"set owner", [](CommObject& o) { return o.setCameraInfo(kInfoOwnerName, nullptr); }},
        {"set clock", [](CommObject& o) { return o.setCameraInfo(kInfoCameraTime, nullptr); }},
        {"model description", [](CommObject& o) { return o.getModelDescrip(nullptr); }},
        {"property flags", [](CommObject& o) { return o.getCameraPropertyFlags(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(object), dkLLERROR_INVALID_PARAMETER);
        // The check runs on another thread because the owning thread could take the mutex again
        // even if it were still held.
        std::thread([&] {
            EXPECT_EQ(WaitForSingleObject(object.m_mutex, 0), WAIT_OBJECT_0) << "mutex given back";
            ReleaseMutex(object.m_mutex);
        }).join();
    }
    // Every case is refused before anything is sent, so the device saw no transfer at all.
    EXPECT_TRUE(device.transfers().empty()) << "nothing was sent";
    CloseHandle(object.m_mutex);
    object.m_mutex = nullptr;
}

}  // namespace
}  // namespace dk
