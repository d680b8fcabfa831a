// The read and write data phases and abortTransfer against the scripted device.
#include <gtest/gtest.h>

#include <vector>

#include "rapi/command_fixture.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using test::Bytes;
using test::Kind;
using test::onBulkIn;
using test::resetBulkIn;
using test::resetBulkOut;
using test::streamInCommand;

Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

constexpr std::uint32_t kFileReadPayload = 8 + 2;  // mode, block size, "F" and its NUL

class DataPhaseTest : public test::CommandTest {
protected:
    // getFile("F") opens a phase of `length` bytes, and the camera has `data` ready to send.
    void openPhase(std::uint32_t length, const Bytes& data = {}) {
        device.script(streamInCommand(kFileReadPayload, length));
        if (!data.empty()) device.script({onBulkIn().send(data)});
        std::uint32_t announced = 0;
        ASSERT_EQ(object.getFile("F", &announced), dkOK);
        ASSERT_EQ(announced, length);
    }

    void expectNoPhase() {
        EXPECT_EQ(object.m_readDataRadyFlag, 0u);
        EXPECT_EQ(object.m_total_data_length, 0u);
        EXPECT_FALSE(mutexHeld());
    }

    std::size_t transfers(Kind kind) const { return device.transfers(kind).size(); }
};

// A phase is read in pieces of the host's choosing; the piece that completes it ends the phase
// and gives the mutex back, and a piece of length 0 touches nothing.
TEST_F(DataPhaseTest, PiecesEndThePhaseWhenTheyAddUpToItsLength) {
    struct Case {
        std::uint32_t length;
        std::vector<std::uint32_t> pieces;
    };
    const Case cases[] = {{10000, {5120, 4880}}, {100, {1, 98, 1}}, {7, {7}}, {50, {20, 0, 30}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes data = pattern(c.length, static_cast<std::uint8_t>(c.length));
        openPhase(c.length, data);
        hooks::TraceCapture trace;
        std::uint32_t offset = 0;
        for (const std::uint32_t piece : c.pieces) {
            const std::size_t readsBefore = transfers(Kind::BulkIn);
            Bytes buffer(piece + 1, 0xEE);
            ASSERT_EQ(object.usbReadData(buffer.data(), piece), dkOK);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + piece),
                      Bytes(data.begin() + offset, data.begin() + offset + piece));
            EXPECT_EQ(buffer[piece], 0xEE) << "nothing beyond the piece is written";
            EXPECT_EQ(transfers(Kind::BulkIn), readsBefore + (piece != 0 ? 1 : 0));
            offset += piece;
            if (offset < c.length) {
                EXPECT_EQ(object.m_readLength, offset);
                EXPECT_EQ(object.m_readDataRadyFlag, 1u);
                EXPECT_TRUE(mutexHeld()) << "the phase keeps the mutex";
            }
        }
        expectNoPhase();
        EXPECT_EQ(trace.count(
                      " @@@ dkLLCommObject::usbReadData Complete 2 "
                      "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@"),
                  1u);
        EXPECT_EQ(trace.count("\tdkLLCommObject::enter usbReadData"), c.pieces.size());
    }
}

TEST_F(DataPhaseTest, ReadWithoutAPhase) {
    hooks::TraceCapture trace;
    std::uint8_t buffer[4];
    EXPECT_EQ(object.usbReadData(buffer, 4), dkLLERROR_NOT_READY);
    EXPECT_TRUE(trace.contains(" m_readDataRadyFlag != TRUE err"));
    EXPECT_FALSE(mutexHeld()) << "the mutex taken for the call is given back";

    // Before the first connect there is no mutex: the wait fails at once.
    const HANDLE mutex = object.m_mutex;
    object.m_mutex = nullptr;
    EXPECT_EQ(object.usbReadData(buffer, 4), dkLLERROR_BUSY);
    EXPECT_TRUE(trace.contains(
        " m_total_data_length == 0 && WaitForSingleObject(m_mutex, "
        "kTimeOutForLLFunctionIsFinished) err"));
    object.m_mutex = mutex;
    EXPECT_EQ(transfers(Kind::BulkIn), 0u);
}

// Mended: a failed read ends the phase (its bytes are lost, so every later piece would be
// shifted) and resets bulk-in; the phase does not stay open, holding the mutex.
TEST_F(DataPhaseTest, AFailedReadEndsThePhaseAndResetsBulkIn) {
    struct Case {
        const char* name;
        std::uint32_t length;
        std::vector<test::Step> camera;
        std::vector<std::uint32_t> pieces;  // the last one fails
    };
    const Case cases[] = {
        {"the camera sends less than asked", 100, {onBulkIn().send(pattern(100))}, {64, 64}},
        {"the pipe stalls", 300, {onBulkIn().stall()}, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openPhase(c.length);
        device.script(c.camera);
        device.script({resetBulkIn()});
        Bytes buffer(64 * 2);
        for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
            ASSERT_EQ(object.usbReadData(buffer.data(), c.pieces[i]), dkOK);
        }
        EXPECT_EQ(object.usbReadData(buffer.data(), c.pieces.back()), dkLLERROR_COMMUNICATION);
        expectNoPhase();
        EXPECT_EQ(object.m_readLength, 0u);
        EXPECT_EQ(object.usbReadData(buffer.data(), 1), dkLLERROR_NOT_READY);
    }
}

// Mended: the end of a phase is judged against what is left, so a length that would wrap the
// count cannot keep the phase, and the mutex, for ever.
TEST_F(DataPhaseTest, TheCountOfAPhaseNeverWraps) {
    openPhase(0xFFFFFFFFu);
    object.m_readLength = 0xFFFFFF00u;  // as if that much had been read already
    device.script({onBulkIn().send(pattern(0x200))});
    Bytes buffer(0x200);
    EXPECT_EQ(object.usbReadData(buffer.data(), 0x200), dkOK);
    expectNoPhase();
}

// Mended: a phase belongs to the thread that opened it. Another thread neither reads it nor
// aborts it; it waits for the mutex as every other operation does.
TEST_F(DataPhaseTest, AnotherThreadNeitherReadsNorAbortsThePhase) {
    const Bytes data = pattern(64);
    openPhase(64, data);
    hooks::TraceCapture trace;
    const std::uint64_t start = dk::clock::now();
    EXPECT_EQ(onAnotherThread([this] {
                  std::uint8_t buffer[64];
                  return object.usbReadData(buffer, 64);
              }),
              dkLLERROR_BUSY);
    EXPECT_GE(dk::clock::now() - start, kTimeOutForLLFunctionIsFinished);
    EXPECT_EQ(onAnotherThread([this] { return object.waitForIdle(0, 0, 0); }), dkLLERROR_BUSY);
    EXPECT_EQ(onAnotherThread([this] { return object.abortTransfer(1); }),
              dkLLERROR_COMMUNICATION);
    EXPECT_EQ(transfers(Kind::BulkIn), 1u) << "only the stream-in answer was read";
    EXPECT_EQ(transfers(Kind::Control), 1u) << "no reset was sent";
    EXPECT_TRUE(mutexHeld());
    EXPECT_EQ(object.m_readDataRadyFlag, 1u);

    Bytes buffer(64);
    EXPECT_EQ(object.usbReadData(buffer.data(), 64), dkOK);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(onAnotherThread([this] {
                  std::uint8_t byte;
                  return object.usbReadData(&byte, 1);
              }),
              dkLLERROR_NOT_READY);
}

// Mended: a thread that ends with its phase pending leaves the mutex abandoned; the next thread
// to gain it ends that phase and clears the rest of its data from bulk-in before its own command.
TEST_F(DataPhaseTest, APhaseWhoseThreadEndedIsClearedByTheNextOperation) {
    std::thread([this] { openPhase(64); }).join();
    EXPECT_EQ(object.m_readDataRadyFlag, 1u);
    device.script({resetBulkIn()});
    device.script(test::nonStreamCommand(0x11000005, 2, {}));
    EXPECT_EQ(object.createDir("D"), dkOK);
    EXPECT_EQ(object.m_readDataRadyFlag, 0u);
    EXPECT_EQ(device.transfers(Kind::Control)[1].setup.wValue, 5) << "reset before the command";
    EXPECT_FALSE(mutexHeld());
}

// Mended: the owner of a pending phase that starts another waiting operation is refused at once,
// and the camera sees nothing; the phase goes on.
TEST_F(DataPhaseTest, TheOwnersOtherOperationsAreRefusedWhileItsPhaseIsPending) {
    const Bytes data = pattern(32);
    openPhase(32, data);
    std::uint32_t word = 0;
    std::uint16_t count = 1;
    std::uint8_t list[4 + 13] = {};
    ModelDescrip description;
    const std::uint8_t byte = 0;
    struct Case {
        const char* name;
        std::function<std::uint32_t()> call;
    };
    const Case cases[] = {
        {"createDir", [&] { return object.createDir("D"); }},
        {"getFile", [&] { return object.getFile("F", &word); }},
        {"putFile", [&] { return object.putFile("F", 1, 0, &byte); }},
        {"getDriveList",
         [&] { return object.getDriveList(reinterpret_cast<DriveList*>(list), &count); }},
        {"getCameraInfo", [&] { return object.getCameraInfo(kInfoBuzzerSetting, &word); }},
        {"getModelDescrip", [&] { return object.getModelDescrip(&description); }},
        {"waitForIdle", [&] { return object.waitForIdle(0, 0, 0); }},
        {"usbWriteData", [&] { return object.usbWriteData(&byte, 1, &word, 4); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), dkLLERROR_BUSY) << c.name;
    }
    EXPECT_EQ(object.noOperation(0), dkOK);
    EXPECT_EQ(transfers(Kind::Control), 1u) << "nothing reached the camera";

    Bytes buffer(32);
    EXPECT_EQ(object.usbReadData(buffer.data(), 32), dkOK);
    EXPECT_EQ(buffer, data);
    expectNoPhase();
}

TEST_F(DataPhaseTest, DisconnectFirstEndsItsOwnThreadsPhase) {
    hooks::setSystemVersion(6, 0);  // no shutdown request on this system
    openPhase(500);
    device.script({resetBulkIn()});
    EXPECT_EQ(object.disconnect(), dkOK);
    EXPECT_EQ(object.m_readDataRadyFlag, 0u);
    EXPECT_FALSE(mutexHeld());
}

TEST_F(DataPhaseTest, AbortTransfer) {
    hooks::TraceCapture trace;
    // Pipe 1 ends the phase, keeping its counts, and gives back the mutex the phase kept.
    openPhase(300, pattern(100));
    Bytes buffer(100);
    ASSERT_EQ(object.usbReadData(buffer.data(), 100), dkOK);
    device.script({resetBulkIn()});
    EXPECT_EQ(object.abortTransfer(1), dkOK);
    EXPECT_EQ(object.m_readDataRadyFlag, 0u);
    EXPECT_EQ(object.m_total_data_length, 300u);
    EXPECT_EQ(object.m_readLength, 100u);
    EXPECT_FALSE(mutexHeld());
    EXPECT_EQ(object.usbReadData(buffer.data(), 1), dkLLERROR_NOT_READY);

    // Pipe 2 clears the write flag; pipe 3 sends nothing and fails. Each gives back the one
    // ownership its caller had.
    struct Case {
        std::uint16_t pipe;
        std::vector<test::Step> camera;
        std::uint32_t result;
    };
    const Case cases[] = {{2, {resetBulkOut()}, dkOK},
                          {3, {}, dkLLERROR_COMMUNICATION},
                          {1, {resetBulkIn().stall()}, dkLLERROR_COMMUNICATION}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipe);
        trace.clear();
        device.script(c.camera);
        object.m_writeDataRadyFlag = 1;
        ASSERT_EQ(WaitForSingleObject(object.m_mutex, 0), WAIT_OBJECT_0);
        EXPECT_EQ(object.abortTransfer(c.pipe), c.result);
        EXPECT_FALSE(mutexHeld());
        EXPECT_EQ(object.m_writeDataRadyFlag, c.pipe == 2 ? 0u : 1u);
        EXPECT_EQ(trace.contains("DKUSB_SendShutDownRequest error in dklUSBDisconnectCamera()."),
                  c.result != dkOK);
    }
    object.m_writeDataRadyFlag = 0;

    // A phase that goes on after pipe 2 or 3 has given its mutex back takes the mutex for each
    // of its reads, and ends with the mutex free.
    openPhase(40, pattern(40));
    EXPECT_EQ(object.abortTransfer(3), dkLLERROR_COMMUNICATION);
    EXPECT_FALSE(mutexHeld());
    ASSERT_EQ(object.usbReadData(buffer.data(), 30), dkOK);
    EXPECT_FALSE(mutexHeld());
    ASSERT_EQ(object.usbReadData(buffer.data(), 10), dkOK);
    expectNoPhase();
}

TEST_F(DataPhaseTest, UsbWriteDataNeedsAnAnnouncement) {
    hooks::TraceCapture trace;
    std::uint8_t reply[28];
    const std::uint8_t data[4] = {};
    EXPECT_EQ(object.usbWriteData(data, 4, reply, 28), dkLLERROR_NOT_READY);
    EXPECT_TRUE(trace.contains("m_writeDataRadyFlag != TRUE err"));
    EXPECT_FALSE(mutexHeld());

    // Null host buffers are refused before anything is sent.
    for (const bool nullData : {true, false}) {
        object.m_writeDataRadyFlag = 1;
        EXPECT_EQ(object.usbWriteData(nullData ? nullptr : data, 4, nullData ? reply : nullptr,
                                      28),
                  dkLLERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(device.transfers().empty());
}

}  // namespace
}  // namespace dk
