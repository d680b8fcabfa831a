// Print and customize commands against the scripted device.
#include <gtest/gtest.h>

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
using test::onControl;
using test::registerWrite;
using test::streamInCommand;
using test::streamOutCommand;
using test::wire::concat;
using test::wire::get32;
using test::wire::le32;

using PrintCustomizeTest = test::CommandTest;

// Counts captured trace lines that begin with the prefix below. rfind with position 0 can only
// match at the start, so it acts as a starts-with test, and the bool adds 0 or 1.
std::size_t checkConstLines(const hooks::TraceCapture& trace) {
    std::size_t lines = 0;
    for (const std::string& t : trace.texts()) lines += t.rfind("\x81\x99" "Check Const", 0) == 0;
    return lines;
}

// Each command must send its request identifier with the given payload. A non-stream command logs
// exactly one check line, from its reply check. A stream-in command logs none, writes the
// announced length (0 here) and opens no phase.
TEST_F(PrintCustomizeTest, RequestLayouts) {
    const Bytes data = {5, 6, 7};
    // Starting at 9 shows that a stream-in call overwrites the length with the announced 0.
    std::uint32_t length = 9;
    struct Case {
        const char* name;
        std::function<std::uint32_t()> call;
        std::uint32_t requestId;
        Bytes payload;
        bool streamIn;
    };
    // putPrintData with a null buffer and length 5 sends 5 zero bytes, matching how
    // _BuildRapiRequest fills a null payload. getPrintData sends one word, 5120. getCustomizeData
    // sends 0, its code, 5120, 5120.
    const Case cases[] = {
        {"1002", [&] { return object.sendPrintCommand1002(); }, 0x12001002, {}, false},
        {"1003", [&] { return object.sendPrintCommand1003(); }, 0x12001003, {}, false},
        {"1005", [&] { return object.sendPrintCommand1005(); }, 0x11001005, {}, false},
        {"1006", [&] { return object.sendPrintValue1006(0x01020304); }, 0x11001006,
         le32({0x01020304}), false},
        {"1007", [&] { return object.sendPrintValue1007(7); }, 0x11001007, le32({7}), false},
        {"putPrintData", [&] { return object.putPrintData(3, data.data()); }, 0x11001004, data,
         false},
        {"putPrintData, empty", [&] { return object.putPrintData(0, nullptr); }, 0x11001004, {},
         false},
        {"putPrintData, zeros", [&] { return object.putPrintData(5, nullptr); }, 0x11001004,
         Bytes(5, 0), false},
        {"getPrintData", [&] { return object.getPrintData(&length); }, 0x11001001, le32({5120}),
         true},
        {"getCustomizeData", [&] { return object.getCustomizeData(0x31, &length); }, 0x12000023,
         le32({0, 0x31, 5120, 5120}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks::TraceCapture trace;
        const auto payloadSize = static_cast<std::uint32_t>(c.payload.size());
        // Stream-in cases announce a phase of 0 bytes, so no read phase follows.
        device.script(c.streamIn ? streamInCommand(payloadSize, 0)
                                 : nonStreamCommand(c.requestId, payloadSize, {}));
        length = 9;
        EXPECT_EQ(c.call(), dkOK);
        EXPECT_EQ(lastRequest(), expectedRequest(c.requestId, c.payload));
        EXPECT_EQ(checkConstLines(trace), c.streamIn ? 0u : 1u);
        if (c.streamIn) {
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(object.m_readDataRadyFlag, 0u);
        }
        EXPECT_FALSE(mutexHeld());
    }
}

// getPrintData announces 6 bytes and returns still holding the mutex, which the read phase keeps
// until its last byte is read.
TEST_F(PrintCustomizeTest, PrintDataPhaseAndFailures) {
    hooks::TraceCapture trace;
    std::uint32_t length = 0;
    device.script(streamInCommand(4, 6));
    device.script({test::onBulkIn().send({1, 2, 3, 4, 5, 6})});
    ASSERT_EQ(object.getPrintData(&length), dkOK);
    EXPECT_EQ(length, 6u);
    EXPECT_TRUE(mutexHeld());
    Bytes buffer(6);
    ASSERT_EQ(object.usbReadData(buffer.data(), 6), dkOK);
    EXPECT_EQ(buffer, Bytes({1, 2, 3, 4, 5, 6}));

    // Each command's first control transfer carries 64 plus its request's length: 84 for a 4-byte
    // payload (16 + 4), 96 for a 16-byte payload, 80 for a bare 16-byte request.
    device.script({onControl(registerWrite(16, 84)).stall()});
    EXPECT_EQ(object.getPrintData(&length), dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains("dklUSBSendRemoteAPICommand has error(2000002) in baseGetPrintData()."));
    device.script({onControl(registerWrite(16, 96)).stall()});
    EXPECT_EQ(object.getCustomizeData(1, &length), dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains("dklUSBSendRemoteAPICommand has error(2000002) in getCustomizeData()."));
    device.script({onControl(registerWrite(16, 80)).stall()});
    // The print command checks its reply even after the exchange fails. The still-zero reply has
    // the wrong identifier, so the result is dkLLERROR_INVALID_PARAMETER rather than a
    // communication error.
    EXPECT_EQ(object.sendPrintCommand1002(), dkLLERROR_INVALID_PARAMETER);
    EXPECT_TRUE(trace.contains("dklUSBSendRemoteAPICommand has error(2000002) in _rapiMultiMsgProc()."));
    // The failed calls leave length at the 6 the phase announced.
    EXPECT_EQ(length, 6u);
    EXPECT_FALSE(mutexHeld());
}

// One 0x12000021 exchange fills the 20-byte header. Then one 0x12000022 exchange per entry fills
// 16 bytes each, and the first entry whose reply carries an error stops the loop with that error.
TEST_F(PrintCustomizeTest, CustomizeDataInfo) {
    const Bytes header = le32({1, 2, 3, 4, 5});
    const Bytes entries[] = {le32({10, 11, 12, 13}), le32({20, 21, 22, 23}),
                             le32({30, 31, 32, 33})};
    struct Case {
        const char* name;
        std::uint32_t count;
        bool entryBuffer;
        // Counts from 1, so 2 means the second entry.
        std::uint32_t failingEntry;  // its reply carries an error; 0: none
        std::uint32_t result;
        std::size_t entriesAsked;
    };
    // Without an entry buffer, a nonzero count is refused only after the header has been fetched,
    // and no entry is asked for. When the second entry fails, only the first is filled.
    const Case cases[] = {
        {"three entries", 3, true, 0, dkOK, 3},
        {"no entries, no buffer", 0, false, 0, dkOK, 0},
        {"entries without a buffer", 2, false, 0, dkLLERROR_INVALID_PARAMETER, 0},
        {"the second entry fails", 3, true, 2, 0x80000021u, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.script(nonStreamCommand(0x12000021, 0, header));
        for (std::size_t i = 0; i < c.entriesAsked; ++i) {
            device.script(nonStreamCommand(0x12000022, 0, entries[i],
                                           i + 1 == c.failingEntry ? 0x80000021u : 0));
        }
        Bytes headerOut(20, 0xEE);
        Bytes entriesOut(3 * 16, 0xEE);
        EXPECT_EQ(object.getCustomizeDataInfo(headerOut.data(), c.count,
                                              c.entryBuffer ? entriesOut.data() : nullptr),
                  c.result);
        // The header is copied in every case, including the refusals.
        EXPECT_EQ(headerOut, header);
        for (std::size_t i = 0; i < 3; ++i) {
            // An entry is written only if there is a buffer, it was asked for, and its reply
            // carried no error. Every other slot keeps 0xEE.
            const bool filled = c.entryBuffer && i < c.entriesAsked && i + 1 != c.failingEntry;
            EXPECT_EQ(Bytes(entriesOut.begin() + 16 * i, entriesOut.begin() + 16 * (i + 1)),
                      filled ? entries[i] : Bytes(16, 0xEE))
                << i;
        }
        EXPECT_FALSE(mutexHeld());
    }
}

// The announced write is 32 + 3 bytes: the 16-byte request header, four payload words and the 3
// data bytes. The bulk-out frame carries the request after its first 64 bytes.
TEST_F(PrintCustomizeTest, SetCustomizeData) {
    const Bytes data = {1, 2, 3};
    device.script(streamOutCommand(0x12000024, 32 + 3));
    EXPECT_EQ(object.setCustomizeData(4, 0x31, 3, 0x77, data.data()), dkOK);
    const Bytes frame = device.transfers(Kind::BulkOut).back().data;
    const Bytes request(frame.begin() + 64, frame.end());
    // The payload puts the data length (3) after the value 0x77, not in the order the arguments
    // were given.
    EXPECT_EQ(request, test::wire::rapiRequest(0x12000024, get32(request, 12),
                                               concat({le32({4, 0x31, 0x77, 3}), data})));

    // An error in the write phase reply becomes the call's result.
    device.script(streamOutCommand(0x12000024, 32 + 3, 0x80000030u));
    EXPECT_EQ(object.setCustomizeData(4, 0x31, 3, 0x77, data.data()), 0x80000030u);

    // 8192 data bytes are accepted. 8193 is refused before any transfer.
    const Bytes largest(8192, 0x3C);
    device.script(streamOutCommand(0x12000024, 32 + 8192));
    EXPECT_EQ(object.setCustomizeData(0, 1, 8192, 0, largest.data()), dkOK);
    const std::size_t before = device.transfers().size();
    const Bytes tooLarge(8193, 0x3C);
    EXPECT_EQ(object.setCustomizeData(0, 1, 8193, 0, tooLarge.data()),
              dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(device.transfers().size(), before);
    EXPECT_FALSE(mutexHeld());
}

// Mended: null out-lengths and data are refused, and host lengths are added in 64 bits, before
// anything is sent.
TEST_F(PrintCustomizeTest, Refusals) {
    EXPECT_EQ(object.getPrintData(nullptr), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(object.getCustomizeData(1, nullptr), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(object.setCustomizeData(0, 1, 4, 0, nullptr), dkLLERROR_INVALID_PARAMETER);
    // 0xFFFFFFF0 plus the 16-byte request header is 0x100000000 in 64 bits, so the size does not
    // wrap to a small value. The call fails with dkLLERROR_MEMORY.
    EXPECT_EQ(object.putPrintData(0xFFFFFFF0u, nullptr), dkLLERROR_MEMORY);
    EXPECT_EQ(object.putPrintData(0xFFFF, nullptr), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(object.setDevelopParamSetting(0xFFFFFFF0u, nullptr), dkLLERROR_MEMORY);
    EXPECT_EQ(object.getDevelopParamSetting(0xFFFF, nullptr), dkLLERROR_INVALID_PARAMETER);
    // None of the refused calls reached the device, and none left the mutex taken.
    EXPECT_TRUE(device.transfers().empty());
    EXPECT_FALSE(mutexHeld());
}

TEST_F(PrintCustomizeTest, LockTimeOuts) {
    // While another thread holds the object's mutex, getCustomizeDataInfo times out with
    // dkLLERROR_COMMUNICATION, while sendPrintCommand1003 returns dkLLERROR_BUSY.
    std::optional<test::MutexHeldElsewhere> held(std::in_place, object.m_mutex);
    std::uint8_t header[20];
    EXPECT_EQ(object.getCustomizeDataInfo(header, 0, nullptr), dkLLERROR_COMMUNICATION);
    EXPECT_EQ(object.sendPrintCommand1003(), dkLLERROR_BUSY);
    held.reset();

    // The owner of a pending phase is refused with dkLLERROR_BUSY, slot 46 included.
    std::uint32_t length = 0;
    device.script(streamInCommand(4, 10));
    ASSERT_EQ(object.getPrintData(&length), dkOK);
    // The owner of the 10-byte phase is refused at once. abortTransfer(1) then resets bulk-in, so
    // the only two control transfers are the getPrintData request and that reset.
    EXPECT_EQ(object.getCustomizeDataInfo(header, 0, nullptr), dkLLERROR_BUSY);
    device.script({test::resetBulkIn()});
    EXPECT_EQ(object.abortTransfer(1), dkOK);
    EXPECT_EQ(device.transfers(Kind::Control).size(), 2u);
}

}  // namespace
}  // namespace dk
