// Storage and file commands against the scripted device: request layouts, results, refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rapi/command_fixture.h"
#include "rapi/rapi_object.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using test::Bytes;
using test::Kind;
using test::nonStreamCommand;
using test::streamInCommand;
using test::streamOutCommand;
using test::text;
using test::text0;
using test::wire::concat;
using test::wire::get32;
using test::wire::le32;
using test::wire::usbFrame;

// "a", "bc" and the list's own NUL.
constexpr char kPathList[] = "a\0bc\0";
// One entry with flags 0x40, name "abc" and second string "de", then the terminating entry.
constexpr char kSubtrees[] = "\x40" "abc\0de\0\0";

// Copies exactly size bytes, so the NULs inside a list are kept where a string constructor would
// stop at the first one.
Bytes listBytes(const char* list, std::size_t size) {
    return Bytes(list, list + size);
}

using StorageTest = test::CommandTest;

TEST(StorageLists, Sizes) {
    // The terminating entry is two zero bytes: the literal's explicit NUL and its implicit one.
    EXPECT_EQ(_LenDirSubtree("\x00"), 2u) << "the terminating entry alone";
    // 0x40, "abc", NUL, "de", NUL is 8 bytes, and the terminating entry makes 10.
    EXPECT_EQ(_LenDirSubtree(kSubtrees), 10u);
    // The entry with flags 0x01 counts 3 bytes (flag, "x", NUL) with no second string, while the
    // 0x40 entry counts 5 (flag, "y", NUL, "z", NUL): 10 + 3 + 5 = 18.
    EXPECT_EQ(_LenDirSubtree("\x40" "abc\0de\0" "\x01" "x\0" "\x40" "y\0z\0\0"), 10u + 3 + 5);
    // "a", NUL, "bc", NUL and the list's NUL give 2 + 3 + 1 = 6. An empty list is its NUL alone, 1
    // byte.
    EXPECT_EQ(_LenPathList(kPathList), 6u);
    EXPECT_EQ(_LenPathList(""), 1u);
}

// Every request of the family as it reaches the camera; stream-in commands announced 0 bytes
// here, so they open no phase.
TEST_F(StorageTest, RequestLayouts) {
    std::uint32_t length = 99;
    std::uint32_t handle = 0;
    struct Case {
        const char* name;
        std::function<std::uint32_t()> call;
        std::uint32_t requestId;
        Bytes payload;
        bool streamIn;
        Bytes replyData;
    };
    // sendPathRecord sends 168 zero bytes before the path; its 7 and 9 appear nowhere in the
    // payload. deleteFiles and setFileAttributes send the whole 6-byte list after any leading
    // word. getFile and getJpegParsingHeader differ only in the first word, 0 against 1. readFile
    // sends the handle, the block size and the requested size.
    const Case cases[] = {
        {"sendPathRecord", [&] { return object.sendPathRecord("A:\\DCIM", 7, 9); }, 0x12000011,
         concat({Bytes(168, 0), text0("A:\\DCIM")}), false, {}},
        {"createDir", [&] { return object.createDir("A:\\NEW"); }, 0x11000005, text0("A:\\NEW"),
         false, {}},
        {"removeDir", [&] { return object.removeDir("A:\\OLD"); }, 0x11000006, text0("A:\\OLD"),
         false, {}},
        {"deleteFiles", [&] { return object.deleteFiles(kPathList); }, 0x1100000D,
         listBytes(kPathList, 6), false, {}},
        {"setFileAttributes", [&] { return object.setFileAttributes(kPathList, 0x8021); },
         0x1100000E, concat({le32({0x8021}), listBytes(kPathList, 6)}), false, {}},
        {"openFile", [&] { return object.openFile("A:\\F.JPG", &handle); }, 0x11000012,
         text0("A:\\F.JPG"), false, le32({0x77})},
        {"seekFile", [&] { return object.seekFile(5, 1000, 2); }, 0x11000014, le32({5, 1000, 2}),
         false, {}},
        {"closeFile", [&] { return object.closeFile(5); }, 0x11000013, le32({5}), false, {}},
        {"getDir", [&] { return object.getDir(kSubtrees, &length); }, 0x1100000B,
         listBytes(kSubtrees, 10), true, {}},
        {"getFile", [&] { return object.getFile("A:\\F", &length); }, 0x11000001,
         concat({le32({0, 5120}), text0("A:\\F")}), true, {}},
        {"getJpegParsingHeader", [&] { return object.getJpegParsingHeader("A:\\F", &length); },
         0x11000001, concat({le32({1, 5120}), text0("A:\\F")}), true, {}},
        {"readFile", [&] { return object.readFile(5, 4096, &length); }, 0x11000015,
         le32({5, 5120, 4096}), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payloadSize = static_cast<std::uint32_t>(c.payload.size());
        // Stream-in cases announce no data; the others are answered with the case's reply data
        // under its own identifier.
        device.script(c.streamIn ? streamInCommand(payloadSize, 0)
                                 : nonStreamCommand(c.requestId, payloadSize, c.replyData));
        // The length is reset to 99 before each call, so a stream-in call passes only if it writes
        // 0.
        length = 99;
        EXPECT_EQ(c.call(), dkOK);
        EXPECT_EQ(lastRequest(), expectedRequest(c.requestId, c.payload));
        if (c.streamIn) {
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(object.m_readDataRadyFlag, 0u);
        }
        EXPECT_FALSE(mutexHeld());
    }
    // openFile's reply word 0x77 became the caller's handle.
    EXPECT_EQ(handle, 0x77u);
}

// The block size of the read requests follows capability entry 0 once function information has
// been fetched; the parsing header always asks for 5120.
TEST_F(StorageTest, ReadRequestsCarryTheTransferBlockSize) {
    // The same capability table setup as for the shooting requests: entry 0 holding 0x80004000
    // yields 16384.
    object.m_functionInfo.bytes[652] = 1;
    const Bytes entry = le32({0x80004000});
    std::memcpy(object.m_functionInfo.bytes + 654, entry.data(), 4);
    object.m_functionInfoValid = 1;
    std::uint32_t length = 0;
    device.script(streamInCommand(10, 0));
    // getFile and readFile use 16384 at offset 20, while getJpegParsingHeader keeps 5120 whatever
    // the table says.
    ASSERT_EQ(object.getFile("F", &length), dkOK);
    EXPECT_EQ(get32(lastRequest(), 20), 16384u);
    device.script(streamInCommand(10, 0));
    ASSERT_EQ(object.getJpegParsingHeader("F", &length), dkOK);
    EXPECT_EQ(get32(lastRequest(), 20), 5120u);
    device.script(streamInCommand(12, 0));
    ASSERT_EQ(object.readFile(1, 2, &length), dkOK);
    EXPECT_EQ(get32(lastRequest(), 20), 16384u);
}

// The local standard-time offset is applied in winter and summer alike, computed in 64 bits;
// mended: a time whose local value leaves the camera's signed 32-bit field is refused.
TEST_F(StorageTest, SetFileTimesSendsLocalStandardTime) {
    // The value sent is time minus secondsWest. For example, -3600 turns 1000000000 into
    // 1000003600, and 18000 turns it into 999982000.
    struct Case {
        long secondsWest;
        std::int32_t time;
        std::int64_t sent;  // 0: refused
    };
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    // Winter and summer times get the same 3600, with no seasonal shift. kMax + 3600 and kMin -
    // 3600 fall outside a signed 32-bit value, so those two are refused.
    const Case cases[] = {{-3600, 1000000000, 1000003600},  // winter
                          {-3600, 1120000000, 1120003600},  // summer
                          {18000, 1000000000, 999982000},
                          {3600, kMax, kMax - 3600},
                          {-3600, kMax, 0},
                          {3600, kMin, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        hooks::setTimezone(c.secondsWest);
        if (c.sent == 0) {
            // A refused call sends nothing, so no exchange is scripted for it.
            EXPECT_EQ(object.setFileTimes(kPathList, c.time), dkLLERROR_INVALID_PARAMETER);
            continue;
        }
        // The payload is the 4-byte time word plus the 6-byte path list.
        device.script(nonStreamCommand(0x1100000F, 4 + 6, {}));
        EXPECT_EQ(object.setFileTimes(kPathList, c.time), dkOK);
        // The sent value goes out as the bits of an unsigned 32-bit word.
        EXPECT_EQ(lastRequest(),
                  expectedRequest(0x1100000F,
                                  concat({le32({static_cast<std::uint32_t>(c.sent)}),
                                          listBytes(kPathList, 6)})));
    }
    EXPECT_FALSE(mutexHeld());
}

// Each case runs three exchanges: a camera error with a wrong identifier, a wrong identifier with
// no error, and a stalled register write.
TEST_F(StorageTest, RepliesAndFailedExchanges) {
    std::uint32_t handle = 0x5A5A5A5A;
    struct Case {
        const char* name;
        std::function<std::uint32_t()> call;
        std::uint32_t requestId;
        std::uint32_t payloadSize;
        std::uint32_t failedResult;  // after a failed exchange
        const char* failedTrace;
    };
    // "D" with its NUL is 2 bytes, sendPathRecord is 168 + 2 = 170, and a leading word plus the
    // 6-byte list is 10. The expected trace texts are those the commands emit, including
    // baseDeleteFiles for sendPathRecord and setFileAttributes.
    const Case cases[] = {
        {"createDir", [&] { return object.createDir("D"); }, 0x11000005, 2,
         dkLLERROR_INVALID_PARAMETER,
         "dklUSBSendRemoteAPICommand has error(2000002) in baseCreateDir()."},
        {"removeDir", [&] { return object.removeDir("D"); }, 0x11000006, 2,
         dkLLERROR_INVALID_PARAMETER,
         "dklUSBSendRemoteAPICommand has error(2000002) in baseRemoveDir()."},
        {"sendPathRecord", [&] { return object.sendPathRecord("D", 0, 0); }, 0x12000011, 170,
         dkLLERROR_INVALID_PARAMETER,
         "dklUSBSendRemoteAPICommand has error(2000002) in baseDeleteFiles()."},
        {"setFileAttributes", [&] { return object.setFileAttributes(kPathList, 1); },
         0x1100000E, 10, dkLLERROR_INVALID_PARAMETER,
         "dklUSBSendRemoteAPICommand has error(2000002) in baseDeleteFiles()."},
        {"setFileTimes", [&] { return object.setFileTimes(kPathList, 0); }, 0x1100000F, 10,
         dkLLERROR_INVALID_PARAMETER,
         "dklUSBSendRemoteAPICommand has error(2000002) in baseSetFileTimes()."},
        {"deleteFiles", [&] { return object.deleteFiles(kPathList); }, 0x1100000D, 6,
         dkLLERROR_INVALID_PARAMETER, "Delete file error(2000060) from camera"},
        {"openFile", [&] { return object.openFile("F", &handle); }, 0x11000012, 2,
         dkLLERROR_INVALID_PARAMETER,
         "dklUSBSendRemoteAPICommand has error(2000002) in _rapiMultiMsgProc()."},
        {"closeFile", [&] { return object.closeFile(1); }, 0x11000013, 4,
         dkLLERROR_INVALID_PARAMETER,
         "dklUSBSendRemoteAPICommand has error(2000002) in _rapiMultiMsgProc()."},
        // seekFile reports the exchange's own result and checks no reply.
        {"seekFile", [&] { return object.seekFile(1, 2, 3); }, 0x11000014, 12,
         dkLLERROR_COMMUNICATION, "dklUSBSendRemoteAPICommand has error(2000002) in seekFile()."},
    };
    // A zero offset keeps setFileTimes(kPathList, 0) in range in every pass.
    hooks::setTimezone(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks::TraceCapture trace;
        // The camera's error code passes unchanged, even with a wrong identifier.
        device.script(nonStreamCommand(c.requestId, c.payloadSize,
                                       c.requestId == 0x11000012 ? le32({1}) : Bytes{},
                                       0x8000000A, 0x2FFFFFFF));
        // openFile is given its one reply word, so only the error code and the identifier differ
        // from a good reply.
        EXPECT_EQ(c.call(), 0x8000000Au);
        // A wrong identifier with no error.
        device.script(nonStreamCommand(c.requestId, c.payloadSize,
                                       c.requestId == 0x11000012 ? le32({1}) : Bytes{}, 0,
                                       0x2FFFFFFF));
        // With no camera error, the identifier 0x2FFFFFFF alone makes the call fail.
        EXPECT_EQ(c.call(), dkLLERROR_INVALID_PARAMETER);
        // 80 + payloadSize covers the 64-byte frame, the 16-byte header and the payload. Stalling
        // it fails the exchange, which every command but seekFile reports as
        // dkLLERROR_INVALID_PARAMETER.
        device.script({test::onControl(test::registerWrite(
                           16, static_cast<std::uint16_t>(80 + c.payloadSize)))
                           .stall()});
        EXPECT_EQ(c.call(), c.failedResult);
        EXPECT_TRUE(trace.contains(c.failedTrace));
        EXPECT_FALSE(mutexHeld());
    }
    // The handle stays unchanged across all three failing openFile passes.
    EXPECT_EQ(handle, 0x5A5A5A5Au) << "a failed openFile leaves the handle as it was";
}

TEST_F(StorageTest, TagLinesOfTheHandleCommands) {
    hooks::TraceCapture trace;
    std::uint32_t handle = 0;
    // The reply is built with the value 0xABCD0123, which differs from the request's word at
    // offset 12. openFile traces both values but still succeeds with handle 9.
    const Bytes reply = test::wire::rapiReply(0x21000012, 0, le32({9}), 0xABCD0123);
    device.script({test::onControl(test::registerWrite(16, 82)).accept(),
                   test::onBulkIn(64 + 24).send(usbFrame(0x0301, 0, reply))});
    ASSERT_EQ(object.openFile("F", &handle), dkOK);
    EXPECT_EQ(handle, 9u);
    char line[64];
    // %.8x prints the request's word at offset 12 as eight lowercase hex digits, matching the form
    // of the traced line.
    std::snprintf(line, sizeof line, "\x81\x99" "Check Const" "\x81\x99" " (0x%.8x)->(0xabcd0123)",
                  get32(lastRequest(), 12));
    EXPECT_TRUE(trace.contains(line));
    device.script(nonStreamCommand(0x11000014, 12, {}));
    ASSERT_EQ(object.seekFile(9, 0, 0), dkOK);
    std::size_t checkLines = 0;
    // This counts trace lines that begin with the two prefix bytes and "Check".
    for (const std::string& t : trace.texts()) checkLines += t.rfind("\x81\x99" "Check", 0) == 0;
    EXPECT_EQ(checkLines, 2u) << "one line for each of openFile and seekFile";
    device.script(nonStreamCommand(0x1100000D, 6, {}));
    ASSERT_EQ(object.deleteFiles(kPathList), dkOK);
    // deleteFiles traces the camera's error code even when it is 0.
    EXPECT_TRUE(trace.contains("Delete file error(0) from camera"));
}

TEST_F(StorageTest, ReadCommandsTraceTheirBannersAndFailures) {
    std::uint32_t length = 77;
    struct Case {
        std::function<std::uint32_t()> call;
        std::uint32_t payloadSize;
        std::vector<const char*> lines;
    };
    // For getDir, MessageLength 0x1a is 26 = 16 + 10 and _LenDirSubtree gives 0xa. readFile has no
    // banners in its expected lines.
    const Case cases[] = {
        {[&] { return object.getFile("F", &length); }, 10,
         {"======================= dkLLCommObject::getFile is called=========================",
          "dklUSBSendRemoteAPICommand has error(2000002) in baseGetFile().",
          "======================= dkLLCommObject::getFile exit========================="}},
        {[&] { return object.getJpegParsingHeader("F", &length); }, 10,
         {"======================= dkLLCommObject::getJpegParsingHeader is "
          "called=========================",
          "dklUSBSendRemoteAPICommand has error(2000002) in baseGetJpegParsingHeader().",
          "======================= dkLLCommObject::getJpegParsingHeader exit "
          "========================="}},
        {[&] { return object.getDir(kSubtrees, &length); }, 10,
         {"======================= dkLLCommObject::getDir is called=========================",
          "pPCmsg->MessageLength(1a) _LenDirSubtree(dirSubtrees)(a) in baseGetDirs().",
          "dklUSBSendRemoteAPICommand has error(2000002) in baseGetDirs().",
          "======================= dkLLCommObject::getDir exit========================="}},
        {[&] { return object.readFile(1, 1, &length); }, 12,
         {"dklUSBSendRemoteAPICommand has error(2000002) in readFile()."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        hooks::TraceCapture trace;
        // The announcement is accepted, but the reply frame announces 5 bytes that never come
        // before the bulk-in reset, so each command fails with dkLLERROR_COMMUNICATION.
        device.script({test::onControl(test::registerWrite(
                                           16, static_cast<std::uint16_t>(80 + c.payloadSize)))
                           .accept(),
                       test::onBulkIn(64).send(usbFrame(0x0301, 5)), test::resetBulkIn()});
        EXPECT_EQ(c.call(), dkLLERROR_COMMUNICATION);
        EXPECT_EQ(length, 77u) << "the length is written only on success";
        EXPECT_FALSE(mutexHeld());
        // seen keeps the trace order, so the expected lines must appear in the listed order, each
        // as often as listed.
        std::vector<std::string> seen;
        for (const std::string& t : trace.texts()) {
            for (const char* line : c.lines) {
                if (t == line) seen.push_back(t);
            }
        }
        EXPECT_EQ(seen, std::vector<std::string>(c.lines.begin(), c.lines.end()));
    }
}

// Mended: null host pointers are refused after the mutex is gained and before anything is sent.
TEST_F(StorageTest, NullHostPointersAreRefused) {
    std::uint32_t word = 0;
    const std::uint8_t data[4] = {};
    // Each call passes one null pointer with the other arguments valid.
    const std::function<std::uint32_t()> calls[] = {
        [&] { return object.sendPathRecord(nullptr, 0, 0); },
        [&] { return object.getDir(nullptr, &word); },
        [&] { return object.getDir(kSubtrees, nullptr); },
        [&] { return object.createDir(nullptr); },
        [&] { return object.removeDir(nullptr); },
        [&] { return object.getFile(nullptr, &word); },
        [&] { return object.getFile("F", nullptr); },
        [&] { return object.getJpegParsingHeader(nullptr, &word); },
        [&] { return object.getJpegParsingHeader("F", nullptr); },
        [&] { return object.putFile(nullptr, 4, 0, data); },
        [&] { return object.putFile("F", 4, 0, nullptr); },
        [&] { return object.putFileEx(nullptr, 4, 0, 0, data); },
        [&] { return object.putFileEx("F", 4, 0, 0, nullptr); },
        [&] { return object.deleteFiles(nullptr); },
        [&] { return object.setFileAttributes(nullptr, 0); },
        [&] { return object.setFileTimes(nullptr, 0); },
        [&] { return object.openFile(nullptr, &word); },
        [&] { return object.openFile("F", nullptr); },
        [&] { return object.readFile(1, 1, nullptr); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        EXPECT_EQ(calls[i](), dkLLERROR_INVALID_PARAMETER) << "call " << i;
        EXPECT_FALSE(mutexHeld()) << "call " << i;
    }
    // None of the null-pointer calls reached the device.
    EXPECT_TRUE(device.transfers().empty());
}

// Mended: a request too long for one register write is refused before anything is sent.
TEST_F(StorageTest, RequestsLongerThanOneRegisterWriteAreRefused) {
    // 0xFFFF - 81 is 65454 characters. With the NUL, the 16-byte header and the 64-byte frame
    // header, the total is exactly 0xFFFF.
    const std::string longest(0xFFFF - 64 - 16 - 1, 'p');
    device.script(nonStreamCommand(0x11000005, static_cast<std::uint32_t>(longest.size() + 1), {}));
    EXPECT_EQ(object.createDir(longest.c_str()), dkOK);
    const std::string tooLong = longest + "p";
    // One more character gives 0x10000, past the 16-bit register write length.
    EXPECT_EQ(object.createDir(tooLong.c_str()), dkLLERROR_INVALID_PARAMETER);
    std::uint32_t length = 0;
    EXPECT_EQ(object.getFile(tooLong.c_str(), &length), dkLLERROR_INVALID_PARAMETER);
    // Only the accepted createDir made a control transfer; getFile is refused by the same length
    // limit.
    EXPECT_EQ(device.transfers(Kind::Control).size(), 1u);
    EXPECT_FALSE(mutexHeld());
}

// The write commands announce the request, then send it whole as the data frame.
TEST_F(StorageTest, WriteCommands) {
    hooks::TraceCapture trace;
    const Bytes data = {1, 2, 3, 4, 5};
    struct Case {
        std::function<std::uint32_t()> call;
        std::uint32_t mode;
    };
    // putFile always sends mode 2, while putFileEx sends the mode it is given, here 7.
    const Case cases[] = {{[&] { return object.putFile("A:\\F", 5, 100, data.data()); }, 2},
                          {[&] { return object.putFileEx("A:\\F", 5, 7, 100, data.data()); }, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The announcement's refusal (5) is not judged: the write phase's reply decides.
        device.script(streamOutCommand(0x11000003, 16 + 12 + 5 + 5, 0, 5));
        EXPECT_EQ(c.call(), dkOK);
        // The last bulk-out transfer is the data frame: the 64-byte frame header, then the
        // request.
        const Bytes frame = device.transfers(Kind::BulkOut).back().data;
        const Bytes request(frame.begin() + 64, frame.end());
        EXPECT_EQ(frame, usbFrame(0x0403, 0, request));
        // The word at offset 12 is taken from the sent request itself, so any value there passes.
        // The payload is mode, offset 100, length 5, the path and the data.
        EXPECT_EQ(request, test::wire::rapiRequest(
                               0x11000003, get32(request, 12),
                               concat({le32({c.mode, 100, 5}), text0("A:\\F"), data})));
        EXPECT_FALSE(mutexHeld());
        // A completed write leaves the write-ready flag cleared.
        EXPECT_EQ(object.m_writeDataRadyFlag, 0u);
    }
    // The path, offset and length lines are traced with their exact trailing characters.
    EXPECT_TRUE(trace.contains("***** file path A:\\F ********\n\r."));
    EXPECT_TRUE(trace.contains("*****\t\toffset 100 *****\n\r."));
    EXPECT_TRUE(trace.contains("*****\t\tlength 5 *****\n\r."));
    // Over both cases, the putFile call banner and the putFileEx exit banner each appear once.
    EXPECT_EQ(trace.count("======================= dkLLCommObject::putFile call ========================="),
              1u);
    EXPECT_EQ(trace.count("======================= dkLLCommObject::putFileEx exit ========================="),
              1u);

    // The write phase reply's errCode is the result.
    device.script(streamOutCommand(0x11000003, 16 + 12 + 2 + 5, 0x8000002B));
    EXPECT_EQ(object.putFile("F", 5, 0, data.data()), 0x8000002Bu);

    // The largest write is sent; one byte more is refused before anything is sent.
    const Bytes largest(65536, 0xA5);
    device.script(streamOutCommand(0x11000003, 16 + 12 + 2 + 65536));
    // 65536 data bytes go out as one bulk-out frame of 64 + 16 + 12 + 2 + 65536 bytes.
    EXPECT_EQ(object.putFile("F", 65536, 0, largest.data()), dkOK);
    EXPECT_EQ(device.transfers(Kind::BulkOut).back().data.size(), 64u + 16 + 12 + 2 + 65536);
    const std::size_t before = device.transfers().size();
    // 65537 data bytes are refused, and the transfer count stays where it was.
    EXPECT_EQ(object.putFile("F", 65537, 0, largest.data()), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(device.transfers().size(), before);

    trace.clear();
    // putFile's announcement is a register write of 64. Stalling it gives dkLLERROR_COMMUNICATION
    // and the basePutFile trace line.
    device.script({test::onControl(test::registerWrite(16, 64)).stall()});
    EXPECT_EQ(object.putFile("F", 5, 0, data.data()), dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains("dklUSBSendRemoteAPICommand has error(2000002) in basePutFile()."));
    EXPECT_FALSE(mutexHeld());
}

TEST_F(StorageTest, LockTimeOutsAndTheirTraces) {
    // The holder keeps m_mutex on another thread, so each call below times out with
    // dkLLERROR_BUSY.
    std::optional<test::MutexHeldElsewhere> held(std::in_place, object.m_mutex);
    std::uint32_t length = 0;
    const std::uint8_t byte = 0;
    struct Case {
        std::function<std::uint32_t()> call;
        const char* trace;  // null: none
    };
    const Case cases[] = {
        {[&] { return object.getFile("F", &length); }, "WaitForSingleObject err in getFile"},
        {[&] { return object.getJpegParsingHeader("F", &length); },
         "WaitForSingleObject err in getJpegParsingHeader"},
        {[&] { return object.putFileEx("F", 1, 0, 0, &byte); }, "WaitForSingleObject err"},
        {[&] { return object.createDir("D"); }, nullptr},
    };
    for (const Case& c : cases) {
        hooks::TraceCapture trace;
        EXPECT_EQ(c.call(), dkLLERROR_BUSY);
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace)) << c.trace;
        } else {
            // createDir leaves no trace line at all when the lock times out.
            EXPECT_TRUE(trace.texts().empty());
        }
    }
    // The holder is released before checking that no call reached the device.
    held.reset();
    EXPECT_TRUE(device.transfers().empty());
}

}  // namespace
}  // namespace dk
