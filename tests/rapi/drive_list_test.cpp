// The drive list against the scripted device: the drive-string shapes a camera may send, the
// per-drive queries and the host's record, byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rapi/command_fixture.h"

namespace dk {
namespace {

namespace hooks = platform::test;
using test::Bytes;
using test::Kind;
using test::nonStreamCommand;
using test::onBulkIn;
using test::resetBulkIn;
using test::streamInCommand;
using test::text;
using test::text0;
using test::wire::concat;
using test::wire::le32;

// Describes one drive the camera reports and how its per-drive query is scripted. rootPath is
// compared with the query's payload, which also carries a trailing NUL, so "A:\\" is sent as 4
// bytes.
struct Drive {
    std::string rootPath;  // what the per-drive query must send
    // A nonzero errCode scripts a reply that carries that error; entryBytes then expects both
    // values in the entry to stay 0.
    std::uint32_t errCode;  // of its reply
    // The two words the per-drive reply carries, little-endian. They reach the host's entry only
    // when errCode is 0.
    std::uint32_t values[2];
};

// A DriveEntry as the host must find it: 1, 1, the two values, the name's first byte.
Bytes entryBytes(const Drive& drive) {
    // Only a reply with errCode 0 lets the query's values into the entry. A failed query still
    // produces an entry, with zero values.
    const bool answered = drive.errCode == 0;
    // The entry opens with two 16-bit fields of 1, little-endian, so the bytes are 1, 0, 1, 0.
    // With the 8 value bytes and one name byte, each entry is 13 bytes.
    Bytes out = {1, 0, 1, 0};
    const Bytes values = le32({answered ? drive.values[0] : 0, answered ? drive.values[1] : 0});
    out.insert(out.end(), values.begin(), values.end());
    // The name byte is the root path's first character, for example 'A' for "A:\\". A path of just
    // "\\" (size 1), which an empty or missing drive string gives, puts 0 here.
    out.push_back(drive.rootPath.size() > 1 ? static_cast<std::uint8_t>(drive.rootPath[0]) : 0);
    return out;
}

using DriveListTest = test::CommandTest;

// Each case scripts the drive-strings stream-in and its data phase, then one query per drive that
// fits in the room. It checks the returned count, the host's record byte by byte, and the payload
// of each query.
TEST_F(DriveListTest, DriveStringShapes) {
    struct Case {
        const char* name;
        Bytes strings;  // the data phase the camera sends
        std::uint16_t room;
        std::uint16_t drives;
        std::vector<Drive> queried;
    };
    // 3 bytes for "A:" and its NUL, 28 'B's, and one closing zero make 32 bytes, the largest
    // length accepted. The closing zero ends the 28-character name, so the case expects two
    // drives.
    const Bytes full = concat({text0("A:"), Bytes(28, 'B'), Bytes(1, 0)});
    // room is the count passed in and drives is the count handed back. With less room than drives,
    // count still reports every drive, but only room entries are queried and written. With room 0,
    // nothing is queried and the record's count is 0.
    const Case cases[] = {
        {"one drive", concat({text0("A:"), Bytes(1, 0)}), 4, 1, {{"A:\\", 0, {10, 20}}}},
        {"first byte NUL", Bytes(1, 0), 4, 1, {{"\\", 0, {1, 2}}}},
        {"nothing sent", {}, 4, 1, {{"\\", 0, {3, 4}}}},
        {"three drives",
         concat({text0("A:"), text0("B:"), text0("CF"), Bytes(1, 0)}),
         3,
         3,
         {{"A:\\", 0, {1, 2}}, {"B:\\", 0, {3, 4}}, {"CF\\", 0, {5, 6}}}},
        {"less room than drives",
         concat({text0("A:"), text0("B:"), text0("C:"), Bytes(1, 0)}),
         2,
         3,
         {{"A:\\", 0, {1, 2}}, {"B:\\", 0, {3, 4}}}},
        {"no room", concat({text0("A:"), Bytes(1, 0)}), 0, 1, {}},
        {"32 bytes", full, 5, 2, {{"A:\\", 0, {1, 1}}, {std::string(28, 'B') + "\\", 0, {2, 2}}}},
        {"a failed query leaves its values 0",
         concat({text0("A:"), text0("B:"), Bytes(1, 0)}),
         2,
         2,
         {{"A:\\", 0x8000000C, {7, 7}}, {"B:\\", 0, {8, 9}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The drive-strings request has no payload, and its phase is as long as the strings the
        // camera sends.
        device.script(streamInCommand(0, static_cast<std::uint32_t>(c.strings.size())));
        // With no strings there is nothing to read, so no bulk-in step is scripted.
        if (!c.strings.empty()) {
            device.script({onBulkIn(static_cast<std::uint32_t>(c.strings.size())).send(c.strings)});
        }
        // Each queried drive gets one 0x11000009 exchange. Its payload is the root path plus NUL,
        // and its reply carries the drive's two values, or its error.
        for (const Drive& drive : c.queried) {
            device.script(nonStreamCommand(0x11000009,
                                           static_cast<std::uint32_t>(drive.rootPath.size() + 1),
                                           le32({drive.values[0], drive.values[1]}),
                                           drive.errCode));
        }
        // The host's record, one byte off alignment, with a guard byte after its room.
        Bytes memory(1 + 4 + 13 * c.room + 1, 0xCC);
        // count goes in as the room and comes back as the number of drives found, which can exceed
        // the room.
        std::uint16_t count = c.room;
        // The record starts one byte past an even address, so the object must write it without
        // relying on alignment.
        EXPECT_EQ(object.getDriveList(reinterpret_cast<DriveList*>(memory.data() + 1), &count),
                  dkOK);
        EXPECT_EQ(count, c.drives);
        Bytes expected = concat({Bytes(1, 0xCC), le32({static_cast<std::uint32_t>(
                                                      c.queried.size())})});
        // The record's count word is the number of entries written (queried drives), not the count
        // of drives returned through count.
        for (const Drive& drive : c.queried) {
            expected = concat({expected, entryBytes(drive)});
        }
        // The unused room and the trailing guard must all still read 0xCC.
        expected.resize(memory.size(), 0xCC);
        EXPECT_EQ(memory, expected);

        const auto controls = device.transfers(Kind::Control);
        // The per-drive queries are the last control transfers, in drive order. Each request's tag
        // (offset 12) is read back from the request itself, so only the rest of the layout is
        // compared.
        for (std::size_t k = 0; k < c.queried.size(); ++k) {
            const Bytes request = test::requestOf(controls[controls.size() - c.queried.size() + k]);
            EXPECT_EQ(request, test::wire::rapiRequest(0x11000009, test::wire::get32(request, 12),
                                                       text0(c.queried[k].rootPath)));
        }
        // After the list is built, no read phase stays open and the mutex is free.
        EXPECT_EQ(object.m_readDataRadyFlag, 0u);
        EXPECT_FALSE(mutexHeld());
    }
    // The drive-strings request is a bare header.
    EXPECT_EQ(test::requestOf(device.transfers(Kind::Control).front()),
              test::wire::rapiRequest(0x1100000A,
                                      test::wire::get32(
                                          test::requestOf(device.transfers(Kind::Control).front()),
                                          12)));
}

// Each case is refused with dkLLERROR_COMMUNICATION, leaves count at 1 and leaves the 17-byte
// record untouched.
TEST_F(DriveListTest, DriveStringsTheListCannotUse) {
    struct Case {
        const char* name;
        std::uint32_t length;
        Bytes strings;  // empty: none are read
        std::uint32_t result;
        const char* trace;
    };
    // A 31-character first string with its NUL fills all 32 bytes. 32 bytes with no NUL are also
    // refused. A 33-byte announcement is refused before its strings are read.
    const Case cases[] = {
        {"first string of 31 characters", 32, concat({Bytes(31, 'x'), Bytes(1, 0)}),
         dkLLERROR_COMMUNICATION, nullptr},
        {"32 bytes without a terminator", 32, Bytes(32, 'x'), dkLLERROR_COMMUNICATION, nullptr},
        // Mended: the unread bytes are cleared from bulk-in.
        {"33 bytes announced", 33, {}, dkLLERROR_COMMUNICATION,
         "ReadLength > sizeof(dkStr31) in _rapiGetLogicalDriveStrings()."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks::TraceCapture trace;
        device.script(streamInCommand(0, c.length));
        // When the strings are not read, the object resets bulk-in instead, so that reset is what
        // gets scripted.
        if (c.strings.empty()) {
            device.script({resetBulkIn()});
        } else {
            device.script({onBulkIn(c.length).send(c.strings)});
        }
        Bytes memory(4 + 13, 0xCC);
        std::uint16_t count = 1;
        EXPECT_EQ(object.getDriveList(reinterpret_cast<DriveList*>(memory.data()), &count),
                  c.result);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(memory, Bytes(4 + 13, 0xCC));
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace));
        }
        EXPECT_FALSE(mutexHeld());
    }
}

TEST_F(DriveListTest, FailuresOfTheDriveStringsRequest) {
    hooks::TraceCapture trace;
    Bytes memory(4 + 13, 0xCC);
    std::uint16_t count = 1;
    auto* list = reinterpret_cast<DriveList*>(memory.data());

    // Stalling the request's first control transfer fails the drive-strings request itself. The
    // trace carries the exchange's error code 2000002.
    device.script({test::onControl(test::registerWrite(16, 80)).stall()});
    EXPECT_EQ(object.getDriveList(list, &count), dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains(
        "dklUSBSendRemoteAPICommand has error(2000002) in _rapiGetLogicalDriveStrings()."));

    // Mended: a failed read of the strings ends the phase and resets bulk-in.
    device.script(streamInCommand(0, 10));
    // The read stall is followed by a bulk-in reset, and the phase must then be closed.
    device.script({onBulkIn().stall(), resetBulkIn()});
    EXPECT_EQ(object.getDriveList(list, &count), dkLLERROR_COMMUNICATION);
    EXPECT_TRUE(trace.contains(
        "baseUSBReadData has error(2000002) in _rapiGetLogicalDriveStrings()."));
    EXPECT_EQ(object.m_readDataRadyFlag, 0u);
    EXPECT_EQ(object.m_total_data_length, 0u);

    // No exchange is scripted for this call. Failing its first allocation yields dkLLERROR_MEMORY,
    // and the trace shows error 0 from the read step.
    hooks::failNth(hooks::Resource::Allocation, 1);
    EXPECT_EQ(object.getDriveList(list, &count), dkLLERROR_MEMORY);
    hooks::clearFailures();
    EXPECT_TRUE(trace.contains("baseUSBReadData has error(0) in _rapiGetLogicalDriveStrings()."));

    // Mended: null host pointers are refused before anything is sent.
    const std::size_t before = device.transfers().size();
    // Each null pointer is refused on its own, with no transfer, and count and the record keep
    // their values.
    EXPECT_EQ(object.getDriveList(nullptr, &count), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(object.getDriveList(list, nullptr), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(device.transfers().size(), before);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(memory, Bytes(4 + 13, 0xCC));
}

}  // namespace
}  // namespace dk
