// Every slot of the operation table, called through the table as a host does, against the
// simulated camera with valid arguments: each returns dkOK and has its effect on the camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "sim/camera_state.h"
#include "support/jpeg.h"
#include "support/notification_recorder.h"
#include "support/sim_session.h"
#include "support/slot_call.h"
#include "support/usbip_peer.h"
#include "support/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using dk::test::wire::get32;
using dk::test::wire::le32;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u32p = std::uint32_t*;

// A picture already on the simulated camera. Slots 9, 10 and 33 each read it, and the raw read
// through slot 33 must return exactly the bytes slot 9 returned.
constexpr char kPicture[] = "A:\\DCIM\\100TOVIK\\IMG_0001.JPG";
constexpr char kFolder[] = "A:\\SLOTS";
constexpr char kFile[] = "A:\\SLOTS\\F.BIN";
// The explicit \0 and the literal's terminator together end the path list with two NULs; sizeof is
// 16, 14 characters plus both.
constexpr char kFileList[] = "A:\\SLOTS\\F.BIN\0";  // with the list's own NUL

// Adds a record of which slots have returned dkOK, so the test's last loop can check that every
// slot except 20 was reached through the table.
class AllSlots : public dk::test::SimSession {
protected:
    // Calls slot `slot` through the table; a slot counts once it has returned dkOK.
    template <typename... Args>
    u32 call(int slot, Args... args) {
        // callSlot reaches the function by its index in the table, as a host holding only the
        // table does, not through the named members.
        const u32 result = dk::test::callSlot(object, slot, args...);
        EXPECT_EQ(result, dkOK) << "slot " << slot;
        // Only a success marks the slot. A failure is reported here and leaves the slot unmarked,
        // so the final loop names it a second time.
        if (result == dkOK) succeeded_[static_cast<std::size_t>(slot)] = true;
        return result;
    }

    // Reads a pending phase through slot 19.
    Bytes readThroughTable(u32 length) {
        Bytes data(length);
        for (u32 done = 0; done < length;) {
            // Pieces are at most 30000 bytes: a length of 70000 is read as 30000, 30000 and 10000.
            // A failing piece ends the loop, and the unread rest stays zero, so the caller's
            // comparison fails.
            const u32 piece = std::min<u32>(length - done, 30000);
            if (call(19, static_cast<void*>(data.data() + done), piece) != dkOK) break;
            done += piece;
        }
        return data;
    }

    // The listing of one directory, through slots 6 and 19.
    std::vector<dk::test::ListedEntry> list(const std::string& directory) {
        // The request is a zero byte, the directory's characters without their terminator, then
        // three zero bytes. For "A:\\" that is 1 + 3 + 3 = 7 bytes.
        Bytes subtrees = {0};
        subtrees.insert(subtrees.end(), directory.begin(), directory.end());
        subtrees.insert(subtrees.end(), {0, 0, 0});
        u32 length = 0;
        // Slot 6 only announces the listing's length; the listing itself comes from the pending
        // phase that readThroughTable reads.
        call(6, reinterpret_cast<const char*>(subtrees.data()), &length);
        return dk::test::parseListing(readThroughTable(length));
    }

    // Indexed by slot number and all false at the start.
    std::array<bool, kDkLLCommObjectSlotCount> succeeded_{};
};

INSTANTIATE_TEST_SUITE_P(Routes, AllSlots, dk::test::testRoutes(), dk::test::routeTestName);

// Returns a copy of the first entry with that exact name. nullopt is how the test sees that a file
// or folder has been deleted.
std::optional<dk::test::ListedEntry> find(const std::vector<dk::test::ListedEntry>& listing,
                                          const std::string& name) {
    for (const auto& entry : listing) {
        if (entry.name == name) return entry;
    }
    return std::nullopt;
}

TEST_P(AllSlots, EverySlotSucceedsAndHasItsEffect) {
    // Fixed at zero before any file time is set, so that the time given to slot 14 is compared
    // with the listing's time as the same number.
    dk::platform::test::setTimezone(0);
    dk::sim::CameraControl camera(name());

    // ----- port and connection: 22, 21, 1, 0, 2, 4, 17 -----
    // Over usbip the server ends a session once it sees its connection close.
    const auto sessionsEnd = [&camera, seen = dk::test::cameraSeesPortsOpen(GetParam())] {
        // On a route where the camera cannot see open ports, this is true at once. Otherwise it
        // polls until the camera counts none.
        return !seen || dk::test::eventually([&camera] { return camera.openPorts() == 0; });
    };
    // Closing a port that was never opened must still return dkOK. Likewise slot 1 below
    // disconnects before any connect and leaves the camera unconnected.
    call(22);
    EXPECT_TRUE(sessionsEnd());
    call(21, path().c_str());
    EXPECT_EQ(camera.openPorts(), 1u);
    call(1);
    EXPECT_FALSE(protocol().connected());
    // Connects with no callback and a zero user value; the recorder's callback is installed
    // afterwards through slot 17.
    call(0, u16{0}, static_cast<NotificationCallback>(nullptr), std::uintptr_t{0});
    EXPECT_TRUE(protocol().connected());
    call(2, u32{0});
    call(4, u32{0}, u32{0}, u32{0});
    call(17, &dk::test::NotificationRecorder::record, notifications.userValue());

    // ----- camera information: 16, 15, 18, 27 -----
    u32 buzzer = 0;
    call(16, kInfoBuzzerSetting, static_cast<void*>(&buzzer));
    EXPECT_EQ(protocol().state().buzzer, 0u);
    ASSERT_TRUE(notifications.waitFor(1)) << "the callback set through slot 17 hears the change";
    EXPECT_EQ(notifications.deliveries().back().id, 0x32000009u);
    buzzer = 7;
    // Set to 7 first, so reading 0 back shows that slot 15 wrote the value and the variable did
    // not merely keep it.
    call(15, kInfoBuzzerSetting, static_cast<void*>(&buzzer));
    EXPECT_EQ(buzzer, 0u);
    ModelDescrip model{};
    call(18, &model);
    EXPECT_STREQ(model.description, "Alpha 10");
    u32 flags = 0;
    call(27, &flags);
    EXPECT_EQ(flags, 0x80000000u);

    // ----- storage: 3, 7, 6, 11 (and 20 inside it), 45, 9, 19, 10, 41, 43, 42, 44, 13, 14, 5, 12,
    // 8 -----
    Bytes drives(4 + 13);
    u16 count = 1;
    call(3, reinterpret_cast<DriveList*>(drives.data()), &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(drives[4 + 12], 'A');

    call(7, kFolder);
    EXPECT_TRUE(find(list("A:\\"), "SLOTS").has_value());

    // le32 gives 20 and 12 bytes. Together they are the 32 bytes the file must hold after both
    // writes.
    const Bytes first = le32({1, 2, 3, 4, 5});
    const Bytes second = le32({6, 7, 8});
    // putFile and putFileEx run their write phase through slot 20 of the same table.
    call(11, kFile, u32{20}, u32{0}, static_cast<const void*>(first.data()));
    // The 12 bytes land after the first 20, so slot 9 must read back the words 1 to 8 in order.
    call(45, kFile, u32{12}, u32{1}, u32{20}, static_cast<const void*>(second.data()));
    Bytes whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    u32 length = 0;
    call(9, kFile, &length);
    EXPECT_EQ(readThroughTable(length), whole);

    call(9, kPicture, &length);
    const Bytes picture = readThroughTable(length);
    // Slot 10 must return a strict prefix of the picture that slot 9 read in full.
    call(10, kPicture, &length);
    const Bytes header = readThroughTable(length);
    EXPECT_TRUE(header.size() < picture.size() &&
                std::equal(header.begin(), header.end(), picture.begin()));

    u32 handle = 0;
    call(41, kFile, &handle);
    EXPECT_NE(handle, 0u);
    // Seek to byte 8 and read 8 bytes: in the 32-byte file those are bytes 8 to 15, the words 3
    // and 4.
    call(43, handle, u32{8}, u32{0});
    call(42, handle, u32{8}, &length);
    EXPECT_EQ(readThroughTable(length), Bytes(whole.begin() + 8, whole.begin() + 16));
    call(44, handle);
    // Called through callSlot directly, so this expected failure neither marks slot 42 nor trips
    // the dkOK check in call.
    EXPECT_EQ(dk::test::callSlot(object, 42, handle, u32{8}, &length), dkLLERROR_COMMUNICATION)
        << "the handle is closed";

    call(13, kFileList, u16{0x21});
    EXPECT_EQ(find(list(kFolder), "F.BIN")->attributes, 0x21u);
    call(13, kFileList, u16{0x20});
    call(14, kFileList, std::int32_t{1100000000});
    EXPECT_EQ(find(list(kFolder), "F.BIN")->time, 1100000000u);
    call(5, kFile, u32{0}, u32{0});
    EXPECT_EQ(protocol().state().recordedPath, kFile);
    call(12, kFileList);
    EXPECT_FALSE(find(list(kFolder), "F.BIN").has_value());
    call(8, kFolder);
    EXPECT_FALSE(find(list("A:\\"), "SLOTS").has_value());

    // ----- shooting: 23, 28, 30, 29, 24, 25, 26, 31 -----
    call(23, u32{1});
    EXPECT_EQ(protocol().state().uiLock, 1u);
    u32 shot[2] = {};
    // Shot with no parameters. The camera's last released id must match the first reply word, and
    // slot 30's length must match the second.
    call(28, u32{2}, u32{0}, static_cast<const void*>(nullptr), u32{sizeof shot},
         static_cast<void*>(shot));
    EXPECT_EQ(protocol().state().lastReleased, shot[0]);
    call(30, u32{0}, u32{0}, &length);
    EXPECT_EQ(length, shot[1]);
    EXPECT_TRUE(dk::test::decodeJpeg(readThroughTable(length)).valid);
    call(29, &length);
    EXPECT_TRUE(dk::test::decodeJpeg(readThroughTable(length)).valid);
    call(24);
    EXPECT_EQ(protocol().state().uiLock, 0u);

    const Bytes parameters = {9, 8, 7, 6, 5, 4};
    call(25, u32{6}, static_cast<const void*>(parameters.data()));
    EXPECT_EQ(protocol().state().developParams, parameters);
    Bytes readBack(6);
    call(26, u32{6}, static_cast<void*>(readBack.data()));
    EXPECT_EQ(readBack, parameters);

    call(9, kPicture, &length);
    Bytes part(1000);
    // Only 1000 bytes of the picture's phase are read before slot 31 abandons it. A further
    // one-byte read then finds no phase.
    call(19, static_cast<void*>(part.data()), u32{1000});
    call(31, u16{1});
    EXPECT_EQ(dk::test::callSlot(object, 19, static_cast<void*>(part.data()), u32{1}),
              dkLLERROR_NOT_READY)
        << "the phase was abandoned";

    // ----- raw messages: 32, 33 -----
    const Bytes property = le32({2, 0x12000001, 16, 1});
    // A 20-byte head plus 72 bytes of reply; the 16-byte request of four words is answered with
    // the id 0x22000001.
    Bytes reply(20 + 72);
    call(32, static_cast<const void*>(property.data()), u32{16}, static_cast<void*>(reply.data()),
         u32{92});
    EXPECT_EQ(get32(reply, 4), 0x22000001u);
    Bytes read = le32({2, 0x11000001, 0, 2, 0, 8192});
    read.insert(read.end(), kPicture, kPicture + sizeof kPicture);
    // Only the low byte of the size word at offset 8 is written. That is enough here: 24 bytes of
    // words plus the 30-byte path, NUL included, is 54.
    read[8] = static_cast<std::uint8_t>(read.size());
    call(33, static_cast<const void*>(read.data()), static_cast<u32>(read.size()), &length);
    EXPECT_EQ(readThroughTable(length), picture);

    // ----- print: 34, 37, 38, 39, 40, 36, 35 -----
    call(34);
    EXPECT_TRUE(protocol().state().print.session);
    call(37, u32{2});
    EXPECT_EQ(protocol().state().print.copies, 2u);
    call(38, u32{4});
    EXPECT_EQ(protocol().state().print.paper, 4u);
    const Bytes printData = {'D', 'P', 'O', 'F'};
    call(39, u32{4}, static_cast<const void*>(printData.data()));
    call(40, &length);
    EXPECT_EQ(readThroughTable(length), printData);
    call(36);
    EXPECT_EQ(protocol().state().print.sheets, 2u);
    call(35);
    EXPECT_FALSE(protocol().state().print.session);

    // ----- customize: 46, 48, 47 -----
    Bytes info(20);
    Bytes entries(16);
    // Asks for one 16-byte entry; the item's id is the entry's first word.
    call(46, static_cast<void*>(info.data()), u32{1}, static_cast<void*>(entries.data()));
    EXPECT_EQ(get32(entries, 0), 1u) << "the first item's id";
    const Bytes item(100, 0x5D);
    // 100 bytes of 0x5D are stored as item 5, then read back through slots 47 and 19.
    call(48, u32{0}, u32{5}, u32{100}, u32{9}, static_cast<const void*>(item.data()));
    EXPECT_EQ(protocol().state().customize.at(5).data, item);
    call(47, u32{5}, &length);
    EXPECT_EQ(readThroughTable(length), item);

    // ----- and the end: 1, 22 -----
    call(1);
    EXPECT_FALSE(protocol().connected());
    call(22);
    EXPECT_TRUE(sessionsEnd());

    // A host has no announcement of its own to send: slot 20 ran inside the write commands
    // above, and called alone it finds none.
    const std::uint8_t data[4] = {};
    std::uint8_t writeReply[28];
    EXPECT_EQ(dk::test::callSlot(object, 20, static_cast<const void*>(data), u32{4},
                                 static_cast<void*>(writeReply), u32{28}),
              dkLLERROR_NOT_READY);
    for (int slot = 0; slot < kDkLLCommObjectSlotCount; ++slot) {
        if (slot != 20) {
            EXPECT_TRUE(succeeded_[static_cast<std::size_t>(slot)]) << "slot " << slot;
        }
    }
}

}  // namespace
