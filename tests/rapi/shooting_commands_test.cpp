// Shooting control and raw messages against the scripted device.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "rapi/command_fixture.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using test::Bytes;
using test::Kind;
using test::nonStreamCommand;
using test::onBulkIn;
using test::onControl;
using test::registerWrite;
using test::streamInCommand;
using test::wire::concat;
using test::wire::get32;
using test::wire::le32;
using test::wire::rapiReply;
using test::wire::usbFrame;

using ShootingTest = test::CommandTest;

// A release-control reply: the header, the echoed code, one more word, the data.
Bytes releaseReply(std::uint32_t errCode, std::uint32_t echoedCode, const Bytes& data,
                   std::uint32_t replyId = 0x22000013) {
    // The echoed code and the 0xDEAD word sit between the reply header and the data. Together with
    // the header they make the 28 bytes the cases below count ahead of the reply data, so four
    // data bytes give a 32-byte reply.
    return rapiReply(replyId, errCode, concat({le32({echoedCode, 0xDEAD}), data}));
}

// The register write announces the 64-byte frame header, the 16-byte request header, the code and
// size words, then the parameters: sizeOfParam 8 gives 64 + 24 + 8 = 96. The cast fits the value
// into the 16-bit length the register write takes.
std::vector<test::Step> releaseControlExchange(std::uint32_t sizeOfParam, const Bytes& reply) {
    return {onControl(registerWrite(16, static_cast<std::uint16_t>(64 + 24 + sizeOfParam)))
                .accept(),
            onBulkIn().send(usbFrame(0x0301, 0, reply))};
}

// Each case scripts its exchange, calls once and compares the request the camera saw with the
// expected identifier and payload. Stream-in cases announce no data, so no read phase follows
// them.
TEST_F(ShootingTest, RequestLayouts) {
    const Bytes block = {9, 8, 7, 6};
    Bytes inOut = {1, 2, 3, 4};
    std::uint32_t length = 77;
    struct Case {
        const char* name;
        std::function<std::uint32_t()> call;
        std::uint32_t requestId;
        Bytes payload;
        // streamIn picks a stream-in script that announces 0 bytes instead of a non-stream reply;
        // replyData is the data a non-stream reply returns.
        bool streamIn;
        Bytes replyData;
    };
    // With a null block, setDevelopParamSetting still sends its size in zero bytes.
    // getDevelopParamSetting sends the in-out buffer and receives the reply data back into it. The
    // stream-in requests carry a 0 word and the block size 5120 ahead of any arguments.
    const Case cases[] = {
        {"setUILock", [&] { return object.setUILock(0x00010002); }, 0x1200001B,
         le32({0x00010002}), false, {}},
        {"resetUILock", [&] { return object.resetUILock(); }, 0x1200001C, {}, false, {}},
        {"setDevelopParamSetting", [&] { return object.setDevelopParamSetting(4, block.data()); },
         0x12000019, block, false, {}},
        {"setDevelopParamSetting without data",
         [&] { return object.setDevelopParamSetting(6, nullptr); }, 0x12000019, Bytes(6, 0),
         false, {}},
        {"getDevelopParamSetting", [&] { return object.getDevelopParamSetting(4, inOut.data()); },
         0x1200001A, {1, 2, 3, 4}, false, {0xA1, 0xA2, 0xA3, 0xA4}},
        {"releaseControlGetViewFinderData",
         [&] { return object.releaseControlGetViewFinderData(&length); }, 0x12000018,
         le32({0, 5120}), true, {}},
        {"releaseControlGetReleaseData",
         [&] { return object.releaseControlGetReleaseData(11, 22, &length); }, 0x12000017,
         le32({0, 5120, 11, 22}), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payloadSize = static_cast<std::uint32_t>(c.payload.size());
        // The payload size of each case sizes the scripted exchange.
        device.script(c.streamIn ? streamInCommand(payloadSize, 0)
                                 : nonStreamCommand(c.requestId, payloadSize, c.replyData));
        // The length is reset to 77 before each call, so a stream-in call passes only if it writes
        // 0.
        length = 77;
        EXPECT_EQ(c.call(), dkOK);
        EXPECT_EQ(lastRequest(), expectedRequest(c.requestId, c.payload));
        if (c.streamIn) {
            EXPECT_EQ(length, 0u) << "an empty phase is reported and not opened";
            // The read-ready flag stays 0, so no usbReadData is owed after an empty phase.
            EXPECT_EQ(object.m_readDataRadyFlag, 0u);
        }
        // Every path, stream or not, must give the mutex back before returning.
        EXPECT_FALSE(mutexHeld());
    }
    // After the loop, the reply data of the getDevelopParamSetting case has replaced the bytes it
    // sent.
    EXPECT_EQ(inOut, Bytes({0xA1, 0xA2, 0xA3, 0xA4}));

    // The data requests carry the transfer block size of the function information.
    object.m_functionInfo.bytes[652] = 1;
    // Entry 0 of the capability table sits at byte 654, with byte 652 set to 1. The value
    // 0x80004000 turns into a block size of 16384 (0x4000) in the request.
    const Bytes entry = le32({0x80004000});
    std::memcpy(object.m_functionInfo.bytes + 654, entry.data(), 4);
    // Without the valid flag the table is not consulted, and the request keeps 5120.
    object.m_functionInfoValid = 1;
    device.script(streamInCommand(8, 0));
    EXPECT_EQ(object.releaseControlGetViewFinderData(&length), dkOK);
    // Offset 20 lies past the 16-byte request header and the leading 0 word, where the cases above
    // carry 5120.
    EXPECT_EQ(get32(lastRequest(), 20), 16384u);
}

// Unlike an empty phase, an announced phase of 30 bytes keeps the mutex taken by
// releaseControlGetReleaseData until usbReadData has taken the last byte, however the reads are
// split.
TEST_F(ShootingTest, ReleasedDataKeepsTheMutexUntilItsLastByte) {
    hooks::TraceCapture trace;
    std::uint32_t length = 0;
    // The request payload is 16 bytes (the 0 word, 5120, 1 and 2), and the reply announces 30
    // bytes of data.
    device.script(streamInCommand(16, 30));
    device.script({onBulkIn().send(Bytes(30, 0x5C))});
    ASSERT_EQ(object.releaseControlGetReleaseData(1, 2, &length), dkOK);
    EXPECT_EQ(length, 30u);
    Bytes buffer(30);
    // After 20 of 30 bytes the phase is still open, so the mutex is still held.
    ASSERT_EQ(object.usbReadData(buffer.data(), 20), dkOK);
    EXPECT_TRUE(mutexHeld());
    // The last 10 bytes end the phase and release the mutex.
    ASSERT_EQ(object.usbReadData(buffer.data() + 20, 10), dkOK);
    EXPECT_FALSE(mutexHeld());
    EXPECT_EQ(buffer, Bytes(30, 0x5C));
    for (const char* line :
         {"======================= dkLLCommObject::releaseControlGetReleaseData is "
          "called=========================",
          "@@@@@@@ Start Get Data "
          "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@",
          "======================= dkLLCommObject::releaseControlGetReleaseData "
          "exit========================="}) {
        // The entry line, the data-phase start line and the exit line are all traced for a
        // successful call.
        EXPECT_TRUE(trace.contains(line)) << line;
    }

    // 88 is 64 + 16 + 8, the viewfinder request with its two words; the stall makes the exchange
    // fail before any reply.
    device.script({onControl(registerWrite(16, 88)).stall()});
    length = 5;
    EXPECT_EQ(object.releaseControlGetViewFinderData(&length), dkLLERROR_COMMUNICATION);
    // A failed request leaves the caller's length as it was.
    EXPECT_EQ(length, 5u);
    EXPECT_TRUE(trace.contains("dklUSBSendRemoteAPICommand has error(2000002) in "
                               "baseReleaseControlGetViewFinderData()."));
}

// Each case scripts one request and reply, then checks the result, the host's reply buffer, the
// request bytes and the trace lines.
TEST_F(ShootingTest, ReleaseControlEx) {
    const Bytes param = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        std::uint32_t sizeOfParam;
        const void* param;
        std::uint32_t replySize;
        bool replyBuffer;
        Bytes reply;
        std::uint32_t result;
        Bytes replyData;  // what the host's reply buffer holds afterwards
    };
    const Bytes untouched(4, 0xEE);
    // The camera's error code is returned even when the echo is also wrong. A wrong echo, a reply
    // identifier other than 0x22000013, or data of other than replySize bytes each give
    // dkLLERROR_INVALID_PARAMETER with the buffer untouched. With replySize 0 or no buffer,
    // nothing is copied.
    const Case cases[] = {
        {"good", 8, param.data(), 4, true, releaseReply(0, 6, {0xB1, 0xB2, 0xB3, 0xB4}), dkOK,
         {0xB1, 0xB2, 0xB3, 0xB4}},
        {"no parameters, no reply data", 0, nullptr, 0, true, releaseReply(0, 6, {}), dkOK,
         untouched},
        {"no reply buffer", 0, nullptr, 4, false, releaseReply(0, 6, Bytes(4, 1)), dkOK,
         untouched},
        {"wrong echo", 8, param.data(), 4, true, releaseReply(0, 7, Bytes(4, 1)),
         dkLLERROR_INVALID_PARAMETER, untouched},
        {"camera error before the echo", 8, param.data(), 4, true,
         releaseReply(0x8000000F, 7, Bytes(4, 1)), 0x8000000Fu, untouched},
        {"wrong identifier", 8, param.data(), 4, true,
         releaseReply(0, 6, Bytes(4, 1), 0x22000014), dkLLERROR_INVALID_PARAMETER, untouched},
        {"reply of another size", 8, param.data(), 4, true, releaseReply(0, 6, Bytes(3, 1)),
         dkLLERROR_INVALID_PARAMETER, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks::TraceCapture trace;
        // Only the short reply, 31 bytes against 28 + 4 = 32, needs the bulk-in reset scripted
        // after it.
        device.script(releaseControlExchange(c.sizeOfParam, c.reply));
        // A reply that does not arrive whole is cleared from bulk-in.
        if (c.reply.size() != 28 + c.replySize) device.script({test::resetBulkIn()});
        Bytes replyData = untouched;
        EXPECT_EQ(object.releaseControlEx(6, c.sizeOfParam, c.param, c.replySize,
                                          c.replyBuffer ? replyData.data() : nullptr),
                  c.result);
        EXPECT_EQ(replyData, c.replyData);
        // The request carries the code, sizeOfParam and the first sizeOfParam bytes of param, and
        // no parameter bytes when it is 0.
        const Bytes params(param.begin(), param.begin() + c.sizeOfParam);
        EXPECT_EQ(lastRequest(),
                  expectedRequest(0x12000013, concat({le32({6, c.sizeOfParam}), params})));
        // %lx prints the result in lowercase hex, so 0x8000000F is traced as exit error(8000000f).
        char line[64];
        std::snprintf(line, sizeof line, "exit error(%lx) in baseReleaseControlEx().",
                      static_cast<unsigned long>(c.result));
        EXPECT_TRUE(trace.contains(line));
        EXPECT_TRUE(trace.contains("\tCode (6) sizeOfParam (" + std::to_string(c.sizeOfParam) +
                                   ") "));
        // line + 11 skips "exit error(", leaving for example "8000000f) in
        // baseReleaseControlEx().". That text follows " +++++++ error(" only when the call failed.
        EXPECT_EQ(trace.contains(std::string(" +++++++ error(") + (line + 11)),
                  c.result != dkOK);
        EXPECT_FALSE(mutexHeld());
    }
}

// Mended: host sizes are added in 64 bits and null blocks are refused, before anything is sent;
// a reply size whose reply cannot fit in 32 bits would otherwise get a reply buffer smaller
// than the data read from it.
TEST_F(ShootingTest, ReleaseControlExRefusals) {
    // Every call here is turned away before any transfer, as the empty transfer list at the end
    // shows.
    hooks::TraceCapture trace;
    std::uint8_t some[8] = {};
    // A nonzero sizeOfParam with a null parameter block is an invalid parameter.
    EXPECT_EQ(object.releaseControlEx(6, 4, nullptr, 0, nullptr), dkLLERROR_INVALID_PARAMETER);
    // replySize 0xFFFFFFF8 plus the 28 leading reply bytes is 0x100000014, beyond 32 bits, so the
    // reply buffer allocation reports dkLLERROR_MEMORY.
    EXPECT_EQ(object.releaseControlEx(6, 0, nullptr, 0xFFFFFFF8u, some), dkLLERROR_MEMORY);
    EXPECT_TRUE(trace.contains(
        "_AllocReceiveMessageBuffer err in dkLLCommObject::releaseControlEx()."));
    // Likewise, 0xFFFFFFF0 parameter bytes plus the 24 fixed request bytes pass 32 bits, and the
    // request allocation fails.
    EXPECT_EQ(object.releaseControlEx(6, 0xFFFFFFF0u, some, 0, nullptr), dkLLERROR_MEMORY);
    EXPECT_TRUE(trace.contains("DEmem_Calloc err in dkLLCommObject::releaseControlEx()."));
    // 64 + 24 + 0xFFFF exceeds the 16-bit length of one register write, so this is an invalid
    // parameter rather than a memory failure.
    const Bytes large(0xFFFF, 0);
    EXPECT_EQ(object.releaseControlEx(6, 0xFFFF, large.data(), 0, nullptr),
              dkLLERROR_INVALID_PARAMETER);
    EXPECT_TRUE(device.transfers().empty());
    EXPECT_FALSE(mutexHeld());
}

TEST_F(ShootingTest, UILockLinesAndAllocationFailures) {
    hooks::TraceCapture trace;
    // 84 is 64 + 16 + 4 for setUILock's one word. A stall here is reported as
    // dkLLERROR_INVALID_PARAMETER, not the communication error of the data requests.
    device.script({onControl(registerWrite(16, 84)).stall()});
    EXPECT_EQ(object.setUILock(1), dkLLERROR_INVALID_PARAMETER);
    EXPECT_TRUE(trace.contains("dklUSBSendRemoteAPICommand has error(2000002) in baseSetUILock()."));
    EXPECT_TRUE(trace.contains(
        "======================= dkLLCommObject::setUILock exit ========================="));
    struct Case {
        unsigned failing;
        const char* line;
    };
    // Failing the first allocation hits the request message and the second the receive message.
    // Each is traced by its own exit line after the entry banner.
    for (const Case c :
         {Case{1, "======================= dkLLCommObject::resetUILock exit with err pPCMessage == "
                  "NULL ========================="},
          Case{2, "======================= dkLLCommObject::resetUILock exit with err "
                  "pReceiveMessage == NULL ========================="}}) {
        trace.clear();
        hooks::failNth(hooks::Resource::Allocation, c.failing);
        EXPECT_EQ(object.resetUILock(), dkLLERROR_MEMORY);
        // Failures are cleared right after the call, so later allocations in the loop and the
        // checks succeed normally.
        hooks::clearFailures();
        EXPECT_TRUE(trace.contains(c.line)) << c.line;
        EXPECT_TRUE(trace.contains(
            "======================= dkLLCommObject::resetUILock is called========================="));
    }
    EXPECT_FALSE(mutexHeld());
}

// usbMessageTxRx carries the host's message unchanged and hands back the camera's whole reply,
// unread.
TEST_F(ShootingTest, RawMessageWithAReply) {
    hooks::TraceCapture trace;
    const Bytes message = test::wire::rapiRequest(0x12000001, 0x99);
    // The reply is 20 header bytes, 4 data bytes and 10 more, 34 in all, with identifier
    // 0x2FFFFFFF and error code 5.
    const Bytes reply = concat({rapiReply(0x2FFFFFFF, 5, Bytes(4, 0x42)), Bytes(10, 0x43)});
    // The register write of 64 + 16 carries the host's 16 bytes in a frame exactly as given. The
    // bulk read asks for the frame header plus the caller's 34 bytes.
    device.script({onControl(registerWrite(16, 64 + 16)).data(usbFrame(0x0201, 0, message))
                       .accept(),
                   onBulkIn(64 + 34).send(usbFrame(0x0301, 0, reply))});
    Bytes out(34, 0);
    EXPECT_EQ(object.usbMessageTxRx(message.data(), 16, out.data(), 34), dkOK);
    EXPECT_EQ(out, reply) << "no identifier or error code is checked";

    // A stalled announcement fails with dkLLERROR_COMMUNICATION, and the caller's buffer keeps its
    // 0x11 bytes.
    device.script({onControl(registerWrite(16, 64 + 16)).stall()});
    Bytes untouched(34, 0x11);
    EXPECT_EQ(object.usbMessageTxRx(message.data(), 16, untouched.data(), 34),
              dkLLERROR_COMMUNICATION);
    EXPECT_EQ(untouched, Bytes(34, 0x11));
    EXPECT_TRUE(trace.contains(
        "dklUSBSendRemoteAPICommand has error(2000002) in dklUSBMessageTxRx()."));
    // The exit banner is traced once per call, on success and on failure alike.
    EXPECT_EQ(trace.count(
                  "======================= dkLLCommObject::usbMessageTxRx exit ========================="),
              2u);
    EXPECT_FALSE(mutexHeld());
}

// usbMessagaTx gives the mutex back at once: its phase is read with the mutex taken around each
// read, and belongs to its thread.
TEST_F(ShootingTest, RawMessageWithADataPhase) {
    // The message is 28 bytes, the 16-byte header and three words, so the register write is 64 +
    // 28.
    const Bytes message = test::wire::rapiRequest(0x11000001, 1, le32({0, 5120, 0x46}));
    // The reply frame announces 48 bytes, which come as 16 and then 32. The last read is held back
    // by 1000 on the test clock.
    device.script({onControl(registerWrite(16, 64 + 28)).data(usbFrame(0x0202, 0, message))
                       .accept(),
                   onBulkIn(64).send(usbFrame(0x0302, 48)), onBulkIn().send(Bytes(16, 0x61)),
                   onBulkIn().send(Bytes(32, 0x61)).after(1000)});
    std::uint32_t length = 0;
    // usbMessagaTx returns once the 48 bytes are announced, with the total recorded and the mutex
    // free.
    ASSERT_EQ(object.usbMessagaTx(message.data(), 28, &length), dkOK);
    EXPECT_EQ(length, 48u);
    EXPECT_EQ(object.m_total_data_length, 48u);
    EXPECT_FALSE(mutexHeld());
    // While the phase is open, a read from any other thread is refused with dkLLERROR_NOT_READY.
    EXPECT_EQ(onAnotherThread([this] {
                  std::uint8_t byte;
                  return object.usbReadData(&byte, 1);
              }),
              dkLLERROR_NOT_READY)
        << "another thread does not read the phase";
    // On the owning thread, a new command is refused with dkLLERROR_BUSY until the phase is read.
    EXPECT_EQ(object.setUILock(1), dkLLERROR_BUSY) << "its own thread starts nothing else";
    Bytes buffer(48);
    // A partial read also ends with the mutex free, since it is taken only around each read.
    ASSERT_EQ(object.usbReadData(buffer.data(), 16), dkOK);
    EXPECT_FALSE(mutexHeld());
    // While a read is on its way the mutex is held; the clock stands still until that is seen.
    dk::clock::setSpeed(0);
    auto heldDuringRead = std::async(std::launch::async, [this] {
        const bool started = device.waitForTransfers(Kind::BulkIn, 3);
        const DWORD waited = WaitForSingleObject(object.m_mutex, 0);
        if (waited != WAIT_TIMEOUT) ReleaseMutex(object.m_mutex);
        dk::clock::advance(1000);
        // The result is true only if the read had started and the mutex was held elsewhere at that
        // moment.
        return started && waited == WAIT_TIMEOUT;
    });
    ASSERT_EQ(object.usbReadData(buffer.data() + 16, 32), dkOK);
    EXPECT_TRUE(heldDuringRead.get());
    // Normal speed is restored before the remaining checks.
    dk::clock::setSpeed(1000);
    EXPECT_EQ(buffer, Bytes(48, 0x61));
    // Reading all 48 bytes closes the phase and clears the flag.
    EXPECT_EQ(object.m_readDataRadyFlag, 0u);

    // An empty answer leaves an uncounted read: each usbReadData reads once under the mutex.
    device.script({onControl(registerWrite(16, 64 + 28)).accept(),
                   onBulkIn(64).send(usbFrame(0x0302, 0)), onBulkIn(8).send(Bytes(8, 0x62))});
    // The frame announces 0 bytes, yet the flag is left at 1. The 8 bytes are then read without
    // lowering it.
    ASSERT_EQ(object.usbMessagaTx(message.data(), 28, &length), dkOK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(object.m_readDataRadyFlag, 1u);
    ASSERT_EQ(object.usbReadData(buffer.data(), 8), dkOK);
    EXPECT_EQ(object.m_readDataRadyFlag, 1u);
    EXPECT_FALSE(mutexHeld());
    // abortTransfer(1), with a bulk-in reset scripted, is what brings the flag back to 0.
    device.script({test::resetBulkIn()});
    EXPECT_EQ(object.abortTransfer(1), dkOK);
    EXPECT_EQ(object.m_readDataRadyFlag, 0u);
}

// Mended: null messages, out-lengths and replies are refused, and so is a message too long for
// one register write, before anything is sent.
TEST_F(ShootingTest, RawMessageRefusals) {
    std::uint8_t message[16] = {};
    std::uint32_t length = 0;
    EXPECT_EQ(object.usbMessageTxRx(nullptr, 16, message, 16), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(object.usbMessageTxRx(message, 16, nullptr, 16), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(object.usbMessagaTx(nullptr, 16, &length), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(object.usbMessagaTx(message, 16, nullptr), dkLLERROR_INVALID_PARAMETER);
    // 0xFFFF - 64 + 1 is 65472 bytes; with the 64-byte frame header that makes 65536, one past the
    // 16-bit register write length.
    const Bytes tooLong(0xFFFF - 64 + 1, 0);
    EXPECT_EQ(object.usbMessageTxRx(tooLong.data(), static_cast<std::uint32_t>(tooLong.size()),
                                    message, 16),
              dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(object.usbMessagaTx(tooLong.data(), static_cast<std::uint32_t>(tooLong.size()),
                                  &length),
              dkLLERROR_INVALID_PARAMETER);
    // The stream-in requests need a place to write the announced length.
    std::uint32_t* noLength = nullptr;
    EXPECT_EQ(object.releaseControlGetViewFinderData(noLength), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(object.releaseControlGetReleaseData(1, 2, noLength), dkLLERROR_INVALID_PARAMETER);
    // None of the refusals reached the device or kept the mutex.
    EXPECT_TRUE(device.transfers().empty());
    EXPECT_FALSE(mutexHeld());

    hooks::TraceCapture trace;
    // The first allocation fails inside usbMessagaTx, and the trace text names dklUSBMessageTxRx.
    hooks::failNth(hooks::Resource::Allocation, 1);
    EXPECT_EQ(object.usbMessagaTx(message, 16, &length), dkLLERROR_MEMORY);
    hooks::clearFailures();
    EXPECT_TRUE(trace.contains("DEmem_Calloc has error in dklUSBMessageTxRx()."));
}

TEST_F(ShootingTest, LockTimeOutsAndTheirTraces) {
    // The holder keeps m_mutex on another thread, so every call below times out with
    // dkLLERROR_BUSY.
    std::optional<test::MutexHeldElsewhere> held(std::in_place, object.m_mutex);
    std::uint32_t length = 0;
    const std::uint8_t message[16] = {};
    struct Case {
        std::function<std::uint32_t()> call;
        const char* trace;  // null: none
    };
    // resetUILock is traced with the setUILock text, and the trace of setDevelopParamSetting is
    // not checked. usbMessageTxRx takes the 4-byte length word as its reply buffer.
    const Case cases[] = {
        {[&] { return object.setUILock(1); }, "WaitForSingleObject err in setUILock"},
        {[&] { return object.resetUILock(); }, "WaitForSingleObject err in setUILock"},
        {[&] { return object.releaseControlEx(1, 0, nullptr, 0, nullptr); },
         "WaitForSingleObject err in dkLLCommObject::releaseControlEx()."},
        {[&] { return object.releaseControlGetReleaseData(1, 2, &length); },
         "WaitForSingleObject err in releaseControlGetReleaseData"},
        {[&] { return object.usbMessageTxRx(message, 16, &length, 4); }, "WaitForSingleObject err"},
        {[&] { return object.usbMessagaTx(message, 16, &length); }, "WaitForSingleObject err"},
        {[&] { return object.setDevelopParamSetting(0, nullptr); }, nullptr},
    };
    for (const Case& c : cases) {
        hooks::TraceCapture trace;
        EXPECT_EQ(c.call(), dkLLERROR_BUSY);
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace)) << c.trace;
        }
    }
    // The holder is released before the final check, which shows that no call got past the lock to
    // the device.
    held.reset();
    EXPECT_TRUE(device.transfers().empty());
}

}  // namespace
}  // namespace dk
