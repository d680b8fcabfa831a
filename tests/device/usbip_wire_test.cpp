// The client's USB/IP messages against the kernel's layouts, written out byte by byte here.
#include "device/usbip_wire.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "support/usbip_peer.h"

namespace dk::device::usbip {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(UsbipWire, CommandsAreTheKernelsLayouts) {
    const auto import = encodeImportRequest("1-1");
    // Version 0x0111, OP_REQ_IMPORT 0x8003 and a zero status, then the bus id padded with zeros to
    // 32 bytes, for 40 in all.
    Bytes expected = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0, '1', '-', '1'};
    expected.resize(40, 0);
    EXPECT_EQ(Bytes(import.begin(), import.end()), expected);

    // GET_DESCRIPTOR(device, 64) on endpoint 0, as Linux first asks it.
    SubmitCommand control;
    control.seqnum = 7;
    // Busnum 1 in the high half, devnum 2 in the low.
    control.devid = 0x00010002;
    control.in = true;
    control.transferFlags = kTransferFlagDirIn;
    control.transferLength = 64;
    control.setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00};
    // An IN transfer sends no data, so the message is only the 48-byte header.
    const Bytes submit = encodeSubmit(control, {});
    // clang-format off
    const Bytes controlBytes = {
        0, 0, 0, 1,  0, 0, 0, 7,  0, 1, 0, 2,  0, 0, 0, 1,  0, 0, 0, 0,   // basic header
        0, 0, 2, 0,  0, 0, 0, 64, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,   // flags, length, frame,
                                                                          // packets, interval
        0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00};                  // setup, as USB has it
    // clang-format on
    EXPECT_EQ(submit, controlBytes);

    // A bulk-OUT transfer carries its data after the header; an interrupt one its interval.
    SubmitCommand out;
    // Direction is left at OUT, so bytes 12-19 hold direction 0 and endpoint 2.
    out.seqnum = 8;
    out.ep = 2;
    out.transferLength = 3;
    const Bytes bulk = encodeSubmit(out, Bytes{9, 8, 7});
    ASSERT_EQ(bulk.size(), 48u + 3);
    EXPECT_EQ(Bytes(bulk.begin() + 12, bulk.begin() + 20), (Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(Bytes(bulk.end() - 3, bulk.end()), (Bytes{9, 8, 7}));

    // Unlinks seqnum 7 with a message of its own seqnum 9; the victim's seqnum sits at offset 20
    // and the rest is zeros up to 48 bytes.
    const auto unlink = encodeUnlink(9, 0x00010002, 7);
    Bytes unlinkBytes = {0, 0, 0, 2, 0, 0, 0, 9, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    unlinkBytes.resize(48, 0);
    EXPECT_EQ(Bytes(unlink.begin(), unlink.end()), unlinkBytes);
}

TEST(UsbipWire, AnswersAreCheckedBeforeAnythingIsTrusted) {
    using test::usbip::retSubmit;
    struct Case {
        const char* name;
        Bytes header;
        bool accepted;
        std::int32_t status = 0;
        std::uint32_t actual = 0;
    };
    Bytes command = retSubmit(7, 0, 0);
    // Code 1 is CMD_SUBMIT, a client command, so it must be refused as an answer; 5 is no defined
    // code.
    command[3] = 1;
    Bytes unknown = retSubmit(7, 0, 0);
    unknown[3] = 5;
    const Case cases[] = {
        {"RET_SUBMIT", retSubmit(7, -32, 18), true, -32, 18},
        {"RET_UNLINK", test::usbip::retUnlink(9, -104), true, -104},
        {"a command, not an answer", command, false},
        {"unknown", unknown, false},
        {"a length above the cap", retSubmit(7, 0, (1u << 20) + 1), false},
        {"a negative length", retSubmit(7, 0, 0xFFFFFFFF), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = decodeAnswer(c.header);
        ASSERT_EQ(std::holds_alternative<Answer>(answer), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(std::get<Answer>(answer).status, c.status);
        EXPECT_EQ(std::get<Answer>(answer).actualLength, c.actual);
    }

    EXPECT_TRUE(
        std::holds_alternative<Malformed>(decodeImportHeader(Bytes{1, 0x10, 0, 3, 0, 0, 0, 0})))
        << "another version";
    EXPECT_TRUE(
        std::holds_alternative<Malformed>(decodeImportHeader(Bytes{1, 0x11, 0, 5, 0, 0, 0, 0})))
        << "a device list reply";
    // A header with the right version and OP_REP_IMPORT yields its status word, here 4.
    EXPECT_EQ(std::get<std::uint32_t>(decodeImportHeader(Bytes{1, 0x11, 0, 3, 0, 0, 0, 4})), 4u);
    Bytes record(312, 'x');
    EXPECT_TRUE(std::holds_alternative<Malformed>(decodeDeviceRecord(record)))
        << "bus id without NUL";
    record[0x100] = '2';
    record[0x101] = 0;
    record[0x123] = 3;
    record[0x127] = 4;
    // devid packs busnum 3 above devnum 4, giving 0x00030004.
    const auto device = std::get<ImportedDevice>(decodeDeviceRecord(record));
    EXPECT_EQ(device.busid, "2");
    EXPECT_EQ(device.devid(), 0x00030004u);
}

}  // namespace
}  // namespace dk::device::usbip
