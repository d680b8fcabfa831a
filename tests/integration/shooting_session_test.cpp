// Shooting, raw messages, print and customize data with the simulated camera, through the public
// header: a shot's released picture, viewfinder frames, raw round trips in both shapes, print
// data and customize items.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dklink/dklink.h"
#include "sim/camera_state.h"
#include "support/jpeg.h"
#include "support/notification_recorder.h"
#include "support/sim_session.h"
#include "support/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using dk::test::decodeJpeg;

// The mode passed first to releaseControlEx to take a shot.
constexpr std::uint32_t kShoot = 2;
// The value passed to setUILock; shooting is refused until it is set.
constexpr std::uint32_t kLockControls = 1;

using dk::test::wire::get32;
using dk::test::wire::le32;

using ShootingSession = dk::test::SimSession;
INSTANTIATE_TEST_SUITE_P(Routes, ShootingSession, dk::test::testRoutes(), dk::test::routeTestName);

TEST_P(ShootingSession, AShotsReleasedPictureDecodesAtTheConfiguredSize) {
    ASSERT_EQ(object->setNotificationCallback(dk::test::NotificationRecorder::record,
                                              notifications.userValue()),
              dkOK);
    std::uint32_t reply[2] = {};
    // Without the lock, the shot is refused with 0x80000011 and no picture is taken.
    EXPECT_EQ(object->releaseControlEx(kShoot, 0, nullptr, sizeof reply, reply), 0x80000011u)
        << "shooting needs the controls locked by the host";
    ASSERT_EQ(object->setUILock(kLockControls), dkOK);

    // Two words, width then height: 8 bytes asking for an 800 by 600 picture.
    const Bytes size = le32({800, 600});
    ASSERT_EQ(object->releaseControlEx(kShoot, 8, size.data(), sizeof reply, reply), dkOK);
    // The reply's second word is the picture's size, which must equal the length the release-data
    // read announces.
    const std::uint32_t pictureSize = reply[1];
    std::uint32_t length = 0;
    ASSERT_EQ(object->releaseControlGetReleaseData(0, 0, &length), dkOK);
    EXPECT_EQ(length, pictureSize);
    const Bytes released = readPhase(length, {5120, 65536});
    const dk::test::DecodedJpeg picture = decodeJpeg(released);
    EXPECT_TRUE(picture.valid);
    EXPECT_EQ(picture.width, 800);
    EXPECT_EQ(picture.height, 600);

    // The camera stored it and said where.
    ASSERT_TRUE(notifications.waitFor(2));
    const auto taken = notifications.deliveries().back();
    ASSERT_EQ(taken.id, 0x32000013u);
    // The stored path starts at payload byte 8 and runs to its NUL; the file there must equal the
    // released bytes.
    const std::string stored(reinterpret_cast<const char*>(taken.payload.data()) + 8);
    EXPECT_TRUE(readFile(stored.c_str()) == released) << stored;

    // Without parameters a shot has the camera's configured size.
    ASSERT_EQ(object->releaseControlEx(kShoot, 0, nullptr, sizeof reply, reply), dkOK);
    ASSERT_EQ(object->releaseControlGetReleaseData(0, 0, &length), dkOK);
    const dk::test::DecodedJpeg configured = decodeJpeg(readPhase(length));
    EXPECT_TRUE(configured.valid);
    EXPECT_EQ(configured.width, static_cast<int>(protocol().state().pictureWidth));
    EXPECT_EQ(configured.height, static_cast<int>(protocol().state().pictureHeight));
    EXPECT_EQ(object->resetUILock(), dkOK);
    EXPECT_EQ(protocol().state().uiLock, 0u);
}

TEST_P(ShootingSession, TenViewfinderFramesAreValidAndAllDifferent) {
    // A set keeps only distinct frames, so a size of 10 shows that no two of the ten frames were
    // equal.
    std::set<Bytes> frames;
    for (int i = 0; i < 10; ++i) {
        std::uint32_t length = 0;
        ASSERT_EQ(object->releaseControlGetViewFinderData(&length), dkOK);
        const Bytes frame = readPhase(length, {8192});
        const dk::test::DecodedJpeg decoded = decodeJpeg(frame);
        EXPECT_TRUE(decoded.valid) << i;
        EXPECT_EQ(decoded.width, 640);
        EXPECT_EQ(decoded.height, 480);
        frames.insert(frame);
    }
    EXPECT_EQ(frames.size(), 10u);

    // An empty frame opens no phase and leaves the device free.
    protocol().update([](dk::sim::CameraState& s) { s.emptyNextFrame = true; });
    // Preset to 7 so that 0 afterwards shows the call wrote the length.
    std::uint32_t length = 7;
    ASSERT_EQ(object->releaseControlGetViewFinderData(&length), dkOK);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(idleForOthers());
}

TEST_P(ShootingSession, RawMessagesInBothShapes) {
    // A non-stream request comes back as the camera's whole reply.
    const Bytes property = le32({2, 0x12000001, 16, 0x1234});
    // A 20-byte head and 72 bytes of reply. The request's tag 0x1234 comes back at byte 12, status
    // 0 at byte 16, and the model name at byte 28.
    Bytes reply(20 + 72, 0);
    ASSERT_EQ(object->usbMessageTxRx(property.data(), 16, reply.data(), 92), dkOK);
    EXPECT_EQ(get32(reply, 4), 0x22000001u);
    EXPECT_EQ(get32(reply, 12), 0x1234u) << "the tag comes back";
    EXPECT_EQ(get32(reply, 16), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 28), "Tovik Alpha 10");

    // A stream-in request is answered by its data phase, read as any other.
    const char path[] = "A:\\DCIM\\100TOVIK\\IMG_0001.JPG";
    Bytes read = le32({2, 0x11000001, 0, 0x5678, 0, 8192});
    read.insert(read.end(), path, path + sizeof path);
    const std::uint32_t size = static_cast<std::uint32_t>(read.size());
    // The size word at byte 8 is patched after the path is appended: 24 bytes of words plus the
    // 30-byte path, NUL included, gives 54.
    std::memcpy(read.data() + 8, &size, 4);
    std::uint32_t length = 0;
    ASSERT_EQ(object->usbMessagaTx(read.data(), size, &length), dkOK);
    const Bytes raw = readPhase(length, {4096});
    EXPECT_TRUE(raw == readFile(path));
}

TEST_P(ShootingSession, PrintDataIsStoredAndReadBack) {
    // The zero in the middle shows the data is stored as bytes, not as a string ending at the
    // first NUL.
    const Bytes data = {'P', 'R', 'I', 'N', 'T', 0, 1, 2, 3};
    ASSERT_EQ(object->putPrintData(static_cast<std::uint32_t>(data.size()), data.data()), dkOK);
    std::uint32_t length = 0;
    ASSERT_EQ(object->getPrintData(&length), dkOK);
    EXPECT_EQ(readPhase(length), data);

    ASSERT_EQ(object->sendPrintCommand1002(), dkOK);
    ASSERT_EQ(object->sendPrintValue1006(3), dkOK);
    ASSERT_EQ(object->sendPrintValue1007(5), dkOK);
    ASSERT_EQ(object->sendPrintCommand1005(), dkOK);
    ASSERT_EQ(object->sendPrintCommand1003(), dkOK);
    const dk::sim::PrintState print = protocol().state().print;
    // Seven requests in all. The five sends below give five; the first two come from the store and
    // the read of the print data above.
    EXPECT_EQ(print.requests,
              (std::vector<std::uint32_t>{0x11001004, 0x11001001, 0x12001002, 0x11001006,
                                          0x11001007, 0x11001005, 0x12001003}));
    // The sheets come from sendPrintValue1006(3) and the paper from sendPrintValue1007(5).
    EXPECT_EQ(print.sheets, 3u);
    EXPECT_EQ(print.paper, 5u);
}

TEST_P(ShootingSession, CustomizeItemsListedReadWrittenAndReadBack) {
    Bytes header(20);
    // Room for four 16-byte entries. Each entry's words are, at offsets 0, 4, 8 and 12, the id,
    // length, mode and param, as the checks below read them.
    Bytes entries(4 * 16);
    ASSERT_EQ(object->getCustomizeDataInfo(header.data(), 3, entries.data()), dkOK);
    ASSERT_EQ(get32(header, 4), 3u) << "items";
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(get32(entries, 16 * i));
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 16}));
    // One entry more than the three items the camera reported is refused with 0x80000013.
    EXPECT_EQ(object->getCustomizeDataInfo(header.data(), 4, entries.data()), 0x80000013u)
        << "one entry more than the camera has";

    std::uint32_t length = 0;
    ASSERT_EQ(object->getCustomizeData(2, &length), dkOK);
    EXPECT_EQ(length, get32(entries, 16 + 4));
    EXPECT_EQ(readPhase(length), protocol().state().customize.at(2).data);

    Bytes item(8192);
    // i * 13 is truncated to a byte, giving a pattern that repeats every 256 bytes, so a shifted
    // or repeated piece would not compare equal.
    for (std::size_t i = 0; i < item.size(); ++i) item[i] = static_cast<std::uint8_t>(i * 13);
    // Writes item 2 with mode 7, 8192 bytes and param 0x55; the entry read back afterwards must
    // show all three.
    ASSERT_EQ(object->setCustomizeData(7, 2, 8192, 0x55, item.data()), dkOK);
    ASSERT_EQ(object->getCustomizeData(2, &length), dkOK);
    EXPECT_EQ(readPhase(length, {1000}), item);
    ASSERT_EQ(object->getCustomizeDataInfo(header.data(), 3, entries.data()), dkOK);
    EXPECT_EQ(get32(entries, 16 + 4), 8192u);
    EXPECT_EQ(get32(entries, 16 + 8), 7u) << "mode";
    EXPECT_EQ(get32(entries, 16 + 12), 0x55u) << "param";
    // A stream-in request the camera refuses gets no data length: the exchange fails, and the
    // device is ready for the next command.
    EXPECT_EQ(object->getCustomizeData(99, &length), dkLLERROR_COMMUNICATION) << "no such item";
    // After the refused request, the device must already be free, before the next command is sent.
    EXPECT_TRUE(idleForOthers());
    ASSERT_EQ(object->getCustomizeData(1, &length), dkOK);
    EXPECT_EQ(readPhase(length), protocol().state().customize.at(1).data);
}

}  // namespace
