// RemoteAPI requests, reply checks and the dispatcher.
#include "rapi/rapi_message.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/clock.h"
#include "boundary/comm_object.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "rapi/command_table.h"
#include "support/scripted_device.h"
#include "support/wire.h"
#include "util/memory_block.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using test::onBulkIn;
using test::onControl;
using test::registerWrite;
using test::ScriptedDevice;
using test::wire::Bytes;
using test::wire::le32;
using test::wire::usbFrame;

// Copies a block's bytes, using the size DkUtl_GetMemorySize records for it.
Bytes contents(const void* block) {
    const auto* p = static_cast<const std::uint8_t*>(block);
    return Bytes(p, p + DkUtl_GetMemorySize(block));
}

// A reply buffer as _AllocReceiveMessageBuffer makes it, filled with `bytes`.
BlockPtr replyBlock(const Bytes& bytes) {
    std::uint32_t size = 0;
    // _AllocReceiveMessageBuffer adds 20 header bytes to the data size it is given, so subtracting
    // 20 makes a block exactly as long as bytes. For example, a 24-byte reply asks for 4 data
    // bytes.
    BlockPtr block{_AllocReceiveMessageBuffer(static_cast<std::uint32_t>(bytes.size()) - 20, &size)};
    std::memcpy(block.get(), bytes.data(), bytes.size());
    return block;
}

// A request is four words (kind, identifier, total length, tag) followed by the payload. The
// length counts the 16 header bytes, so a 4-byte payload gives 20.
TEST(RapiMessage, RequestsCarryKindIdentifierLengthAndTag) {
    const BlockPtr bare{_BuildRapiRequest(2, nullptr, 0, 0x12000001, 0xABCD)};
    EXPECT_EQ(contents(bare.get()), le32({2, 0x12000001, 16, 0xABCD}));
    const std::uint32_t value = 0x01020304;
    const BlockPtr withPayload{_BuildRapiRequest(2, &value, 4, 0x1200001B, 1)};
    EXPECT_EQ(contents(withPayload.get()), le32({2, 0x1200001B, 20, 1, 0x01020304}));
    // A null payload with a length gives that many zero bytes.
    const BlockPtr zeros{_BuildRapiRequest(2, nullptr, 8, 0x11001004, 1)};
    EXPECT_EQ(contents(zeros.get()), le32({2, 0x11001004, 24, 1, 0, 0}));
}

// 72 data bytes give a 92-byte block, all zero, and the size is reported through the
// out-parameter.
TEST(RapiMessage, ReplyBuffersAreZeroedAndSizedForTheirData) {
    std::uint32_t size = 99;
    const BlockPtr reply{_AllocReceiveMessageBuffer(72, &size)};
    EXPECT_EQ(size, 92u);
    EXPECT_EQ(contents(reply.get()), Bytes(92, 0));

    hooks::TraceCapture trace;
    hooks::failNth(hooks::Resource::Allocation, 1);
    // On allocation failure the buffer is null and the size is set to 0, not left at its old
    // value.
    EXPECT_EQ(_AllocReceiveMessageBuffer(4, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(trace.contains("Memory alloc failed in _AllocReceiveMessageBuffer()."));
    hooks::clearFailures();
}

// The checks run in order and stop at the first failure: size, errCode, MessageId.
TEST(RapiMessage, PlainReplyCheck) {
    struct Case {
        const char* name;
        Bytes reply;
        std::uint32_t n;
        std::uint32_t result;
    };
    // A reply is kind, identifier, size, tag, errCode, then data. Size is judged on the block, not
    // the size word. The all-zero 24-byte reply passes that check with a size word of 0 and then
    // fails on its identifier.
    const Case cases[] = {
        {"good", le32({2, 0x21000005, 24, 0, 0, 0xCAFE}), 4, dkOK},
        {"camera error wins over a wrong identifier", le32({2, 0x21000099, 24, 0, 5, 0}), 4, 5},
        {"wrong identifier", le32({2, 0x21000006, 24, 0, 0, 0}), 4, dkLLERROR_INVALID_PARAMETER},
        {"buffer made for 8 data bytes", le32({2, 0x21000005, 28, 0, 0, 1, 2}), 4,
         dkLLERROR_MEMORY},
        {"still zero after a failed exchange", Bytes(24, 0), 4, dkLLERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks::TraceCapture trace;
        const BlockPtr reply = replyBlock(c.reply);
        // The sentinel stays in place whenever a check fails, so only a reply that passes every
        // check is copied.
        std::uint32_t destination = 0x55555555;
        EXPECT_EQ(_GetDataFromMesssage(&destination, reply.get(), 0x21000005, c.n), c.result);
        EXPECT_EQ(destination, c.result == dkOK ? 0xCAFEu : 0x55555555u);
        EXPECT_EQ(trace.contains("Message size is out of range in _GetDataFromMesssage()."),
                  c.result == dkLLERROR_MEMORY);
        // A null destination checks and copies nothing.
        EXPECT_EQ(_GetDataFromMesssage(nullptr, reply.get(), 0x21000005, c.n), c.result);
    }
    // A null reply is reported as dkLLERROR_MEMORY.
    EXPECT_EQ(_GetDataFromMesssage(nullptr, nullptr, 0x21000005, 0), dkLLERROR_MEMORY);
}

// This form of the check also takes a control code (6) and compares it with the code the reply
// echoes back. The order is size, errCode, identifier, echo.
TEST(RapiMessage, ReleaseControlReplyCheck) {
    struct Case {
        const char* name;
        Bytes reply;
        std::uint32_t result;
        const char* trace;
    };
    // 32 bytes: the 20-byte header, the echoed control code, a zero word, then 4 data bytes. A
    // camera errCode of 9 is returned even though the echo (7) is also wrong.
    const Case cases[] = {
        {"good", le32({2, 0x22000013, 32, 0, 0, 6, 0, 0xBEEF}), dkOK, nullptr},
        {"camera error before the echo", le32({2, 0x22000013, 32, 0, 9, 7, 0, 0}), 9,
         "pHeader->errCode != dkOK in _GetDataFromMesssage()."},
        {"wrong identifier", le32({2, 0x22000014, 32, 0, 0, 6, 0, 0}),
         dkLLERROR_INVALID_PARAMETER, "pHeader->MessageId != messageID in _GetDataFromMesssage()."},
        {"wrong echo", le32({2, 0x22000013, 32, 0, 0, 7, 0, 0}), dkLLERROR_INVALID_PARAMETER,
         "pHeader->echoedBackControlCode != controlCode in _GetDataFromMesssage()."},
        {"wrong size", le32({2, 0x22000013, 28, 0, 0, 6, 0}), dkLLERROR_MEMORY,
         "Message size is out of range in _GetDataFromMesssage()."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks::TraceCapture trace;
        const BlockPtr reply = replyBlock(c.reply);
        std::uint32_t destination = 0x55555555;
        EXPECT_EQ(_GetDataFromMesssage(&destination, reply.get(), 0x22000013, 6, 4), c.result);
        EXPECT_EQ(destination, c.result == dkOK ? 0xBEEFu : 0x55555555u);
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace));
        }
    }
}

// Every request identifier has top nibble 1 and its reply identifier top nibble 2, with the same
// low 28 bits. A streaming command is stream-in exactly when bit 31 of its command code is set.
TEST(RapiMessage, CommandTableFollowsTheIdentifierAndExchangeRules) {
    for (const RapiCommand* command : command::kAll) {
        SCOPED_TRACE(command->operation);
        if (command->requestId != 0) {
            EXPECT_EQ(command->requestId >> 28, 1u);
            EXPECT_EQ(command->replyId() >> 28, 2u);
            EXPECT_EQ(command->replyId() & 0x0FFFFFFF, command->requestId & 0x0FFFFFFF);
        }
        if (command->exchange() != Exchange::NonStream) {
            EXPECT_EQ(command->exchange() == Exchange::StreamIn,
                      (command->commandCode & 0x80000000u) != 0);
        }
    }
    // 0xC0000000 has both bits 31 and 30 set, and stream-in wins.
    EXPECT_EQ(exchangeFor(0xC0000000u), Exchange::StreamIn) << "bit 31 is tested first";
    EXPECT_EQ(exchangeFor(0x40000007u), Exchange::StreamOut);
    // 35 has neither bit set, so it is non-stream.
    EXPECT_EQ(exchangeFor(35), Exchange::NonStream);
}

// Opens a port on the scripted device and records how many memory blocks are live. Teardown
// requires every scripted step to have been used and that count to be back where it started, so
// any leaked block fails the test.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A 3,000 ms control bound stays 60 ms of real time, which a loaded sanitizer build
        // still meets; a time-out the script provokes takes at most 300 ms.
        dk::clock::setSpeed(50);
        ASSERT_EQ(object.ScanMngrOpenPort(device.path().c_str()), dkOK);
        // Taken after the port is open, so blocks the open port holds are not counted.
        blocksAtStart_ = memory_block_test::liveBlockCount();
    }
    void TearDown() override {
        object.ScanMngrClosePort();
        dk::clock::reset();
        hooks::clearFailures();
        EXPECT_TRUE(device.allConsumed());
        EXPECT_EQ(memory_block_test::liveBlockCount(), blocksAtStart_);
    }

    ScriptedDevice device{"rapi"};
    CommObject object;

private:
    std::size_t blocksAtStart_ = 0;
};

// Only bits 31 and 30 of a command code choose the exchange; the number never reaches the wire.
TEST_F(DispatchTest, CommandCodesChooseTheExchangeAndAreNeverSent) {
    // The bare request is 16 bytes, so the announcement writes 80 (64 + 16) with the request in a
    // 0x0202 frame. The 0x0302 answer's value, 640, becomes the length.
    const BlockPtr request{_BuildRapiRequest(2, nullptr, 0, 0x12000018, 3)};
    const Bytes wire = Bytes(contents(request.get()));
    // Two different codes with bit 31 set produce the same traffic, because neither code is put on
    // the wire.
    for (const std::uint32_t code : {0xC0000000u, 0x8000001Cu}) {
        device.script({onControl(registerWrite(16, 80)).data(usbFrame(0x0202, 0, wire)).accept(),
                       onBulkIn(64).send(usbFrame(0x0302, 640))});
        std::uint32_t length = 0;
        EXPECT_EQ(object.dklUSBSendRemoteAPICommand(code, 0, request.get(), 16, &length, 4, 10000),
                  dkOK);
        EXPECT_EQ(length, 640u);
    }
    // With bit 30 set, the code announces a 40-byte write: the control transfer carries 64 + 40 in
    // a 0x0203 frame. The 0x0303 answer's value, 0, is written to cameraResult.
    device.script({onControl(registerWrite(16, 64)).data(usbFrame(0x0203, 64 + 40)).accept(),
                   onBulkIn(64).send(usbFrame(0x0303, 0))});
    std::uint32_t cameraResult = 1;
    EXPECT_EQ(object.dklUSBSendRemoteAPICommand(0x4000004C, 40, nullptr, 0, &cameraResult, 4,
                                                15000),
              dkOK);
    EXPECT_EQ(cameraResult, 0u);
}

TEST_F(DispatchTest, NonStreamCommandChecksTheReplyEvenAfterAFailedExchange) {
    Bytes property(72);
    for (std::size_t i = 0; i < property.size(); ++i) property[i] = static_cast<std::uint8_t>(i);
    // 92 bytes is the 20-byte header plus the 72 property bytes the command asks for, so the size
    // check passes and the bytes are copied.
    const Bytes reply = test::wire::concat({le32({2, 0x22000001, 92, 0, 0}), property});
    device.script({onControl(registerWrite(16, 80)).accept(),
                   onBulkIn(92 + 64).send(usbFrame(0x0301, 0, reply))});
    Bytes destination(72, 0);
    RapiObject::MessageTags tags;
    EXPECT_EQ(object.runNonStreamCommand(command::GetCameraProperty, nullptr, 0,
                                         destination.data(), 72, "_rapiGetCameraProperty", &tags),
              dkOK);
    EXPECT_EQ(destination, property);
    EXPECT_NE(tags.request, 0u);

    hooks::TraceCapture trace;
    // After the stall, the reply is checked while still zeroed, and its identifier check turns the
    // failure into dkLLERROR_INVALID_PARAMETER. The exchange's error is still traced.
    device.script({onControl(registerWrite(16, 80)).stall()});
    EXPECT_EQ(object.runNonStreamCommand(command::GetCameraProperty, nullptr, 0,
                                         destination.data(), 72, "_rapiGetCameraProperty"),
              dkLLERROR_INVALID_PARAMETER);
    EXPECT_TRUE(trace.contains(
        "dklUSBSendRemoteAPICommand has error(2000002) in _rapiGetCameraProperty()."));

    // Failing either of the call's first two allocations yields dkLLERROR_MEMORY.
    for (const unsigned failing : {1u, 2u}) {
        hooks::failNth(hooks::Resource::Allocation, failing);
        EXPECT_EQ(object.runNonStreamCommand(command::GetCameraProperty, nullptr, 0,
                                             destination.data(), 72, "_rapiGetCameraProperty"),
                  dkLLERROR_MEMORY);
        hooks::clearFailures();
    }
}

}  // namespace
}  // namespace dk

namespace dk {
namespace {

// The RemoteAPI layer alone, with a usbWriteData that records the write phase it is handed and
// answers it with a reply carrying `writeErrCode`, so that the stream-out shape can be followed
// through the operation table.
class ShapeObject final : public RapiObject {
public:
    // Each operation outside the RemoteAPI layer returns dkOK and does nothing, so only the
    // layer's own code runs.
    std::uint32_t connect(std::uint16_t, NotificationCallback, std::uintptr_t) override {
        return dkOK;
    }
    std::uint32_t disconnect() override { return dkOK; }
    std::uint32_t noOperation(std::uint32_t) override { return dkOK; }
    std::uint32_t waitForIdle(std::uint32_t, std::uint32_t, std::uint32_t) override {
        return dkOK;
    }
    std::uint32_t setNotificationCallback(NotificationCallback, std::uintptr_t) override {
        return dkOK;
    }
    std::uint32_t openPort(const char*) override { return dkOK; }
    std::uint32_t closePort() override { return dkOK; }

    // Records the write flag and every byte handed over, then fills the reply with a 28-byte
    // answer: a header whose errCode word is writeErrCode, then two zero words.
    std::uint32_t usbWriteData(const void* data, std::uint32_t length, void* reply,
                               std::uint32_t replyLength) override {
        // Taken when the write starts, so the test can check the flag was set before the write.
        writeFlagSeen = m_writeDataRadyFlag;
        written = Bytes(static_cast<const std::uint8_t*>(data),
                        static_cast<const std::uint8_t*>(data) + length);
        const Bytes answer = le32({2, 0x22000024, replyLength, 0, writeErrCode, 0, 0});
        std::memcpy(reply, answer.data(), replyLength);
        return writeResult;
    }

    std::uint32_t writeFlagSeen = 0;
    std::uint32_t writeErrCode = 0;
    // Returned as the write's own result. Setting a failure here takes the write-failure path.
    std::uint32_t writeResult = dkOK;
    Bytes written;
};

// A second object is opened on the same device, so RapiObject's shapes can be driven directly
// against the script.
class ShapeTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        ASSERT_EQ(shapes.ScanMngrOpenPort(device.path().c_str()), dkOK);
    }
    void TearDown() override {
        shapes.ScanMngrClosePort();
        DispatchTest::TearDown();
    }

    ShapeObject shapes;
};

// exchangeStreamIn only passes the announced length (300) back. The read phase opens as a separate
// step, with nothing read yet. A failed exchange leaves length at its old value, 7.
TEST_F(ShapeTest, StreamInHandsTheLengthOverAndAReadPhaseOpensOnRequest) {
    const BlockPtr request{_BuildRapiRequest(2, nullptr, 4, 0x11001001, 5)};
    device.script({onControl(registerWrite(16, 84)).accept(),
                   onBulkIn(64).send(usbFrame(0x0302, 300))});
    std::uint32_t length = 0;
    EXPECT_EQ(shapes.exchangeStreamIn(command::GetPrintData, request.get(), &length,
                                      "baseGetPrintData"),
              dkOK);
    EXPECT_EQ(length, 300u);
    shapes.openReadPhase(length);
    EXPECT_EQ(shapes.m_total_data_length, 300u);
    EXPECT_EQ(shapes.m_readLength, 0u);
    EXPECT_EQ(shapes.m_readDataRadyFlag, 1u);

    hooks::TraceCapture trace;
    device.script({onControl(registerWrite(16, 84)).stall()});
    length = 7;
    EXPECT_EQ(shapes.exchangeStreamIn(command::GetPrintData, request.get(), &length,
                                      "baseGetPrintData"),
              dkLLERROR_COMMUNICATION);
    EXPECT_EQ(length, 7u);
    EXPECT_TRUE(trace.contains(
        "dklUSBSendRemoteAPICommand has error(2000002) in baseGetPrintData()."));
}

// The stream-out shape announces the request's size, hands the whole request to the object's own
// usbWriteData with the write flag set, and ends with the write phase reply's errCode.
TEST_F(ShapeTest, StreamOutAnnouncesThenWritesThroughTheObjectsOwnUsbWriteData) {
    // A 16 + 40 byte payload makes a 72-byte request, so the announcement carries 64 + 72.
    const BlockPtr request{_BuildRapiRequest(2, nullptr, 16 + 40, 0x12000024, 6)};
    const BlockPtr reply = RapiObject::allocWritePhaseReply();
    ASSERT_TRUE(reply);
    // The write phase reply is 28 bytes: 20 header bytes and two words.
    EXPECT_EQ(DkUtl_GetMemorySize(reply.get()), 28u);
    const Bytes announcement = usbFrame(0x0203, 64 + 72);
    // The result is the reply's errCode, both 0 and nonzero. The value 9 in the announcement's
    // answer has no effect on it.
    for (const std::uint32_t errCode : {0u, 0x80000003u}) {
        device.script({onControl(registerWrite(16, 64)).data(announcement).accept(),
                       onBulkIn(64).send(usbFrame(0x0303, 9))});
        shapes.writeErrCode = errCode;
        shapes.m_writeDataRadyFlag = 0;
        EXPECT_EQ(shapes.runStreamOutCommand(command::SetCustomizeData, request, reply,
                                             "setCustomizeData"),
                  errCode)
            << "the announcement's answer (9) is not judged";
        EXPECT_EQ(shapes.writeFlagSeen, 1u);
        EXPECT_EQ(shapes.written, contents(request.get()));
    }

    hooks::TraceCapture trace;
    // A failed usbWriteData is returned as is and traced under the write step.
    shapes.writeResult = dkLLERROR_COMMUNICATION;
    device.script({onControl(registerWrite(16, 64)).accept(),
                   onBulkIn(64).send(usbFrame(0x0303, 0))});
    EXPECT_EQ(shapes.runStreamOutCommand(command::SetCustomizeData, request, reply,
                                         "setCustomizeData"),
              dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains("baseUSBWriteData has error(2000002) in setCustomizeData()."));

    // Cleared first, so a flag still at 0 shows that no write phase began after the stalled
    // announcement.
    shapes.m_writeDataRadyFlag = 0;
    device.script({onControl(registerWrite(16, 64)).stall()});
    EXPECT_EQ(shapes.runStreamOutCommand(command::SetCustomizeData, request, reply,
                                         "setCustomizeData"),
              dkLLERROR_COMMUNICATION);
    EXPECT_EQ(shapes.m_writeDataRadyFlag, 0u) << "no write phase after a failed announcement";
    EXPECT_TRUE(trace.contains(
        "dklUSBSendRemoteAPICommand has error(2000002) in setCustomizeData()."));
}

}  // namespace
}  // namespace dk
