// The camera's storage seen through its requests: drives, listings, directories, whole-file
// reads and writes, handles, data-phase faults, refused writes, and a card backed by a folder.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "sim/byte_source.h"
#include "sim/protocol_fixture.h"
#include "sim/storage.h"
#include "sim/volume.h"

namespace dk::sim {
namespace {

namespace fs = std::filesystem;

// The camera's error codes, as sim/README.md documents them.
constexpr std::uint32_t kNoSuchFile = 0x80000004;
constexpr std::uint32_t kNoSuchDirectory = 0x80000005;
constexpr std::uint32_t kNotEmpty = 0x80000006;
constexpr std::uint32_t kExists = 0x80000007;
constexpr std::uint32_t kBadHandle = 0x80000008;
constexpr std::uint32_t kDiskFull = 0x80000009;
constexpr std::uint32_t kPathRefused = 0x8000000A;
constexpr std::uint32_t kTooManyOpen = 0x8000000B;
constexpr std::uint32_t kReadOnly = 0x8000000C;
constexpr std::uint32_t kWrongKind = 0x8000000D;
constexpr std::uint32_t kNotJpeg = 0x8000000E;
constexpr std::uint32_t kTooLarge = 0x8000000F;

// Every path in these requests is sent NUL-terminated; a path with bytes after its NUL is refused
// as malformed.
Bytes text(std::string_view s) {
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

// A path list: the strings with their NULs, then one more NUL.
Bytes pathList(std::initializer_list<std::string_view> paths) {
    // For example, {"A:\\a", "A:\\b"} gives A:\a NUL A:\b NUL NUL. An empty list is a single NUL,
    // which the camera accepts as deleting nothing.
    Bytes out;
    for (const std::string_view p : paths) out = concat({out, text(p)});
    out.push_back(0);
    return out;
}

struct Record {
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::uint32_t time = 0;
    std::string name;
};

// The listing format: per requested directory a u32 count, then records of u32 record size,
// u32 attributes, u64 size, u32 time, u16 name length and the name.
std::vector<std::vector<Record>> parseListing(const Bytes& data) {
    // Groups are read until the data ends, one per requested directory, and a count of 0 still
    // adds an empty group. Each record has 22 fixed bytes before its name, so its size must equal
    // 22 plus the name length at offset 20. at() makes a truncated listing throw instead of
    // reading past the end.
    std::vector<std::vector<Record>> groups;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::uint32_t count = get32(data, at);
        at += 4;
        std::vector<Record>& group = groups.emplace_back();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t size = get32(data, at);
            const std::size_t nameLength = data.at(at + 20) | data.at(at + 21) << 8;
            EXPECT_EQ(size, 22 + nameLength);
            // The 64-bit size is two u32 halves, low half first.
            group.push_back({get32(data, at + 4),
                             get32(data, at + 8) | std::uint64_t{get32(data, at + 12)} << 32,
                             get32(data, at + 16),
                             std::string(data.begin() + static_cast<std::ptrdiff_t>(at + 22),
                                         data.begin() + static_cast<std::ptrdiff_t>(at + size))});
            at += size;
        }
    }
    return groups;
}

std::vector<std::string> namesOf(const std::vector<Record>& records) {
    std::vector<std::string> names;
    for (const Record& r : records) names.push_back(r.name);
    return names;
}

class StorageTest : public ConnectedCamera {
protected:
    // useStorage replaces the protocol, so it must run before the base SetUp wakes the camera.
    // Each StorageTest then starts on an empty card of the default capacity.
    void SetUp() override {
        useStorage({StorageOptions::Kind::Empty, {}, kDefaultCapacity});
        ConnectedCamera::SetUp();
    }

    // Offset 16 of a non-stream reply is its errCode.
    std::uint32_t errOf(std::uint32_t id, const Bytes& payload) {
        return get32(nonStream(id, payload), 16);
    }

    // getDir with one entry; the records of that entry, or the errCode the camera refused with.
    std::vector<Record> list(std::string_view dir, std::uint8_t flags = 0,
                             std::string_view pattern = {}, std::uint32_t* refused = nullptr) {
        // An entry is a flags byte and a directory, plus a pattern when flag 0x40 is set. The two
        // zero bytes end the entry list.
        Bytes payload = concat({{flags}, text(dir)});
        if ((flags & 0x40) != 0) payload = concat({payload, text(pattern)});
        const StreamInAnswer answer =
            streamIn(rapiRequest(0x1100000B, 1, concat({payload, {0, 0}})));
        // Any frame but 0x0302 is a refusal, with its errCode at offset 6, where an accepted
        // answer announces its data size. On success that size must match the bytes received.
        if (categoryOf(answer.frame) != 0x0302) {
            if (refused != nullptr) *refused = get32(answer.frame, 6);
            return {};
        }
        EXPECT_EQ(get32(answer.frame, 6), answer.data.size());
        const auto groups = parseListing(answer.data);
        // Empty data gives no groups, hence the check before front().
        return groups.empty() ? std::vector<Record>{} : groups.front();
    }

    // getFile: the file's bytes, or the errCode carried by the refusal frame.
    Bytes getFile(std::string_view path, std::uint32_t mode = 0, std::uint32_t* refused = nullptr) {
        // The payload is mode, a 5120-byte block size, then the path; mode 1 asks for the JPEG
        // header only.
        const StreamInAnswer answer =
            streamIn(rapiRequest(0x11000001, 1, concat({le32({mode, 5120}), text(path)})));
        if (categoryOf(answer.frame) != 0x0302) {
            if (refused != nullptr) *refused = get32(answer.frame, 6);
            return {};
        }
        EXPECT_EQ(get32(answer.frame, 6), answer.data.size());
        return answer.data;
    }

    // putFile/putFileEx: the reply's errCode.
    std::uint32_t put(std::string_view path, std::uint32_t mode, std::uint32_t offset,
                      const Bytes& data) {
        // The payload is mode, offset, data length, path and data, sent by stream-out with tag 9.
        // The announcement must be accepted, and the 28-byte reply carries errCode at 16.
        const Bytes payload = concat(
            {le32({mode, offset, static_cast<std::uint32_t>(data.size())}), text(path), data});
        const auto [result, reply] = streamOut(rapiRequest(0x11000003, 9, payload));
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(reply.size(), 28u);
        return get32(reply, 16);
    }

    // The reply holds errCode at 16 and the handle at 20; handle is assigned even when the open is
    // refused.
    std::uint32_t open(std::string_view path, std::uint32_t& handle) {
        const Bytes reply = nonStream(0x11000012, text(path));
        handle = get32(reply, 20);
        return get32(reply, 16);
    }

    // Reads up to size bytes from the handle's position in 5120-byte transfers, advancing the
    // position.
    StreamInAnswer readHandle(std::uint32_t handle, std::uint32_t size) {
        return streamIn(rapiRequest(0x11000015, 1, le32({handle, 5120, size})));
    }
};

// ----- drives -----

TEST_F(StorageTest, DriveStringsComeInTheShapeATestChooses) {
    // Each shape is set before the drive request, and the frame must announce exactly the data
    // size. Unterminated is sixteen 'A:' pairs, 32 bytes with no NUL. Oversize pads the normal
    // four bytes with 29 zeros, to 33.
    struct Case {
        DriveStrings shape;
        Bytes data;
    };
    const Case cases[] = {
        {DriveStrings::Normal, {'A', ':', 0, 0}},
        {DriveStrings::Empty, {}},
        {DriveStrings::LeadingNul, {0, 'A', ':', 0, 0}},
        {DriveStrings::Unterminated, Bytes{'A', ':', 'A', ':', 'A', ':', 'A', ':', 'A', ':', 'A',
                                           ':', 'A', ':', 'A', ':', 'A', ':', 'A', ':', 'A', ':',
                                           'A', ':', 'A', ':', 'A', ':', 'A', ':', 'A', ':'}},
        {DriveStrings::Oversize, concat({{'A', ':', 0, 0}, Bytes(29, 0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.shape));
        sim.update([&](CameraState& state) { state.driveStrings = c.shape; });
        const StreamInAnswer answer = streamIn(rapiRequest(0x1100000A, 1));
        EXPECT_EQ(answer.frame, usbFrame(0x0302, static_cast<std::uint32_t>(c.data.size())));
        EXPECT_EQ(answer.data, c.data);
    }
}

TEST_F(StorageTest, DriveQueryReportsRoomInKibibytes) {
    // 8 << 20 bytes is 8192 KiB. The 4096-byte file takes 4 KiB of A:, leaving 8188, while CF
    // reports the same capacity all free.
    sim.update([](CameraState& state) { state.drives = {"A:", "CF"}; });
    sim.withStorage([](Storage& storage) { storage.setCapacity(8 << 20); });
    sim.addFile("A:\\one", Bytes(4096, 1));
    struct Case {
        const char* root;
        Bytes reply;  // errCode, capacity, free
    };
    // A root is accepted with or without its backslash. An unknown drive gets kNoSuchDirectory,
    // and a directory below a root gets kBadValue.
    const Case cases[] = {
        {"A:\\", le32({0, 8192, 8188})},
        {"A:", le32({0, 8192, 8188})},
        {"CF\\", le32({0, 8192, 8192})},
        {"Z:\\", le32({kNoSuchDirectory, 0, 0})},
        {"A:\\DCIM", le32({kBadValue, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        const Bytes reply = nonStream(0x11000009, text(c.root));
        EXPECT_EQ(Bytes(reply.begin() + 16, reply.end()), c.reply);
    }
}

// ----- the default card -----

TEST_F(CameraProtocolTest, DefaultCardHoldsDifferentRealJpegsOfSeveralSizes) {
    // This test uses the base fixture, so it keeps the default card and wakes the camera itself.
    ASSERT_EQ(wakeUp(), 0x43);
    // Flag 1 lists recursively. Names are relative to the root, and a directory comes before its
    // contents.
    const StreamInAnswer listing =
        streamIn(rapiRequest(0x1100000B, 1, concat({{1}, text("A:"), {0, 0}})));
    const std::vector<Record> entries = parseListing(listing.data).at(0);
    ASSERT_EQ(namesOf(entries),
              (std::vector<std::string>{"DCIM", "DCIM\\100TOVIK", "DCIM\\100TOVIK\\IMG_0001.JPG",
                                        "DCIM\\100TOVIK\\IMG_0002.JPG",
                                        "DCIM\\100TOVIK\\IMG_0003.JPG"}));
    // Attribute 0x10 marks a directory.
    EXPECT_EQ(entries[0].attributes, 0x10u);

    // The expected sizes in listing order, IMG_0001 to IMG_0003.
    const std::pair<int, int> sizes[] = {{640, 480}, {1600, 1200}, {2592, 1944}};
    std::set<Bytes> seen;
    std::size_t largest = 0;
    const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    for (std::size_t i = 0; i < 3; ++i) {
        const Record& record = entries[2 + i];
        const Bytes file =
            streamIn(
                rapiRequest(0x11000001, 1, concat({le32({0, 5120}), text("A:\\" + record.name)})))
                .data;
        EXPECT_EQ(file.size(), record.size);
        int width = 0, height = 0, subsampling = 0, colours = 0;
        ASSERT_EQ(tjDecompressHeader3(decoder.get(), file.data(), file.size(), &width, &height,
                                      &subsampling, &colours),
                  0);
        EXPECT_EQ(std::make_pair(width, height), sizes[i]);
        Bytes pixels(static_cast<std::size_t>(width) * height * 3);
        EXPECT_EQ(tjDecompress2(decoder.get(), file.data(), file.size(), pixels.data(), width, 0,
                                height, TJPF_RGB, 0),
                  0);
        seen.insert(file);
        largest = std::max(largest, file.size());
    }
    // The set keeps distinct files, so three entries means no two pictures are identical. One must
    // exceed 2 MiB (2,097,152 bytes).
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_GT(largest, 2u << 20);
}

// ----- listings and directories -----

TEST_F(StorageTest, ListingsCarryEachEntrysNameSizeAttributesAndTime) {
    // The attributes 0x21 are stored as given; the time request below then sets b.JPG's time to
    // 1000000000.
    sim.addFile("A:\\D\\b.JPG", Bytes(300, 1), 0x21);
    sim.addFile("A:\\D\\a name, with \xff bytes", Bytes(5, 2));
    sim.addFile("A:\\D\\E\\c.jpg", Bytes(7, 3));
    sim.addFile("A:\\top.txt", Bytes(1, 4));
    ASSERT_EQ(errOf(0x1100000F, concat({le32({1000000000}), pathList({"A:\\D\\b.JPG"})})), 0u);

    const std::vector<Record> flat = list("A:\\D");
    // Names sort by byte value, so 'E' (0x45) comes before 'a' and 'b'. The 0xFF byte in a name
    // comes back unchanged.
    ASSERT_EQ(namesOf(flat), (std::vector<std::string>{"E", "a name, with \xff bytes", "b.JPG"}));
    EXPECT_EQ(flat[0].attributes, 0x10u);
    EXPECT_EQ(flat[0].size, 0u);
    EXPECT_EQ(flat[2].attributes, 0x21u);
    EXPECT_EQ(flat[2].size, 300u);
    EXPECT_EQ(flat[2].time, 1000000000u);

    struct Case {
        const char* name;
        std::uint8_t flags;
        const char* pattern;
        std::vector<std::string> names;
    };
    // Patterns match each entry's own name, not its relative path. '?.*' keeps c.jpg and b.JPG but
    // not top.txt or the directories. '*.JPG' finds nothing in the root, which holds only D and
    // top.txt.
    const Case cases[] = {
        {"recursive",
         0x01,
         "",
         {"D", "D\\E", "D\\E\\c.jpg", "D\\a name, with \xff bytes", "D\\b.JPG", "top.txt"}},
        {"pattern", 0x40, "*.JPG", {}},
        {"recursive pattern", 0x41, "?.*", {"D\\E\\c.jpg", "D\\b.JPG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(namesOf(list("A:\\", c.flags, c.pattern)), c.names);
    }

    // Two directories in one request: one group each, in order.
    const Bytes request = concat({{0}, text("A:\\D\\E"), {0x40}, text("A:"), text("t*"), {0, 0}});
    // The second entry carries flag 0x40 and pattern 't*', so only top.txt is listed from A:.
    const auto groups = parseListing(streamIn(rapiRequest(0x1100000B, 1, request)).data);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(namesOf(groups[0]), std::vector<std::string>{"c.jpg"});
    EXPECT_EQ(namesOf(groups[1]), std::vector<std::string>{"top.txt"});

    struct Refusal {
        const char* dir;
        std::uint8_t flags;
        std::uint32_t errCode;
    };
    // A missing directory gets kNoSuchFile and a file gets kWrongKind. '..' is refused outright,
    // and the unknown flag 0x02 gets kBadValue.
    const Refusal refusals[] = {
        {"A:\\nothing", 0, kNoSuchFile},
        {"A:\\top.txt", 0, kWrongKind},
        {"A:\\..", 0, kPathRefused},
        {"A:\\D", 0x02, kBadValue},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.dir);
        // refused stays 0 if the listing is accepted, which fails the check.
        std::uint32_t refused = 0;
        list(r.dir, r.flags, {}, &refused);
        EXPECT_EQ(refused, r.errCode);
    }
}

TEST_F(StorageTest, DirectoriesAreMadeAndRemovedWithTheCamerasErrors) {
    sim.addFile("A:\\full\\f", Bytes(1));
    struct Case {
        std::uint32_t id;
        const char* path;
        std::uint32_t errCode;
    };
    // The cases run in order on one card. A directory cannot be made twice or inside a missing
    // one, '..' anywhere is refused, and neither a non-empty directory nor the root can be
    // removed. Only 'full' remains at the end.
    const Case cases[] = {
        {0x11000005, "A:\\new", 0},
        {0x11000005, "A:\\new", kExists},
        {0x11000005, "A:\\new\\inner", 0},
        {0x11000005, "A:\\missing\\inner", kNoSuchDirectory},
        {0x11000005, "Q:\\x", kNoSuchDirectory},
        {0x11000005, "A:\\..\\up", kPathRefused},
        {0x11000005, "A:\\new\\..", kPathRefused},
        {0x11000006, "A:\\new", kNotEmpty},
        {0x11000006, "A:\\new\\inner", 0},
        {0x11000006, "A:\\new", 0},
        {0x11000006, "A:\\new", kNoSuchFile},
        {0x11000006, "A:\\full\\f", kWrongKind},
        {0x11000006, "A:\\", kPathRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(errOf(c.id, text(c.path)), c.errCode);
    }
    EXPECT_EQ(namesOf(list("A:")), std::vector<std::string>{"full"});
    // A path that is not one NUL-terminated string is malformed.
    EXPECT_EQ(errOf(0x11000005, Bytes{'A', ':'}), kBadRequest);
    // Bytes after the NUL also make the request malformed.
    EXPECT_EQ(errOf(0x11000005, concat({text("A:\\x"), {'y'}})), kBadRequest);
}

// ----- whole files -----

TEST_F(StorageTest, WritesFollowTheirModeAndOffset) {
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::uint32_t offset;
        Bytes data;
        std::uint32_t errCode;
        Bytes after;  // the file afterwards
    };
    // The cases share one file, so each 'after' builds on the ones before. Mode 0 only creates.
    // Mode 1 writes at offsets up to the size: 3 of 3 grows the file to 5, while 6 of 5 is
    // refused. Mode 3 appends only at offset 0. Mode 2 at offset 2 overwrites two bytes and keeps
    // the tail, but at offset 0 it leaves just the new data.
    const Case cases[] = {
        {"create", 0, 0, {1, 2, 3}, 0, {1, 2, 3}},
        {"create again", 0, 0, {9}, kExists, {1, 2, 3}},
        {"update inside", 1, 1, {7}, 0, {1, 7, 3}},
        {"update growing", 1, 3, {4, 5}, 0, {1, 7, 3, 4, 5}},
        {"update past the end", 1, 6, {6}, kBadValue, {1, 7, 3, 4, 5}},
        {"append", 3, 0, {6}, 0, {1, 7, 3, 4, 5, 6}},
        {"append at an offset", 3, 1, {6}, kBadValue, {1, 7, 3, 4, 5, 6}},
        {"replace at an offset", 2, 2, {8, 8}, 0, {1, 7, 8, 8, 5, 6}},
        {"replace from the start", 2, 0, {9}, 0, {9}},
        {"unknown mode", 4, 0, {9}, kBadValue, {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(put("A:\\f.bin", c.mode, c.offset, c.data), c.errCode);
        EXPECT_EQ(getFile("A:\\f.bin"), c.after);
    }

    struct Elsewhere {
        const char* path;
        std::uint32_t mode;
        std::uint32_t errCode;
    };
    // Attribute 0x01 makes the file read-only.
    sim.addFile("A:\\ro", Bytes(1), 0x01);
    const Elsewhere others[] = {
        {"A:\\none", 1, kNoSuchFile}, {"A:\\no\\f", 2, kNoSuchDirectory},
        {"A:\\ro", 2, kReadOnly},     {"A:", 2, kWrongKind},
        {"A:\\..\\x", 2, kPathRefused},
    };
    for (const Elsewhere& c : others) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(put(c.path, c.mode, 0, {1}), c.errCode);
    }
    // The reply's data: the bytes written and the file's size.
    const Bytes payload = concat({le32({3, 0, 2}), text("A:\\f.bin"), {1, 2}});
    // This appends two bytes to the one-byte file. After the header and errCode 0, the reply holds
    // 2 bytes written and size 3.
    EXPECT_EQ(streamOut(rapiRequest(0x11000003, 4, payload)).second,
              le32({2, 0x21000003, 28, 4, 0, 2, 3}));
}

TEST_F(StorageTest, AWriteBeyondTheCapacityFailsWithDiskFullAndStoresNothing) {
    // With capacity 10, 8 + 3 = 11 is refused. Replacing 'a' with 10 bytes fits because its old 8
    // no longer count. Appending 1 more would make 11.
    sim.withStorage([](Storage& storage) { storage.setCapacity(10); });
    EXPECT_EQ(put("A:\\a", 2, 0, Bytes(8, 1)), 0u);
    EXPECT_EQ(put("A:\\b", 2, 0, Bytes(3, 2)), kDiskFull);
    EXPECT_EQ(put("A:\\a", 2, 0, Bytes(10, 3)), 0u);  // replacing frees the old bytes
    EXPECT_EQ(put("A:\\a", 3, 0, Bytes(1, 4)), kDiskFull);
    EXPECT_EQ(namesOf(list("A:")), std::vector<std::string>{"a"});
    EXPECT_EQ(getFile("A:\\a"), Bytes(10, 3));
}

TEST_F(StorageTest, DeletingAttributesAndTimesCheckEveryPathFirst) {
    sim.addFile("A:\\a", Bytes(1));
    sim.addFile("A:\\b", Bytes(1));
    sim.addFile("A:\\d\\c", Bytes(1));
    // Each request checks all its paths before changing any. 'delete with one missing' leaves A:\a
    // in place, and deleting a with read-only b deletes neither. Directory d takes the read-only
    // bit too and lists as 0x11.
    const RequestCase cases[] = {
        {"delete with one missing", 0x1100000D, pathList({"A:\\a", "A:\\nope"}), kNoSuchFile},
        {"delete a directory", 0x1100000D, pathList({"A:\\a", "A:\\d"}), kWrongKind},
        {"attributes with a bit that is not one", 0x1100000E,
         concat({le32({0x40}), pathList({"A:\\a"})}), kBadValue},
        {"attributes with one missing", 0x1100000E,
         concat({le32({1}), pathList({"A:\\a", "A:\\z"})}), kNoSuchFile},
        {"read-only", 0x1100000E, concat({le32({0x01}), pathList({"A:\\b", "A:\\d"})}), 0},
        {"delete a read-only file", 0x1100000D, pathList({"A:\\a", "A:\\b"}), kReadOnly},
        {"times", 0x1100000F, concat({le32({12345}), pathList({"A:\\a", "A:\\d"})}), 0},
        {"an unterminated list", 0x1100000D, text("A:\\a"), kBadRequest},
        {"an empty list", 0x1100000D, pathList({}), 0},
    };
    expectErrCodes(cases);
    const std::vector<Record> entries = list("A:");
    ASSERT_EQ(namesOf(entries), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(entries[0].time, 12345u);
    EXPECT_EQ(entries[1].attributes, 0x01u);
    EXPECT_EQ(entries[2].attributes, 0x11u);

    // Attributes are replaced, not added: setting 0x20 on b clears its read-only bit, so both
    // files can then be deleted.
    EXPECT_EQ(errOf(0x1100000E, concat({le32({0x20}), pathList({"A:\\b"})})), 0u);
    EXPECT_EQ(errOf(0x1100000D, pathList({"A:\\a", "A:\\b"})), 0u);
    EXPECT_EQ(namesOf(list("A:")), std::vector<std::string>{"d"});
}

TEST_F(StorageTest, JpegParsingHeaderEndsWithTheStartOfScan) {
    // The header is the first 20 bytes. These are SOI, an APP0 of length 4, one 0xFF fill byte, a
    // DQT of length 3, and the SOS marker with length 4 ending at byte 19. The cut file stops at
    // 16, inside the SOS, so it is not a JPEG.
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xFF, 0xDB, 0, 3, 1,
                        0xFF, 0xDA, 0, 4, 9, 9, 0x12, 0x34, 0xFF, 0xD9};
    sim.addFile("A:\\p.jpg", jpeg);
    sim.addFile("A:\\t.txt", {'t', 'e', 'x', 't'});
    sim.addFile("A:\\cut.jpg", Bytes(jpeg.begin(), jpeg.begin() + 16));
    EXPECT_EQ(getFile("A:\\p.jpg", 1), Bytes(jpeg.begin(), jpeg.begin() + 20));
    struct Case {
        const char* path;
        std::uint32_t mode;
        std::uint32_t errCode;
    };
    // Mode 2 is unknown. A missing path and a directory are refused as for any read.
    const Case cases[] = {
        {"A:\\t.txt", 1, kNotJpeg}, {"A:\\cut.jpg", 1, kNotJpeg}, {"A:\\p.jpg", 2, kBadValue},
        {"A:\\none", 0, kNoSuchFile}, {"A:", 0, kWrongKind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::uint32_t refused = 0;
        getFile(c.path, c.mode, &refused);
        EXPECT_EQ(refused, c.errCode);
    }
}

// ----- handles -----

TEST_F(StorageTest, HandlesReadSeekAndClose) {
    Bytes content(100);
    // Each byte holds its own position, so a slice shows where a read came from.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
    sim.addFile("A:\\f", content);
    std::uint32_t handle = 0;
    ASSERT_EQ(open("A:\\f", handle), 0u);
    EXPECT_NE(handle, 0u);
    auto slice = [&](std::size_t from, std::size_t n) {
        return Bytes(content.begin() + static_cast<std::ptrdiff_t>(from),
                     content.begin() + static_cast<std::ptrdiff_t>(from + n));
    };
    auto seek = [&](std::uint32_t offset, std::uint32_t origin) {
        return errOf(0x11000014, le32({handle, offset, origin}));
    };
    // Reads advance the position: 10 bytes from 0, then 5 from 10.
    EXPECT_EQ(readHandle(handle, 10).data, slice(0, 10));
    EXPECT_EQ(readHandle(handle, 5).data, slice(10, 5));
    // Each case seeks from position 50, then reads one byte.
    struct Case {
        std::uint32_t offset;
        std::uint32_t origin;
        std::uint32_t errCode;
        std::size_t position;
    };
    // Origin 0 is absolute, 1 relative and 2 from the end, with negative offsets as
    // two's-complement u32. From 50, -20 relative gives 30 and -1 from the end gives 99. 101, end
    // + 1, 50 - 51 = -1 and origin 3 are refused and leave 50, while exactly 100 is allowed.
    const Case cases[] = {
        {90, 0, 0, 90},
        {static_cast<std::uint32_t>(-20), 1, 0, 30},
        {static_cast<std::uint32_t>(-1), 2, 0, 99},
        {101, 0, kBadValue, 50},
        {1, 2, kBadValue, 50},
        {static_cast<std::uint32_t>(-51), 1, kBadValue, 50},
        {0, 3, kBadValue, 50},
        {100, 0, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_EQ(seek(50, 0), 0u);
        EXPECT_EQ(seek(c.offset, c.origin), c.errCode);
        // At position 100 the read yields no bytes.
        EXPECT_EQ(readHandle(handle, 1).data, slice(c.position, c.position < 100 ? 1 : 0));
    }
    // At the end a read announces nothing and sends nothing.
    EXPECT_EQ(readHandle(handle, 50).frame, usbFrame(0x0302, 0));
    // Closing twice gives kBadHandle. A closed handle refuses seeks and reads, the read with a
    // bare refusal frame.
    EXPECT_EQ(errOf(0x11000013, le32({handle})), 0u);
    EXPECT_EQ(errOf(0x11000013, le32({handle})), kBadHandle);
    EXPECT_EQ(seek(0, 0), kBadHandle);
    EXPECT_EQ(readHandle(handle, 1).frame, usbFrame(0x0301, kBadHandle));
}

TEST_F(StorageTest, OpenHandlesAreLimitedAndEndWithTheConnection) {
    sim.addFile("A:\\f", Bytes(4, 7));
    std::vector<std::uint32_t> handles(8);
    for (std::uint32_t& handle : handles) ASSERT_EQ(open("A:\\f", handle), 0u);
    // Eight handles fit, and all are different.
    EXPECT_EQ(std::set<std::uint32_t>(handles.begin(), handles.end()).size(), 8u);
    std::uint32_t ninth = 0;
    EXPECT_EQ(open("A:\\f", ninth), kTooManyOpen);
    // The limit is checked before the path, so a missing file also gets kTooManyOpen.
    EXPECT_EQ(open("A:\\none", ninth), kTooManyOpen);
    ASSERT_EQ(errOf(0x11000013, le32({handles[3]})), 0u);
    EXPECT_EQ(open("A:\\f", ninth), 0u);

    // A handle keeps reading what it opened after the file is deleted.
    ASSERT_EQ(errOf(0x1100000D, pathList({"A:\\f"})), 0u);
    // The open handle still reads the deleted file's bytes, while a new open below finds no file.
    EXPECT_EQ(readHandle(handles[0], 4).data, Bytes(4, 7));
    ASSERT_EQ(errOf(0x11000013, le32({ninth})), 0u);
    EXPECT_EQ(open("A:\\f", ninth), kNoSuchFile);

    // Shutting down and waking up again ends every handle opened before.
    readRegister(102, 68);  // shutdown
    ASSERT_EQ(wakeUp(), 0x43);
    EXPECT_EQ(readHandle(handles[1], 4).frame, usbFrame(0x0301, kBadHandle));
}

// ----- large files and data-phase faults -----

TEST_F(StorageTest, AGeneratedFileStreamsAsItIsRead) {
    // 5 GiB does not fit a u32. The listing shows the full 64-bit size, but a whole-file read is
    // refused with kTooLarge; a handle can still seek and read.
    constexpr std::uint64_t kSize = 5ull << 30;
    sim.addGeneratedFile("A:\\big\\huge.bin", kSize, 77);
    EXPECT_EQ(list("A:\\big").at(0).size, kSize);
    std::uint32_t refused = 0;
    getFile("A:\\big\\huge.bin", 0, &refused);
    EXPECT_EQ(refused, kTooLarge);

    std::uint32_t handle = 0;
    ASSERT_EQ(open("A:\\big\\huge.bin", handle), 0u);
    // This seeks to 0xFFFFFFF0, 16 bytes below 4 GiB, so the read crosses that boundary.
    ASSERT_EQ(errOf(0x11000014, le32({handle, 0xFFFFFFF0, 0})), 0u);
    // A gigabyte announced: its 131,072 transfers of the block size are made as they are read.
    EXPECT_EQ(send(kStreamIn, rapiRequest(0x11000015, 1, le32({handle, 8192, 1u << 30}))),
              usbFrame(0x0302, 1u << 30));
    // Reading 1 GiB in 8192-byte blocks queues (1 << 30) / 8192 = 131072 transfers.
    EXPECT_EQ(control.queued(Endpoint::BulkIn), (1u << 30) / 8192);
    const Bytes first = take(Endpoint::BulkIn);
    ASSERT_EQ(first.size(), 8192u);
    Bytes expected(8192);
    // The first block must match the generator's bytes for seed 77 at that offset, with its last
    // byte at offset + 8191.
    fillGenerated(77, 0xFFFFFFF0, expected);
    EXPECT_EQ(first, expected);
    EXPECT_EQ(generatedByte(77, std::uint64_t{0xFFFFFFF0} + 8191), first.back());
    EXPECT_EQ(control.queued(Endpoint::BulkIn), (1u << 30) / 8192 - 1);
    // A reset of bulk-in drops the rest unmade.
    ASSERT_EQ(writeRegister(5, Bytes(64, 0)), Status::Ok);
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);
}

TEST_F(StorageTest, DataPhaseFaultsChangeTheNextDataPhaseOnly) {
    sim.update([](CameraState& state) { state.capabilities[0] = 0x80000004; });
    const Bytes content = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    sim.addFile("A:\\f", content);
    struct Case {
        const char* name;
        std::function<void(ProtocolControl&)> inject;
        std::uint32_t announced;
        std::vector<Bytes> transfers;
    };
    // Block size 4 splits the 10-byte file into 4, 4 and 2. Withholding 3 sends only 7 bytes.
    // Misannouncing shifts the announced size by +6 or -4 while the data stays whole. A stall at 6
    // ends after 4 + 2 bytes with an empty read.
    const Case cases[] = {
        {"none", [](ProtocolControl&) {}, 10, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}}},
        {"withheld", [](ProtocolControl& c) { c.withholdNextData(3); }, 10,
         {{1, 2, 3, 4}, {5, 6, 7}}},
        {"announced long", [](ProtocolControl& c) { c.misannounceNextData(6); }, 16,
         {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}}},
        {"announced short", [](ProtocolControl& c) { c.misannounceNextData(-4); }, 6,
         {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}}},
        // The read that reaches the stall completes with nothing (and Stalled, below).
        {"stalled", [](ProtocolControl& c) { c.stallNextData(6); }, 10, {{1, 2, 3, 4}, {5, 6}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each injection applies to one data phase only, so the next case needs no clearing.
        c.inject(sim);
        EXPECT_EQ(
            send(kStreamIn, rapiRequest(0x11000001, 1, concat({le32({0, 4}), text("A:\\f")}))),
            usbFrame(0x0302, c.announced));
        EXPECT_EQ(takeAll(Endpoint::BulkIn), c.transfers);
    }

    // The stall is one read failing; the pipe works afterwards.
    sim.stallNextData(0);
    // A stall at 0 fails the first read with Stalled and empties the queue.
    send(kStreamIn, rapiRequest(0x11000001, 1, concat({le32({0, 4}), text("A:\\f")})));
    Bytes buffer(16);
    Probe probe;
    port->submit(Endpoint::BulkIn, buffer, probe.callback());
    EXPECT_EQ(probe.status(), Status::Stalled);
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);

    // Held back data arrives when its virtual time comes.
    dk::clock::setSpeed(0);
    // With clock speed 0, virtual time moves only through advance(). The read waits until 500 is
    // added, then completes with its 4-byte block.
    sim.delayNextData(500);
    send(kStreamIn, rapiRequest(0x11000001, 1, concat({le32({0, 4}), text("A:\\f")})));
    Probe late;
    port->submit(Endpoint::BulkIn, buffer, late.callback());
    EXPECT_EQ(late.calls(), 0);
    dk::clock::advance(500);
    ASSERT_TRUE(late.wait());
    EXPECT_EQ(late.transferred(), 4u);
    // Drains the remaining 6 bytes so no transfer stays queued.
    takeAll(Endpoint::BulkIn);
}

// ----- refused writes -----

TEST_F(StorageTest, ARefusedAnnouncementOrWriteReachesTheHostAndStoresNothing) {
    const Bytes request =
        rapiRequest(0x11000003, 6, concat({le32({2, 0, 3}), text("A:\\f"), {1, 2, 3}}));
    // A refused announcement reports the code in the announcement's answer and again as the
    // reply's errCode, with written and size both 0.
    sim.refuseNextAnnouncement(0x8000AAAA);
    EXPECT_EQ(streamOut(request),
              std::make_pair(0x8000AAAAu, le32({2, 0x21000003, 28, 6, 0x8000AAAA, 0, 0})));

    // A refused request accepts the announcement (result 0) and puts the code only in the reply.
    sim.refuseNextRequest(0x8000BBBB);
    EXPECT_EQ(streamOut(request),
              std::make_pair(0u, le32({2, 0x21000003, 28, 6, 0x8000BBBB, 0, 0})));

    // An announcement too large for the camera is refused the same way, its frame taken whole.
    const Bytes big = rapiRequest(
        0x11000003, 7, concat({le32({2, 0, 0x20000}), text("A:\\f"), Bytes(0x20000, 5)}));
    // 0x20000 data bytes are more than the camera takes. The data frame is still consumed, nothing
    // is left queued and no file is made.
    const auto [result, reply] = streamOut(big);
    EXPECT_EQ(result, kBadValue);
    EXPECT_EQ(reply, le32({2, 0x21000003, 28, 7, kBadValue, 0, 0}));
    EXPECT_EQ(control.queued(Endpoint::BulkIn), 0u);
    EXPECT_TRUE(list("A:").empty());
}

// ----- a card backed by a host folder -----

class FolderTest : public CameraProtocolTest {
protected:
    void SetUp() override {
        // The root is unique per process and test name, and removing it first clears leftovers.
        // The card holds DCIM/p.jpg, an absolute link 'away' to a directory outside the card, and
        // a relative link 'near' to p.jpg inside it.
        root = fs::temp_directory_path() /
               ("dklink-sim-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        card = root / "card";
        fs::create_directories(card / "DCIM");
        fs::create_directories(root / "outside");
        write(root / "outside" / "secret", "secret");
        write(card / "DCIM" / "p.jpg", "picture");
        fs::create_symlink(root / "outside", card / "away");
        fs::create_symlink("DCIM/p.jpg", card / "near");
        useStorage({StorageOptions::Kind::Folder, card, 0});
        ASSERT_EQ(wakeUp(), 0x43);
    }
    void TearDown() override {
        // The walk is switched off before the folder is removed, so later tests start without it.
        // The base TearDown then resets the clock.
        useComponentWalk(false);
        fs::remove_all(root);
        CameraProtocolTest::TearDown();
    }

    static void write(const fs::path& path, std::string_view content) {
        std::ofstream(path) << content;
    }

    std::uint32_t getError(std::string_view path) {
        const Bytes frame =
            send(kStreamIn, rapiRequest(0x11000001, 1, concat({le32({0, 5120}), text(path)})));
        // Drains the data so the next request starts with an empty bulk-in queue.
        takeAll(Endpoint::BulkIn);
        return categoryOf(frame) == 0x0302 ? 0 : get32(frame, 6);
    }

    fs::path root;
    fs::path card;
};

// Each case runs with openat2 and with the name-by-name fallback, which refuses every link.
TEST_F(FolderTest, PathsStayInsideTheFolder) {
    struct Case {
        const char* path;
        std::uint32_t withOpenat2;
        std::uint32_t withWalk;
    };
    // With openat2, the inside link 'near' and a '..' that returns into the card are allowed; the
    // walk refuses every link. In both modes, escaping through '..' or 'away', an empty path
    // component, and the settings file are all refused.
    const Case cases[] = {
        {"A:\\DCIM\\p.jpg", 0, 0},
        {"A:\\DCIM\\..\\DCIM\\p.jpg", 0, 0},
        {"A:\\near", 0, kPathRefused},
        {"A:\\..\\outside\\secret", kPathRefused, kPathRefused},
        {"A:\\DCIM\\..\\..\\outside\\secret", kPathRefused, kPathRefused},
        {"A:\\\\etc\\passwd", kPathRefused, kPathRefused},
        {"A:\\away\\secret", kPathRefused, kPathRefused},
        {"A:\\.dklink-sim-state", kPathRefused, kPathRefused},
        {"A:\\DCIM\\..\\.dklink-sim-state", kPathRefused, kPathRefused},
    };
    for (const bool walk : {false, true}) {
        useComponentWalk(walk);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (walk ? " (walk)" : " (openat2)"));
            EXPECT_EQ(getError(c.path), walk ? c.withWalk : c.withOpenat2);
        }
        // Writes never follow a link, nor reach the settings file.
        for (const char* path : {"A:\\away\\secret", "A:\\near", "A:\\.dklink-sim-state"}) {
            SCOPED_TRACE(path);
            // Mode 2, offset 0, one byte 'x'.
            const Bytes payload = concat({le32({2, 0, 1}), text(path), {'x'}});
            EXPECT_EQ(get32(streamOut(rapiRequest(0x11000003, 1, payload)).second, 16),
                      kPathRefused);
        }
    }
    // The secret's content and the link's target are unchanged, so no write went through a link.
    std::ifstream secret(root / "outside" / "secret");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
    EXPECT_EQ(fs::read_symlink(card / "near"), "DCIM/p.jpg");
}

TEST_F(FolderTest, TheFolderIsTheCardAndKeepsTheSettings) {
    // Links and the state file are left out of the listing.
    const StreamInAnswer listing =
        streamIn(rapiRequest(0x1100000B, 1, concat({{1}, text("A:"), {0, 0}})));
    // Links and the settings file are not listed.
    EXPECT_EQ(namesOf(parseListing(listing.data).at(0)),
              (std::vector<std::string>{"DCIM", "DCIM\\p.jpg"}));

    const Bytes data = {'n', 'e', 'w'};
    const Bytes payload = concat({le32({0, 0, 3}), text("A:\\DCIM\\new.bin"), data});
    EXPECT_EQ(get32(streamOut(rapiRequest(0x11000003, 1, payload)).second, 16), 0u);
    std::ifstream file(card / "DCIM" / "new.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "new");
    EXPECT_EQ(get32(nonStream(0x11000005, text("A:\\made")), 16), 0u);
    EXPECT_TRUE(fs::is_directory(card / "made"));

    // Settings changed by requests are kept in the folder, and a camera made again on it has
    // them.
    nonStream(0x12000005, text("Mika"));
    // After the owner, the buzzer, the 12-byte prefix and the clock are changed. The clock is read
    // at offset 20 and set 3600 ahead.
    nonStream(0x12000009, le32({0}));
    nonStream(0x12000007, Bytes{'D', 'S', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 1});
    nonStream(0x12000004, le32({get32(nonStream(0x12000003), 20) + 3600, 0, 0}));
    std::ifstream state(card / ".dklink-sim-state");
    const std::string saved(std::istreambuf_iterator<char>(state), {});
    // The file holds a line with its format name and 1, then a line per setting. The prefix line
    // holds the twelve bytes sent, in hex.
    EXPECT_NE(saved.find("dklink-sim-state 1\n"), std::string::npos);
    EXPECT_NE(saved.find("owner 4d696b61\n"), std::string::npos);
    EXPECT_NE(saved.find("buzzer 0\n"), std::string::npos);
    EXPECT_NE(saved.find("prefix 445343000000000000000001\n"), std::string::npos);

    ASSERT_TRUE(readRegister(102, 68));  // shut down: the next camera starts idle
    // A new protocol on the same folder must load the settings. The clock offset allows 2 of slack
    // for time passing.
    useStorage({StorageOptions::Kind::Folder, card, 0});
    ASSERT_EQ(wakeUp(), 0x43);
    const CameraState restored = sim.state();
    EXPECT_EQ(restored.ownerName, "Mika");
    EXPECT_EQ(restored.buzzer, 0u);
    EXPECT_EQ(restored.fileNamePrefix[0], 'D');
    EXPECT_NEAR(restored.clock.hostOffset(), 3600, 2);
}

// A camera whose host ended without a shutdown is still connected when it is made again on its
// folder, in this process or another; a shutdown or an unplug leaves it idle.
TEST_F(FolderTest, TheFolderKeepsTheConnectionAHostLeft) {
    // Replaces the protocol on the folder and reports whether the new camera starts connected.
    const auto remade = [&] {
        useStorage({StorageOptions::Kind::Folder, card, 0});
        return sim.connected();
    };
    // SetUp left the camera connected with no shutdown, so the remade camera is connected and
    // wakeUp answers 0x41, not 0x43.
    EXPECT_TRUE(remade());
    EXPECT_EQ(wakeUp(), 0x41);
    ASSERT_TRUE(readRegister(102, 68));
    EXPECT_FALSE(remade());
    EXPECT_EQ(wakeUp(), 0x43);
    // After unplug and replug, a new port must be opened. The state file then has no connection
    // line.
    control.unplug();
    control.replug();
    port = camera.open();
    EXPECT_FALSE(remade());
    std::ifstream state(card / ".dklink-sim-state");
    const std::string saved(std::istreambuf_iterator<char>(state), {});
    EXPECT_EQ(saved.find("connected"), std::string::npos);
}

// A new, empty folder gets the camera's pictures, once; a folder that holds anything is left as
// it is.
TEST_F(FolderTest, ANewEmptyFolderIsSeededOnceWithThePictures) {
    const fs::path fresh = root / "fresh";
    fs::create_directories(fresh);
    // An empty folder is filled with the default pictures when it is first used.
    useStorage({StorageOptions::Kind::Folder, fresh, 0});
    ASSERT_EQ(wakeUp(), 0x43);
    const auto names = [&] {
        return namesOf(parseListing(streamIn(rapiRequest(0x1100000B, 1,
                                                         concat({{1}, text("A:"), {0, 0}})))
                                        .data)
                           .at(0));
    };
    const std::vector<std::string> pictures = {
        "DCIM", "DCIM\\100TOVIK", "DCIM\\100TOVIK\\IMG_0001.JPG", "DCIM\\100TOVIK\\IMG_0002.JPG",
        "DCIM\\100TOVIK\\IMG_0003.JPG"};
    EXPECT_EQ(names(), pictures);
    const fs::path third = fresh / "DCIM" / "100TOVIK" / "IMG_0003.JPG";
    std::ifstream file(third, std::ios::binary);
    const Bytes seeded((std::istreambuf_iterator<char>(file)), {});
    ASSERT_TRUE(readRegister(102, 68));

    // Default options give the in-memory card, whose third picture must equal the seeded file byte
    // for byte.
    useStorage({});
    ASSERT_EQ(wakeUp(), 0x43);
    const Bytes inMemory =
        streamIn(rapiRequest(0x11000001, 1,
                             concat({le32({0, 5120}), text("A:\\DCIM\\100TOVIK\\IMG_0003.JPG")})))
            .data;
    EXPECT_EQ(seeded, inMemory);

    fs::remove(third);
    // With one picture removed the folder is not empty, so it is not seeded again. The listing
    // lacks IMG_0003, and the fixture's card folder stays unseeded.
    useStorage({StorageOptions::Kind::Folder, fresh, 0});
    ASSERT_EQ(wakeUp(), 0x43);
    EXPECT_EQ(names(), std::vector<std::string>(pictures.begin(), pictures.end() - 1));
    EXPECT_FALSE(fs::exists(root / "card" / "DCIM" / "100TOVIK"));  // held files: not seeded
}

TEST(StorageChoice, EnvironmentNamesAFolderOrAnEmptyCardPerCamera) {
    // Names are upper-cased, and '-' and '.' become '_'.
    EXPECT_EQ(folderVariable("cam0"), "DKLINK_SIM_FOLDER_CAM0");
    EXPECT_EQ(folderVariable("my-cam.1"), "DKLINK_SIM_FOLDER_MY_CAM_1");
    EXPECT_EQ(cardVariable("my-cam.1"), "DKLINK_SIM_CARD_MY_CAM_1");
    ::setenv("DKLINK_SIM_CARD_ENVCAM", "empty", 1);
    EXPECT_EQ(storageFor("envcam").kind, StorageOptions::Kind::Empty);
    ::setenv("DKLINK_SIM_FOLDER_ENVCAM", "/some/folder", 1);
    // With both variables set, the folder variable wins and supplies its path.
    EXPECT_EQ(storageFor("envcam").kind, StorageOptions::Kind::Folder);
    EXPECT_EQ(storageFor("envcam").folder, "/some/folder");
    // chooseStorage overrides the environment for that camera.
    chooseStorage("envcam", {StorageOptions::Kind::Pictures, {}, 1000});
    EXPECT_EQ(storageFor("envcam").kind, StorageOptions::Kind::Pictures);
    ::unsetenv("DKLINK_SIM_FOLDER_ENVCAM");
    ::unsetenv("DKLINK_SIM_CARD_ENVCAM");
    ::setenv("DKLINK_SIM_CARD_OTHERCAM", "pictures", 1);
    // Each camera reads only its own variables; the unsetenv calls keep them from reaching other
    // tests.
    EXPECT_EQ(storageFor("othercam").kind, StorageOptions::Kind::Pictures);
    ::unsetenv("DKLINK_SIM_CARD_OTHERCAM");
}

}  // namespace
}  // namespace dk::sim
