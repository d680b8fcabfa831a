// Connection, disconnection and the access mutex, against the scripted device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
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
using test::onBulkIn;
using test::onControl;
using test::onInterrupt;
using test::registerRead;
using test::registerWrite;
using test::ScriptedDevice;
using test::Step;
using test::wire::Bytes;
using test::wire::concat;
using test::wire::le32;
using test::wire::usbFrame;

// Top bit used in the scripted replies: set in a property's flags, it makes connect go on to fetch
// function information; set in a function-information entry, it marks that entry as present.
constexpr std::uint32_t kBit31 = 0x80000000u;

// Builds an 816-byte function-information reply: a capability count of 28 at offset 652, then
// 4-byte little-endian entries from offset 654. Entry 0 carries kBit31 | 8192, which connect reads
// back as transferBlockSize() == 8192. With followUp, entry 27 also gets kBit31; it sits at 654 +
// 4 * 27 = 762 and ends at 766, inside the buffer. Only the fresh-connect script, which passes
// true, expects a further 0x12000020 command after this reply.
Bytes functionInfo(bool followUp) {
    Bytes out(816, 0);
    out[652] = 28;  // capability count
    const Bytes entry0 = le32({kBit31 | 8192});
    std::memcpy(out.data() + 654, entry0.data(), 4);
    if (followUp) {
        const Bytes entry27 = le32({kBit31});
        std::memcpy(out.data() + 654 + 4 * 27, entry27.data(), 4);
    }
    return out;
}

// A 72-byte property reply: the flags word, then 0x01000000, then zero padding. kBit31 in the
// flags leads connect on to the function-information command. 0x7FFFFFFF, with every other bit
// set, does not.
Bytes property(std::uint32_t flags) {
    Bytes out = le32({flags, 0x01000000});
    out.resize(72, 0);
    return out;
}

// One control read of register 85, length 1, answered with a single byte. In these scripts 0x43
// leads to the fresh handshake, 0x41 to the in-use path (a read of register 4), and 0x45 makes
// connect fail with dkLLERROR_PORT_NOT_OPEN.
std::vector<Step> wakeUp(std::uint8_t answer) { return {onControl(registerRead(85, 1)).reply({answer})}; }

// Answers the 88-byte read of register 1 with 64 zero bytes and six words (64 + 24 = 88).
// 0x00020001 is accepted and 0x00020000 is refused as an old version. The last four words, 11, 22,
// 33 and 44, are the ones setNegotiation expects the object to write back.
std::vector<Step> identification(std::uint32_t version) {
    return {onControl(registerRead(1, 88))
                .reply(concat({Bytes(64, 0), le32({version, 0, 11, 22, 33, 44})}))};
}

// The object must write 80 bytes to register 17, framed with the four values from identification.
// The camera then answers with one bulk-in frame of type 0x0302 carrying a status word; a status
// of 1 gives dkLLERROR_NEGOTIATION.
std::vector<Step> setNegotiation(std::uint32_t status) {
    return {onControl(registerWrite(17, 80)).data(usbFrame(0, 0, le32({11, 22, 33, 44}))).accept(),
            onBulkIn(68).send(usbFrame(0x0302, 0, le32({status})))};
}

// Shutdown answer: 68 bytes, 64 zero bytes plus a status word. 0 gives dkOK and 0x102 gives
// dkLLERROR_COMMUNICATION.
std::vector<Step> shutDown(std::uint32_t status) {
    return {onControl(registerRead(102, 68)).reply(concat({Bytes(64, 0), le32({status})}))};
}

// The id and user value of the most recent callback, as stored by record.
struct Call {
    std::uint32_t id;
    std::uintptr_t user;
};

class ConnectionTest : public test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        dk::clock::setSpeed(50);  // the threads' 5,000 ms stop wait stays 100 ms of real time
        // Every test starts with the port open on the scripted device. A failure here stops the
        // test before its body runs.
        ASSERT_EQ(object.openPort(device.path().c_str()), dkOK);
    }
    void TearDown() override {
        hooks::setSystemVersion(6, 0);  // no shutdown request left to script
        object.disconnect();
        object.closePort();
        // The access mutex is closed by the test itself once disconnect and closePort have run.
        CloseHandle(object.m_mutex);
        // The object is destroyed before the check that the device used every scripted step, not
        // later at fixture destruction.
        owner_.reset();
        EXPECT_TRUE(device.allConsumed());
        PlatformTest::TearDown();
    }

    // Queues each part with device.script in the order listed, so a handshake is written as its
    // steps in sequence.
    void script(std::initializer_list<std::vector<Step>> parts) {
        for (const auto& part : parts) device.script(part);
    }

    // Static so that it converts to a NotificationCallback. It stores the id and user value,
    // counts the call, and returns 0.
    static std::uint32_t DKLL_CALLBACK record(std::uint32_t id, const void*, std::uint32_t,
                                              std::uintptr_t user) {
        lastCall = {id, user};
        ++calls;
        return 0;
    }

    static inline Call lastCall{};
    // Atomic because the notification thread increments it while the test thread polls it.
    static inline std::atomic<int> calls{0};

    // Opened as "script:conn", the name that appears in the access mutex's name.
    ScriptedDevice device{"conn"};

private:
    std::unique_ptr<CommObject> owner_ = std::make_unique<CommObject>();

protected:
    // Binds to *owner_. This works because owner_ is declared first, and members are initialised
    // in declaration order whatever their access section.
    CommObject& object = *owner_;
};

TEST_F(ConnectionTest, FreshConnectHandshakesStartsNotificationsAndFetchesFunctionInfo) {
    hooks::TraceCapture trace;
    script({wakeUp(0x43), identification(0x00020001), setNegotiation(0),
            nonStreamCommand(0x12000001, 0, property(kBit31)),
            nonStreamCommand(0x1200001F, 0, functionInfo(true)),
            nonStreamCommand(0x12000020, 0, {})});
    // Kind 0 runs the full handshake. The user value 42 must come back in every callback.
    EXPECT_EQ(object.connect(0, record, 42), dkOK);
    EXPECT_EQ(hooks::runningThreadCount(), 2u);
    EXPECT_EQ(object.m_functionInfoValid, 1u);
    EXPECT_EQ(object.transferBlockSize(), 8192u);
    // The third of the values 11, 22, 33 and 44 that identification sent and negotiation echoed.
    EXPECT_EQ(object.m_negotiationData.values[2], 33u);
    EXPECT_TRUE(trace.contains("CreateMutex Name(DKCLLUSB_BLOCK_MUTEXscript:conn) in dklUSBConnectCamera"));
    EXPECT_TRUE(trace.contains("CreateNewSecurityAttrib is OK"));
    EXPECT_TRUE(trace.contains("CreateMutex pass1"));
    ASSERT_TRUE(device.allConsumed());

    // A camera event reaches the callback with the user value.
    calls = 0;
    // Interrupt payload of words 0, 0x99 and 12. The callback is expected to receive 0x99 as its
    // id.
    device.script({onInterrupt().send(concat({le32({0, 0x99, 12})}))});
    // Polls for up to 5000 × 1 ms, because the callback runs on a worker thread.
    for (int i = 0; i < 5000 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(lastCall.id, 0x99u);
    EXPECT_EQ(lastCall.user, 42u);

    // Disconnect on a 5.1 system sends the shutdown request and stops the threads.
    device.script(shutDown(0));
    EXPECT_EQ(object.disconnect(), dkOK);
    EXPECT_EQ(hooks::runningThreadCount(), 0u);
    // Disconnect clears both the callback and its user value.
    EXPECT_EQ(object.m_notificationCB, nullptr);
    EXPECT_EQ(object.m_userData, 0u);
}

TEST_F(ConnectionTest, ConnectToACameraInUseTakesItsNegotiationAndStartsNoThreads) {
    hooks::TraceCapture trace;
    // The wake-up answer 0x41 makes connect read the camera's negotiation from register 4, which
    // returns 5, 6, 7 and 8. It does not write its own.
    script({wakeUp(0x41), identification(0x00020001),
            {onControl(registerRead(4, 80)).reply(concat({Bytes(64, 0), le32({5, 6, 7, 8})}))},
            nonStreamCommand(0x12000001, 0, property(kBit31)),
            nonStreamCommand(0x1200001F, 0, functionInfo(false))});
    // Even while it reports the port as in use, connect still fetches the property and the
    // function information, but it starts no threads.
    EXPECT_EQ(object.connect(0, record, 1), dkLLERROR_PORT_IS_IN_USE);
    EXPECT_EQ(hooks::runningThreadCount(), 0u);
    EXPECT_EQ(object.m_negotiationData.values[0], 5u);
    EXPECT_EQ(object.m_functionInfoValid, 1u);
    EXPECT_TRUE(trace.contains("dkLLERROR_PORT_IS_IN_USE"));
}

TEST_F(ConnectionTest, HandshakeFailuresEachHaveTheirResult) {
    struct Case {
        const char* name;
        std::vector<std::vector<Step>> steps;
        std::uint32_t result;
        const char* trace;
    };
    // The same object serves every case, so each failure must leave it with no threads and with
    // function information marked invalid for the next case. In the last three cases the in-use
    // handshake succeeds. A failed property fetch, or a property with no function information
    // announced, keeps its dkLLERROR_PORT_IS_IN_USE result, while a failed function-information
    // fetch returns that fetch's own error.
    const Case cases[] = {
        {"cannot wake up", {wakeUp(0x45)}, dkLLERROR_PORT_NOT_OPEN,
         "SendWakeUp error in dklUSBConnectCamera()."},
        {"wake-up stalls", {{onControl(registerRead(85, 1)).stall()}}, dkLLERROR_PORT_NOT_OPEN,
         "SendWakeUp error in dklUSBConnectCamera()."},
        {"identification fails", {wakeUp(0x43), {onControl(registerRead(1, 88)).stall()}},
         dkLLERROR_COMMUNICATION, "GetDeveiceID error in dklUSBConnectCamera()."},
        {"old RemoteAPI", {wakeUp(0x43), identification(0x00020000)},
         dkLLERROR_UNSUPPORTED_VERSION,
         "Not supported version of RemoteAPI in dklUSBConnectCamera()."},
        {"negotiation refused", {wakeUp(0x43), identification(0x00020001), setNegotiation(1)},
         dkLLERROR_NEGOTIATION, "Negotiation error in dklUSBConnectCamera()."},
        {"negotiation of a camera in use fails",
         {wakeUp(0x41), identification(0x00020001), {onControl(registerRead(4, 80)).stall()}},
         dkLLERROR_NEGOTIATION, "Negotiation error in dklUSBConnectCamera()."},
        {"property not fetched: the handshake's result",
         {wakeUp(0x41), identification(0x00020001),
          {onControl(registerRead(4, 80)).reply(Bytes(80, 0))},
          {onControl(registerWrite(16, 80)).stall()}},
         dkLLERROR_PORT_IS_IN_USE, nullptr},
        {"no function information announced",
         {wakeUp(0x41), identification(0x00020001),
          {onControl(registerRead(4, 80)).reply(Bytes(80, 0))},
          nonStreamCommand(0x12000001, 0, property(0x7FFFFFFF))},
         dkLLERROR_PORT_IS_IN_USE, nullptr},
        {"function information not fetched: its result",
         {wakeUp(0x41), identification(0x00020001),
          {onControl(registerRead(4, 80)).reply(Bytes(80, 0))},
          nonStreamCommand(0x12000001, 0, property(kBit31)),
          {onControl(registerWrite(16, 80)).stall()}},
         dkLLERROR_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks::TraceCapture trace;
        for (const auto& steps : c.steps) device.script(steps);
        // A null callback is enough here, because no case gets as far as notifications.
        EXPECT_EQ(object.connect(0, nullptr, 0), c.result);
        EXPECT_TRUE(device.allConsumed());
        EXPECT_EQ(object.m_functionInfoValid, 0u);
        EXPECT_EQ(hooks::runningThreadCount(), 0u);
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace));
        }
    }
}

TEST_F(ConnectionTest, ConnectOfAnotherKindOnlyStoresTheCallback) {
    // Kind 1 does not touch the camera: it only stores the callback pair, and it creates no access
    // mutex.
    EXPECT_EQ(object.connect(1, record, 7), dkOK);
    EXPECT_EQ(object.m_notificationCB, record);
    EXPECT_EQ(object.m_userData, 7u);
    EXPECT_TRUE(device.transfers().empty());
    EXPECT_EQ(object.m_mutex, nullptr);
}

TEST_F(ConnectionTest, ConnectWithoutAnOpenPortCannotWakeTheCamera) {
    object.closePort();
    // With the port closed, the first transfer, the wake-up, is the one that fails.
    EXPECT_EQ(object.connect(0, nullptr, 0), dkLLERROR_PORT_NOT_OPEN);
}

TEST_F(ConnectionTest, AnAccessMutexThatCannotBeCreatedEndsTheConnection) {
    hooks::TraceCapture trace;
    // Makes the first mutex creation fail. Because no transfer follows, the access mutex is
    // evidently created before the camera is woken.
    hooks::failNth(hooks::Resource::Mutex, 1);
    EXPECT_EQ(object.connect(0, nullptr, 0), dkLLERROR_PORT_NOT_OPEN);
    hooks::clearFailures();
    EXPECT_EQ(object.m_mutex, nullptr);
    EXPECT_TRUE(device.transfers().empty()) << "the camera is not addressed";
    bool traced = false;
    // rfind(prefix, 0) == 0 tests for a prefix, because the traced error code varies.
    for (const std::string& text : trace.texts()) traced |= text.rfind("CreateMutex err error code(", 0) == 0;
    EXPECT_TRUE(traced);
}

TEST_F(ConnectionTest, DisconnectSendsTheShutdownOnlyWhereItShould) {
    struct Case {
        const char* name;
        DWORD major, minor;
        bool unplugged;
        std::vector<Step> steps;
        std::uint32_t result;
    };
    // The shutdown request goes out only on a 5.1 system with the device present. When the device
    // is unplugged, the request is skipped, "CreateFile has errors." is traced, and the result is
    // still dkOK.
    const Case cases[] = {
        {"version 5.1", 5, 1, false, shutDown(0), dkOK},
        {"another version", 6, 1, false, {}, dkOK},
        {"camera refuses", 5, 1, false, shutDown(0x102), dkLLERROR_COMMUNICATION},
        {"unplugged", 5, 1, true, {}, dkOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks::TraceCapture trace;
        hooks::setSystemVersion(c.major, c.minor);
        if (c.unplugged) device.unplug();
        device.script(c.steps);
        // Gives disconnect a callback pair to clear even though the object never connected.
        object.setCallbackPair(record, 9);
        EXPECT_EQ(object.disconnect(), c.result);
        EXPECT_EQ(object.m_notificationCB, nullptr);
        EXPECT_EQ(object.m_userData, 0u);
        EXPECT_EQ(trace.contains("CreateFile has errors."), c.unplugged);
        // Restores the device so that the next case, and TearDown, find it present.
        if (c.unplugged) device.replug();
    }
}

TEST_F(ConnectionTest, AccessMutexNames) {
    struct Case {
        std::string device;
        std::string mutex;
    };
    const std::string longName(48, 'n');  // longer than the customary 43
    // Each backslash in the device name becomes a space (\\.\Cam gives "  . Cam"). An empty name
    // leaves only the prefix, and a 48-character name is appended whole.
    const Case cases[] = {
        {"\\\\.\\Cam", "DKCLLUSB_BLOCK_MUTEX  . Cam"},
        {"", "DKCLLUSB_BLOCK_MUTEX"},
        {longName, "DKCLLUSB_BLOCK_MUTEX" + longName},
    };
    for (const Case& c : cases) {
        hooks::TraceCapture trace;
        CommObject other;
        std::strcpy(other.m_deviceName, c.device.c_str());
        ASSERT_TRUE(other.createAccessMutex());
        EXPECT_TRUE(trace.contains("CreateMutex Name(" + c.mutex + ") in dklUSBConnectCamera"));
        CloseHandle(other.m_mutex);
    }
}

// Objects on the same device share one mutex: while one holds it, the other waits and gives up.
// Two objects on one device share one mutex, also when the security set-up of one of them
// failed and its mutex was created with default security: attributes decide who may open a
// name, never which object it names.
TEST_F(ConnectionTest, TwoObjectsOnOneDeviceShareTheAccessMutex) {
    // Created once and held by object across both iterations; the other object opens the same name
    // each time.
    ASSERT_TRUE(object.createAccessMutex());
    for (const bool otherWithoutAttributes : {false, true}) {
        SCOPED_TRACE(otherWithoutAttributes);
        CommObject other;
        std::strcpy(other.m_deviceName, object.m_deviceName);
        hooks::TraceCapture trace;
        // Fails the ACL step, so the other object's mutex is created with default security and
        // "NG" is traced.
        if (otherWithoutAttributes) hooks::failSecurityStep(hooks::SecurityStep::SetEntriesInAcl);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(other.createAccessMutex());
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(trace.contains("CreateNewSecurityAttrib is NG"), otherWithoutAttributes);
        std::atomic<bool> held{false}, done{false};
        // A Windows mutex is owned by the thread that acquires it, so the acquire and the
        // ReleaseMutex must both happen on this holder thread.
        std::thread holder([&] {
            ASSERT_EQ(WaitForSingleObject(object.m_mutex, 0), WAIT_OBJECT_0);
            held = true;
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ReleaseMutex(object.m_mutex);
        });
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // With a zero wait, the other object finds the shared mutex taken and gives up with
        // dkLLERROR_BUSY.
        EXPECT_EQ(other.waitForIdle(0, 0, 0), dkLLERROR_BUSY);
        done = true;
        holder.join();
        EXPECT_EQ(other.waitForIdle(0, 0, 0), dkOK);
        CloseHandle(other.m_mutex);
    }
}

// Each step of the security set-up can fail: its line goes to standard output, everything built
// so far is released, and the mutex is still created, with default security.
TEST_F(ConnectionTest, SecurityAttributesFailingAtEachStep) {
    struct Case {
        hooks::SecurityStep step;
        const char* line;
    };
    const Case cases[] = {
        {hooks::SecurityStep::AllocateAndInitializeSid, "AllocateAndInitializeSid Error "},
        {hooks::SecurityStep::LoadLibrary, "SetEntriesInAcl Error "},
        {hooks::SecurityStep::GetProcAddress, "SetEntriesInAcl Error "},
        {hooks::SecurityStep::SetEntriesInAcl, "SetEntriesInAcl Error "},
        {hooks::SecurityStep::InitializeSecurityDescriptor, "InitializeSecurityDescriptor Error "},
        {hooks::SecurityStep::SetSecurityDescriptorDacl, "SetSecurityDescriptorDacl Error "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        hooks::TraceCapture trace;
        CommObject other;
        hooks::failSecurityStep(c.step);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(other.createAccessMutex());
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The line must start the captured output and end with a newline. What follows the step
        // name varies.
        EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
        EXPECT_EQ(out.back(), '\n');
        EXPECT_TRUE(trace.contains("CreateNewSecurityAttrib is NG"));
        // All three pointers are null again after the failure, so nothing built before the failing
        // step is left held.
        EXPECT_EQ(other.m_security.m_everyoneSid, nullptr);
        EXPECT_EQ(other.m_security.m_acl, nullptr);
        EXPECT_EQ(other.m_security.m_securityDescriptor, nullptr);
        EXPECT_NE(other.m_mutex, nullptr);
        CloseHandle(other.m_mutex);
    }
    // The descriptor's own allocation (the ACL's comes first).
    CommObject other;
    hooks::failNth(hooks::Resource::Allocation, 2);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(other.createAccessMutex());
    hooks::clearFailures();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("LocalAlloc Error ", 0), 0u);
    CloseHandle(other.m_mutex);
}

// A callback may call operations of its own object, and even disconnect it.
TEST_F(ConnectionTest, ACallbackMayUseItsObject) {
    // Static, because the capture-less lambda below must convert to a function pointer and so
    // cannot capture target or step.
    static CommObject* target = nullptr;
    static std::atomic<int> step{0};
    target = &object;
    step = 0;
    // On 6.0 the disconnect inside the callback sends no shutdown request, so none is scripted.
    hooks::setSystemVersion(6, 0);
    script({wakeUp(0x43), identification(0x00020001), setNegotiation(0),
            nonStreamCommand(0x12000001, 0, property(0))});
    const NotificationCallback callback = [](std::uint32_t, const void*, std::uint32_t,
                                             std::uintptr_t) -> std::uint32_t {
        EXPECT_EQ(target->waitForIdle(0, 0, 0), dkOK);
        EXPECT_EQ(target->disconnect(), dkOK);
        step = 1;
        return 0;
    };
    ASSERT_EQ(object.connect(0, callback, 0), dkOK);
    device.script({onInterrupt().send(le32({0, 1, 12}))});
    // Waits until the callback has finished and the threads it stopped from within have exited,
    // for up to about 5 seconds.
    for (int i = 0; i < 5000 && (step == 0 || hooks::runningThreadCount() != 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(step, 1);
    EXPECT_EQ(hooks::runningThreadCount(), 0u);
}

}  // namespace
}  // namespace dk
