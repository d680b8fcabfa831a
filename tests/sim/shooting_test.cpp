// The camera's side of shooting, raw messages, print and customize data, through its requests.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <utility>

#include "sim/protocol_fixture.h"

namespace dk::sim {
namespace {

// Error codes checked by the tests in this file. A non-stream reply carries one at offset 16; a
// refusal frame carries one at offset 6.
constexpr std::uint32_t kNoSuchFile = 0x80000004;
constexpr std::uint32_t kLocked = 0x80000011;
constexpr std::uint32_t kUnknownItem = 0x80000012;
constexpr std::uint32_t kNoMoreEntries = 0x80000013;

// The width and height a JPEG decodes to; (0, 0) when it does not decode.
std::pair<int, int> decodedSize(const Bytes& jpeg) {
    // tjhandle is a plain pointer, so a unique_ptr with tjDestroy as its deleter frees the decoder
    // on each of the three returns.
    const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    int width = 0, height = 0, subsampling = 0, colours = 0;
    // A header that does not parse yields (0, 0). No expected size in these tests equals that, so
    // the comparison fails instead of going on with bad dimensions.
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &width, &height,
                            &subsampling, &colours) != 0) {
        return {0, 0};
    }
    // Decoding every pixel, not only the header, proves the whole stream is usable. For example,
    // 320 x 240 needs 230,400 bytes of RGB.
    Bytes pixels(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), pixels.data(), width, 0, height,
                      TJPF_RGB, 0) != 0) {
        return {0, 0};
    }
    return {width, height};
}

class ShootingTest : public ConnectedCamera {
protected:
    // A release-control request; the reply, out of its frame.
    Bytes release(std::uint32_t code, const Bytes& params = {}) {
        // The payload is u32 code, u32 parameter length, then the parameters, so release(2,
        // le32({320, 240})) sends 2, 8, 320, 240. The reply keeps its header, so callers read
        // errCode at 16 and the echoed code at 20.
        return nonStream(0x12000013,
                         concat({le32({code, static_cast<std::uint32_t>(params.size())}), params}));
    }
    Bytes released(std::uint32_t number, std::uint32_t kind) {
        // A stream-in read of a released picture. After 0 and the 5120 block size come the picture
        // number and kind. Only the data is returned, joined from every bulk-in transfer after the
        // reply frame.
        return streamIn(rapiRequest(0x12000017, 1, le32({0, 5120, number, kind}))).data;
    }
    // The frame is returned as well, so a test can see an emptied frame announce zero bytes.
    StreamInAnswer viewfinder() { return streamIn(rapiRequest(0x12000018, 1, le32({0, 5120}))); }
};

// The cases run in order on one camera. Each first locks with its kind (0x1200001B) or unlocks
// (0x1200001C), then checks the release reply from errCode on. The events checked at the end come
// from the first two cases.
TEST_F(ShootingTest, TheControlLockGovernsReleaseControlAndEveryCodeIsEchoed) {
    struct Case {
        const char* name;
        std::uint32_t lock;  // 0: unlock; else the kind sent first
        std::uint32_t code;
        Bytes params;
        Bytes reply;  // from errCode on
    };
    const Case cases[] = {
        {"focus unlocked", 0, 1, {}, le32({kLocked, 0, 0, 0})},
        {"focus locked for all", 2, 1, {}, le32({kLocked, 0, 0, 0})},
        {"focus", 1, 1, {}, le32({0, 1, 1, 1})},
        {"end", 1, 3, {}, le32({0, 3, 0})},
        {"end unlocked", 0, 3, {}, le32({0, 3, 0})},
        {"an unknown code", 1, 9, {}, le32({kBadValue, 0, 0})},
        {"focus with parameters", 1, 1, le32({5}), le32({kBadRequest, 0, 0, 0})},
        {"shoot at an odd size", 1, 2, le32({8, 8}), le32({kBadValue, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lock != 0) {
            // An ASSERT inside the loop ends the whole test. A failed lock or unlock would make
            // every later case meaningless.
            ASSERT_EQ(get32(nonStream(0x1200001B, le32({c.lock})), 16), 0u);
        } else {
            ASSERT_EQ(get32(nonStream(0x1200001C), 16), 0u);
        }
        const Bytes reply = release(c.code, c.params);
        EXPECT_EQ(get32(reply, 4), 0x22000013u);
        EXPECT_EQ(Bytes(reply.begin() + 16, reply.end()), c.reply);
    }
    // Kinds 1 and 2 are accepted above; kind 3 is refused with kBadValue.
    EXPECT_EQ(get32(nonStream(0x1200001B, le32({3})), 16), kBadValue);
    // A parameter size that is not what follows is malformed.
    EXPECT_EQ(get32(nonStream(0x12000013, le32({3, 4})), 16), kBadRequest);

    // A wrong echo is injected into the next reply only.
    sim.setNextReleaseEcho(7);
    // setNextReleaseEcho changes only the next reply's echoed code at offset 20. The second call
    // gets the real code 3 back.
    EXPECT_EQ(get32(release(3), 20), 7u);
    EXPECT_EQ(get32(release(3), 20), 3u);

    // Each event is le32 {3, id, 16, value}. The first case's unlock is recorded with 0, and the
    // second case's lock with its kind 2.
    const std::vector<Bytes> events = sim.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], le32({3, 0x3200001C, 16, 0}));
    EXPECT_EQ(events[1], le32({3, 0x3200001B, 16, 2}));
}

TEST_F(ShootingTest, AShotMakesAPictureRaisesAnEventAndIsReleased) {
    ASSERT_EQ(get32(nonStream(0x1200001B, le32({1})), 16), 0u);
    // Shooting needs the lock taken just before. Parameters 320 and 240 set the picture size that
    // is checked after decoding.
    const Bytes reply = release(2, le32({320, 240}));
    ASSERT_EQ(reply.size(), 36u);
    // After errCode 0 and code 2 come 0 and the picture number 4, the next after the default
    // card's three pictures. Offset 32 holds the file's size.
    EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 32), le32({0, 2, 0, 4}));
    const std::uint32_t size = get32(reply, 32);

    const std::string path = "A:\\DCIM\\100TOVIK\\IMG_0004.JPG";
    const Bytes file =
        streamIn(rapiRequest(0x11000001, 1,
                             concat({le32({0, 5120}), Bytes(path.begin(), path.end()), {0}})))
            .data;
    EXPECT_EQ(file.size(), size);
    EXPECT_EQ(decodedSize(file), std::make_pair(320, 240));
    // The event's third field is its length: 12 + 8 + the 29-character path + its NUL = 50. It is
    // followed by number 4, the size and the path.
    EXPECT_EQ(sim.events().back(),
              concat({le32({3, 0x32000013, static_cast<std::uint32_t>(12 + 8 + path.size() + 1), 4,
                            size}),
                      Bytes(path.begin(), path.end()),
                      {0}}));

    // Number 0 and number 4 both give the new picture. Kind 1 gives a 160 x 120 rendering of it.
    EXPECT_EQ(released(0, 0), file);
    EXPECT_EQ(released(4, 0), file);
    EXPECT_EQ(decodedSize(released(4, 1)), std::make_pair(160, 120));
    struct Case {
        std::uint32_t number;
        std::uint32_t kind;
        std::uint32_t errCode;
    };
    // Number 3 is on the card but was never released, so it gets kNoSuchFile; kind 2 gets
    // kBadValue. Each refusal is a bare 0x0301 frame with the errCode and no payload.
    for (const Case& c : {Case{3, 0, kNoSuchFile}, Case{0, 2, kBadValue}}) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(send(kStreamIn, rapiRequest(0x12000017, 1, le32({0, 5120, c.number, c.kind}))),
                  usbFrame(0x0301, c.errCode));
    }

    // The prefix names the next picture, cleaned of anything but letters, digits and '_'.
    nonStream(0x12000007, Bytes{'x', '/', '.', '.', '\\', 'y', 0, 0, 0, 0, 0, 0});
    // With no size parameters the shot is 1600 x 1200. Offset 28 holds its number 1, which the
    // stored path shows as _0001 after the prefix, where each of '/', '.', '.', '\\' became '_'.
    const Bytes second = release(2);
    EXPECT_EQ(get32(second, 28), 1u);
    EXPECT_EQ(sim.state().released.at(1).path, "A:\\DCIM\\100TOVIK\\x____y_0001.JPG");
    EXPECT_EQ(decodedSize(released(0, 0)), std::make_pair(1600, 1200));
}

// Two frames must both decode at 640 x 480 and still differ. An emptied frame is a 0x0302 frame
// announcing zero bytes with nothing queued, and only one frame is emptied.
TEST_F(ShootingTest, ViewfinderFramesAreFreshJpegsAndOneCanBeEmpty) {
    const Bytes first = viewfinder().data;
    const Bytes second = viewfinder().data;
    EXPECT_EQ(decodedSize(first), std::make_pair(640, 480));
    EXPECT_EQ(decodedSize(second), std::make_pair(640, 480));
    EXPECT_NE(first, second);

    sim.update([](CameraState& state) { state.emptyNextFrame = true; });
    EXPECT_EQ(viewfinder().frame, usbFrame(0x0302, 0));
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);
    EXPECT_EQ(decodedSize(viewfinder().data), std::make_pair(640, 480));
}

// A non-stream reply starts u32 2, the reply id, its length, the tag and errCode. Storing the
// 12-byte block with tag 3 returns just that 20-byte header.
TEST_F(ShootingTest, DevelopmentParametersComeBackAtTheLengthAsked) {
    const Bytes block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(nonStream(0x12000019, block, 3), le32({2, 0x22000019, 20, 3, 0}));
    struct Case {
        std::size_t length;
        Bytes data;
    };
    const Case cases[] = {
        {12, block}, {4, {1, 2, 3, 4}}, {14, concat({block, {0, 0}})}, {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The 0xEE bytes only set the length asked for. The stored block comes back cut to that
        // length or zero-padded, so 14 gives the 12 bytes then two zeros.
        const Bytes reply = nonStream(0x1200001A, Bytes(c.length, 0xEE));
        ASSERT_EQ(reply.size(), 20 + c.length);
        EXPECT_EQ(get32(reply, 16), 0u);
        EXPECT_EQ(Bytes(reply.begin() + 20, reply.end()), c.data);
    }
}

// A raw message is answered as the command it carries, by the route it came by.
TEST_F(ShootingTest, RawMessagesAreAnsweredAsTheirCommands) {
    // Tag 0x55 is echoed at offset 12 of the 24-byte reply.
    const Bytes property = payloadOf(send(kNonStream, rapiRequest(0x1200001D, 0x55)));
    EXPECT_EQ(property, le32({2, 0x2200001D, 24, 0x55, 0, 0x20040001}));
    const StreamInAnswer drives = streamIn(rapiRequest(0x1100000A, 1));
    EXPECT_EQ(drives.data, (Bytes{'A', ':', 0, 0}));
    // Each command only by its own route: a stream-in command sent non-stream, and back.
    EXPECT_EQ(payloadOf(send(kNonStream, rapiRequest(0x12000018, 2, le32({0, 5120})))),
              le32({2, 0x22000018, 20, 2, kUnknown}));
    // A non-stream command sent stream-in is refused at frame level. A stream command sent
    // non-stream instead gets a normal reply whose errCode is kUnknown.
    EXPECT_EQ(send(kStreamIn, rapiRequest(0x1200001D, 2)), usbFrame(0x0301, kUnknown));
    // 0x11000003 is the write that the storage tests send by stream-out; sent non-stream it is
    // unknown too.
    EXPECT_EQ(payloadOf(send(kNonStream, rapiRequest(0x11000003, 2, le32({2, 0, 0})))),
              le32({2, 0x21000003, 20, 2, kUnknown}));
}

TEST_F(ShootingTest, PrintRecordsItsRequestsAndReturnsItsData) {
    const Bytes data = {'p', 'r', 'i', 'n', 't'};
    // The cases run in order. Print needs a session and data, and zero copies is refused. The
    // recorded list holds only accepted requests, plus the later stream-in read, which still
    // returns the data after the session ended.
    const RequestCase cases[] = {
        {"print outside a session", 0x11001005, {}, kBadValue},
        {"begin", 0x12001002, {}, 0},
        {"print without data", 0x11001005, {}, kBadValue},
        {"copies", 0x11001006, le32({3}), 0},
        {"no copies", 0x11001006, le32({0}), kBadValue},
        {"paper", 0x11001007, le32({0xA4}), 0},
        {"data", 0x11001004, data, 0},
        {"print", 0x11001005, {}, 0},
        {"end", 0x12001003, {}, 0},
    };
    expectErrCodes(cases);
    EXPECT_EQ(streamIn(rapiRequest(0x11001001, 1, le32({5120}))).data, data);
    const PrintState print = sim.state().print;
    EXPECT_EQ(print.requests, (std::vector<std::uint32_t>{0x12001002, 0x11001006, 0x11001007,
                                                          0x11001004, 0x11001005, 0x12001003,
                                                          0x11001001}));
    EXPECT_EQ(print.copies, 3u);
    EXPECT_EQ(print.paper, 0xA4u);
    // Three sheets follow from one print of three copies.
    EXPECT_EQ(print.sheets, 3u);
    EXPECT_EQ(sim.events().back(), le32({3, 0x31001005, 16, 3}));
}

TEST_F(ShootingTest, CustomizeEntriesComeInOrderUntilTheLastAndRestartWithTheHeader) {
    // Among the header fields are 3, the count of entries read next, and 9472, the sum of their
    // sizes 256, 1024 and 8192.
    EXPECT_EQ(nonStream(0x12000021),
              le32({2, 0x22000021, 40, 0x7A6, 0, 20, 3, 256 + 1024 + 8192, 8192, 1}));
    auto entry = [&] {
        const Bytes reply = nonStream(0x12000022);
        return Bytes(reply.begin() + 16, reply.end());
    };
    EXPECT_EQ(entry(), le32({0, 1, 256, 0, 0}));
    EXPECT_EQ(entry(), le32({0, 2, 1024, 0, 0}));
    EXPECT_EQ(entry(), le32({0, 16, 8192, 0, 0}));
    // After the last entry, kNoMoreEntries repeats until a header request restarts the sequence.
    EXPECT_EQ(entry(), le32({kNoMoreEntries, 0, 0, 0, 0}));
    EXPECT_EQ(entry(), le32({kNoMoreEntries, 0, 0, 0, 0}));
    nonStream(0x12000021);
    EXPECT_EQ(entry(), le32({0, 1, 256, 0, 0}));

    const CameraState state = sim.state();
    // Mode 0 reads entry 2 whole, compared with state captured before the request. Id 7 does not
    // exist, and mode 1 is refused for entry 2.
    EXPECT_EQ(streamIn(rapiRequest(0x12000023, 1, le32({0, 2, 5120, 5120}))).data,
              state.customize.at(2).data);
    struct Case {
        std::uint32_t mode;
        std::uint32_t id;
        std::uint32_t errCode;
    };
    for (const Case& c : {Case{0, 7, kUnknownItem}, Case{1, 2, kBadValue}}) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(send(kStreamIn, rapiRequest(0x12000023, 1, le32({c.mode, c.id, 5120, 5120}))),
                  usbFrame(0x0301, c.errCode));
    }
    // A connection starts the entries again.
    readRegister(102, 68);
    // Reconnecting after the shutdown read restarts the entries without a header request.
    ASSERT_EQ(wakeUp(), 0x43);
    EXPECT_EQ(entry(), le32({0, 1, 256, 0, 0}));
}

}  // namespace
}  // namespace dk::sim
