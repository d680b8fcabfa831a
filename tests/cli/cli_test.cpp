// dklink driven as a person drives it: each verb's main path and its failures, against a
// simulated camera kept in the test's own data folder.
#include <signal.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <fstream>
#include <memory>

#include "cli/cli_fixture.h"

namespace dklink::test {
namespace {

using Json = nlohmann::json;

// The picture folder on the simulated drive A:, with backslash separators; kLargest is the
// multi-megabyte picture the get tests use.
const std::string kPictures = "A:\\DCIM\\100TOVIK";
const std::string kLargest = kPictures + "\\IMG_0003.JPG";

// The picture's size when libjpeg-turbo decodes it whole; (0, 0) when it does not.
std::pair<int, int> decodedSize(const std::string& jpeg) {
    // The deleter frees the decoder on every return path.
    const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    int width = 0, height = 0, subsampling = 0, colours = 0;
    // The header alone gives the dimensions; a header that fails to parse yields (0, 0).
    if (tjDecompressHeader3(decoder.get(), bytes, jpeg.size(), &width, &height, &subsampling,
                            &colours) != 0) {
        return {0, 0};
    }
    // Three bytes per RGB pixel, computed in size_t: 2592 x 1944 x 3 = 15,116,544 bytes.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    // Pitch 0 means width x 3 per row. Decoding every pixel, not just the header, shows that the
    // whole stream is valid.
    if (tjDecompress2(decoder.get(), bytes, jpeg.size(), pixels.data(), width, 0, height,
                      TJPF_RGB, 0) != 0) {
        return {0, 0};
    }
    return {width, height};
}

// Files in `folder` whose names start with '.': what a transfer left under a temporary name.
std::vector<std::string> hiddenFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The simulator's own state file is not a transfer leftover.
        if (name.front() == '.' && name != ".dklink-sim-state") names.push_back(name);
    }
    return names;
}

using Cli = CliTest;

// The first command seeds the camera folder. The test then checks the text and JSON forms of info,
// the tree listing and a large get.
TEST_F(Cli, AFreshCameraIsSeededAndShowsItsInfoTreeAndPictures) {
    const Outcome info = dklink({"info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Alpha 10"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("8192 bytes"), std::string::npos) << info.out;
    EXPECT_TRUE(fs::exists(cameraFolder() / "DCIM" / "100TOVIK" / "IMG_0003.JPG"));

    // These values are those of the freshly seeded simulator.
    const Json facts = json(dklink({"--json", "info"}));
    EXPECT_EQ(facts["model"], "Alpha 10");
    EXPECT_EQ(facts["firmware"], "Firmware Version 1.0.2.0");
    EXPECT_EQ(facts["battery"], 100);
    EXPECT_EQ(facts["body_id"], 0x20040001);
    EXPECT_EQ(facts["property_flags"], 0x80000000u);
    EXPECT_EQ(facts["transfer_block_size"], 8192);
    EXPECT_EQ(facts["function_info"]["capability_count"], 28);

    const Outcome tree = dklink({"ls", "-R"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_NE(tree.out.find("`-- IMG_0003.JPG"), std::string::npos) << tree.out;
    const Json listing = json(dklink({"--json", "ls", "-R", "A:"}));
    std::vector<std::string> paths;
    // Entries come parent first and then children, in name order.
    for (const Json& entry : listing["entries"]) paths.push_back(entry["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"A:\\DCIM", kPictures, kPictures + "\\IMG_0001.JPG",
                                               kPictures + "\\IMG_0002.JPG", kLargest}));
    // Entry 2 is IMG_0001.JPG.
    EXPECT_EQ(listing["entries"][2]["time"], "2004-01-01T10:00:00");

    // A multi-megabyte picture arrives whole, and stderr, no terminal, shows no progress bar.
    const Outcome get = dklink({"get", kLargest});
    // An empty stderr shows that pipes get no progress output.
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.err, "");
    const std::string copy = readFileText(output / "IMG_0003.JPG");
    // 3u << 20 is 3 MiB, 3,145,728 bytes.
    EXPECT_GT(copy.size(), 3u << 20);
    EXPECT_EQ(copy, readFileText(cameraFolder() / "DCIM" / "100TOVIK" / "IMG_0003.JPG"));
    EXPECT_EQ(decodedSize(copy), std::make_pair(2592, 1944));
}

TEST_F(Cli, GetCopiesTreesAndRefusesWhatItCannotDoWholly) {
    // "-o copy" is relative to the working directory (output); the recursive get rebuilds
    // DCIM/100TOVIK below it, holding the three pictures.
    const Outcome tree = dklink({"--json", "get", "-R", "A:\\DCIM", "-o", "copy"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(json(tree)["files"].size(), 3u);
    EXPECT_EQ(readFileText(output / "copy" / "DCIM" / "100TOVIK" / "IMG_0002.JPG"),
              readFileText(cameraFolder() / "DCIM" / "100TOVIK" / "IMG_0002.JPG"));

    // A name no local file may have: control characters and a name that would climb.
    fs::create_directories(cameraFolder() / "odd");
    writeFile(cameraFolder() / "odd" / "a\tb", "tab");
    writeFile(cameraFolder() / "odd" / "..x", "dots");
    ASSERT_EQ(dklink({"get", "-R", "A:\\odd"}).status, 0);
    // The tab becomes '_', while "..x" arrives under its own name.
    EXPECT_EQ(readFileText(output / "odd" / "a_b"), "tab");
    EXPECT_EQ(readFileText(output / "odd" / "..x"), "dots");

    struct Failing {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // Each case gives the expected status and a fragment of stderr. The last one fails because the
    // tree copy above already put IMG_0003.JPG in that folder.
    const Failing cases[] = {
        {{"get", "A:\\DCIM\\nothing.jpg"}, kCamera, "no such file or directory on the camera"},
        {{"get", "A:\\NOWHERE\\x.jpg"}, kCamera, "no such file or directory on the camera"},
        {{"get", "A:\\DCIM"}, kUsage, "is a directory"},
        {{"get", kLargest, "-o", "copy/DCIM/100TOVIK"}, kLocalFile, "exists (--force replaces it)"},
    };
    for (const Failing& c : cases) {
        const Outcome run = dklink(c.args);
        // args[1] in the message tells the cases apart.
        EXPECT_EQ(run.status, c.status) << c.args[1];
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // With -f the existing copy is replaced, and no dot-named temporary file is left behind.
    EXPECT_EQ(dklink({"get", "-f", kLargest, "-o", "copy/DCIM/100TOVIK"}).status, 0);
    EXPECT_TRUE(hiddenFiles(output / "copy" / "DCIM" / "100TOVIK").empty());
}

TEST_F(Cli, AProgressBarIsDrawnOnlyOnATerminal) {
    // On a terminal, out holds both streams; "\r" before the name shows the bar being redrawn at
    // the start of the line.
    const Outcome run = onTerminal({"get", kLargest});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\rIMG_0003.JPG"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("100%"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("left"), std::string::npos) << run.out;
    // -f is needed because the terminal run already saved IMG_0003.JPG in output.
    const Outcome quiet = dklink({"get", "-f", kLargest});
    EXPECT_EQ(quiet.err, "");
}

TEST_F(Cli, CtrlCMidGetLeavesNoFileAndAnIdleCamera) {
    // This first command seeds the camera folder, so big.bin can be placed in it.
    ASSERT_EQ(dklink({"info"}).status, 0);
    // A large sparse file takes long enough to read.
    {
        // Seeking to 1 GiB minus one and writing one byte gives a 1,073,741,824-byte file that
        // takes almost no disk space.
        std::ofstream big(cameraFolder() / "big.bin", std::ios::binary);
        big.seekp((1ll << 30) - 1);
        big.put('\0');
    }
    Child get = start({"get", "A:\\big.bin"});
    // Waits until a hidden temporary file in output holds data, so the transfer is under way
    // before the interrupt.
    ASSERT_TRUE(waitFor([&] {
        const auto names = hiddenFiles(output);
        return !names.empty() && fs::file_size(output / names.front()) > 0;
    })) << get.errSoFar();
    // SIGINT stands for Ctrl-C; kInterrupted is 128 + 2.
    get.signal(SIGINT);
    const Outcome run = get.wait();
    EXPECT_EQ(run.status, kInterrupted) << run.err;
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(output / "big.bin"));
    EXPECT_TRUE(hiddenFiles(output).empty());
    // The settings file no longer says "connected 1".
    EXPECT_FALSE(cameraConnected());
    const Outcome next = dklink({"info"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, "");  // no warning: the camera was left idle
}

TEST_F(Cli, PutWritesInPiecesVerifiesAndLeavesNothingHalfWritten) {
    std::string bytes(200000, '\0');
    // Byte i is i*7 + i/256 cut to a char, e.g. i = 300 gives 2101, which is 53. The i/256 term
    // shifts each 256-byte block, so a misplaced piece shows.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
    writeFile(output / "local.bin", bytes);
    const Outcome put = dklink({"--json", "put", "local.bin", "A:\\", "--verify"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(json(put)["camera"], "A:\\local.bin");
    EXPECT_EQ(json(put)["verified"], true);
    EXPECT_EQ(readFileText(cameraFolder() / "local.bin"), bytes);

    // Without -f, a file already on the camera is refused with kCamera.
    const Outcome again = dklink({"put", "local.bin", "A:\\local.bin"});
    EXPECT_EQ(again.status, kCamera);
    EXPECT_NE(again.err.find("--force replaces it"), std::string::npos) << again.err;
    writeFile(output / "short.bin", "short");
    ASSERT_EQ(dklink({"put", "-f", "short.bin", "A:\\local.bin"}).status, 0);
    EXPECT_EQ(readFileText(cameraFolder() / "local.bin"), "short");
    // A missing local file ends with kLocalFile.
    EXPECT_EQ(dklink({"put", "missing.bin", "A:\\"}).status, kLocalFile);
    const Outcome nowhere = dklink({"put", "short.bin", "A:\\NOWHERE\\x.bin"});
    EXPECT_EQ(nowhere.status, kCamera);
    EXPECT_NE(nowhere.err.find("camera error 0x80000005 (no such directory)"), std::string::npos)
        << nowhere.err;

    // Ctrl-C while writing: the camera keeps nothing of the file.
    {
        // A sparse 1 GiB local file keeps put running long enough to interrupt it.
        std::ofstream big(output / "big.bin", std::ios::binary);
        big.seekp((1ll << 30) - 1);
        big.put('\0');
    }
    Child writing = start({"put", "big.bin", "A:\\big.bin"});
    ASSERT_TRUE(waitFor([&] {
        std::error_code error;
        // On error, file_size returns uintmax's maximum, which is greater than 0, so only the
        // !error test stops a missing file from counting.
        return fs::file_size(cameraFolder() / "big.bin", error) > 0 && !error;
    })) << writing.errSoFar();
    writing.signal(SIGINT);
    EXPECT_EQ(writing.wait().status, kInterrupted);
    EXPECT_FALSE(fs::exists(cameraFolder() / "big.bin"));
    EXPECT_FALSE(cameraConnected());
}

TEST_F(Cli, DirectoriesTimesAttributesAndDeletion) {
    // Both directories are made by one call, parent first; removal takes child then parent, since
    // a non-empty directory is refused.
    ASSERT_EQ(dklink({"mkdir", "A:\\NEW", "A:\\NEW\\SUB"}).status, 0);
    EXPECT_TRUE(fs::is_directory(cameraFolder() / "NEW" / "SUB"));
    const Outcome notEmpty = dklink({"rmdir", "A:\\NEW"});
    EXPECT_EQ(notEmpty.status, kCamera);
    EXPECT_NE(notEmpty.err.find("camera error 0x80000006 (directory not empty)"), std::string::npos)
        << notEmpty.err;
    ASSERT_EQ(dklink({"rmdir", "A:\\NEW\\SUB", "A:\\NEW"}).status, 0);
    EXPECT_FALSE(fs::exists(cameraFolder() / "NEW"));

    const std::string picture = kPictures + "\\IMG_0001.JPG";
    // The "@" form takes seconds since the epoch.
    ASSERT_EQ(dklink({"touch", "--time", "@1262304000", picture}).status, 0);  // 2010-01-01 UTC
    const Json listed = json(dklink({"--json", "ls", picture}));
    // ls of a file lists that one entry and reports its folder as the path.
    ASSERT_EQ(listed["entries"].size(), 1u);
    EXPECT_EQ(listed["path"], kPictures);
    struct stat st {};
    ASSERT_EQ(::stat((cameraFolder() / "DCIM" / "100TOVIK" / "IMG_0001.JPG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1262304000);  // the folder keeps the time set
    // "yesterday" is not an accepted time form, so this is a usage error.
    EXPECT_EQ(dklink({"touch", "--time", "yesterday", picture}).status, kUsage);

    // After setting r, the letters read "r---a" and rm is refused. An unknown letter is a usage
    // error. Once chmod clears r, rm succeeds, and a second rm fails because the file is gone.
    ASSERT_EQ(dklink({"attributes", "--set", "r", picture}).status, 0);
    EXPECT_EQ(json(dklink({"--json", "attributes", picture}))["entries"][0]["letters"], "r---a");
    const Outcome readOnly = dklink({"rm", picture});
    EXPECT_EQ(readOnly.status, kCamera);
    EXPECT_NE(readOnly.err.find("(read-only)"), std::string::npos) << readOnly.err;
    EXPECT_EQ(dklink({"attributes", "--set", "x", picture}).status, kUsage);
    ASSERT_EQ(dklink({"chmod", "--clear", "r", picture}).status, 0);
    ASSERT_EQ(dklink({"rm", picture}).status, 0);
    EXPECT_FALSE(fs::exists(cameraFolder() / "DCIM" / "100TOVIK" / "IMG_0001.JPG"));
    EXPECT_EQ(dklink({"rm", picture}).status, kCamera);

    // The simulated camera has exactly one drive, A:, with a nonzero capacity.
    const Json drives = json(dklink({"--json", "drives"}));
    ASSERT_EQ(drives["drives"].size(), 1u);
    EXPECT_EQ(drives["drives"][0]["name"], "A:");
    EXPECT_GT(drives["drives"][0]["capacity_kib"], 0);
}

TEST_F(Cli, SettingsLastBetweenCommandsAndTheirEventsAreDecoded) {
    // Each call is a separate process, so the values read back later come from the camera's stored
    // state.
    ASSERT_EQ(dklink({"settings", "owner", "Mika"}).status, 0);
    ASSERT_EQ(dklink({"settings", "prefix", "TRIP"}).status, 0);
    ASSERT_EQ(dklink({"settings", "clock", "@1262304000"}).status, 0);
    const Outcome buzzer = dklink({"--events", "settings", "buzzer", "off"});
    ASSERT_EQ(buzzer.status, 0) << buzzer.err;
    EXPECT_EQ(buzzer.out, "buzzer  off\n");
    // With --events, stdout holds the new value and stderr the decoded event.
    EXPECT_NE(buzzer.err.find("0x32000009  buzzer set: off"), std::string::npos) << buzzer.err;

    const Json all = json(dklink({"--json", "settings"}));
    EXPECT_EQ(all["owner"], "Mika");
    EXPECT_EQ(all["prefix"], "TRIP");
    EXPECT_EQ(all["buzzer"], 0);
    // 2010-01-01 00:00 UTC is shown in local time, which is still 2009-12-31 in zones west of UTC.
    EXPECT_TRUE(all["clock"].get<std::string>().starts_with("2010-01-01") ||
                all["clock"].get<std::string>().starts_with("2009-12-31"));

    struct Refused {
        std::vector<std::string> args;
        int status;
    };
    // Every case must end with kUsage; args[1] names the setting in a failure message.
    const Refused refused[] = {
        {{"settings", "buzzer", "loud"}, kUsage},
        {{"settings", "owner", std::string(32, 'x')}, kUsage},
        {{"settings", "prefix", "TWELVE_CHARS"}, kUsage},
        {{"settings", "colour"}, kUsage},
        {{"settings", "clock", "2040-01-01"}, kUsage},
    };
    for (const Refused& r : refused) EXPECT_EQ(dklink(r.args).status, r.status) << r.args[1];
}

TEST_F(Cli, CaptureAndViewfinderSaveRealJpegs) {
    // The seeded camera holds three pictures, so the capture is number 4. It is saved both in
    // output and on the camera, with the size the JSON reports.
    const Outcome shot = dklink({"--json", "capture"});
    ASSERT_EQ(shot.status, 0) << shot.err;
    const Json picture = json(shot);
    EXPECT_EQ(picture["number"], 4);
    EXPECT_EQ(picture["camera"], kPictures + "\\IMG_0004.JPG");
    EXPECT_EQ(picture["local"], "IMG_0004.JPG");
    const std::string bytes = readFileText(output / "IMG_0004.JPG");
    EXPECT_EQ(bytes.size(), picture["picture_bytes"]);
    EXPECT_EQ(decodedSize(bytes), std::make_pair(1600, 1200));
    EXPECT_EQ(bytes, readFileText(cameraFolder() / "DCIM" / "100TOVIK" / "IMG_0004.JPG"));

    // A 320x240 request with --thumbnail yields a 160x120 picture. "big" is a usage error, while
    // 8x8 ends with kCamera.
    ASSERT_EQ(dklink({"capture", "--size", "320x240", "--thumbnail", "-o", "thumb.jpg"}).status, 0);
    EXPECT_EQ(decodedSize(readFileText(output / "thumb.jpg")), std::make_pair(160, 120));
    EXPECT_EQ(dklink({"capture", "--size", "big"}).status, kUsage);
    EXPECT_EQ(dklink({"capture", "--size", "8x8"}).status, kCamera);

    // Two viewfinder frames are saved under numbered names; they decode at 640x480 and differ from
    // each other.
    const Outcome frames = dklink({"--json", "viewfinder", "-n", "2", "-o", "frames"});
    ASSERT_EQ(frames.status, 0) << frames.err;
    EXPECT_EQ(json(frames)["frames"].size(), 2u);
    const std::string first = readFileText(output / "frames" / "viewfinder-0001.jpg");
    const std::string second = readFileText(output / "frames" / "viewfinder-0002.jpg");
    EXPECT_EQ(decodedSize(first), std::make_pair(640, 480));
    EXPECT_EQ(decodedSize(second), std::make_pair(640, 480));
    EXPECT_NE(first, second);
}

TEST_F(Cli, CustomizePrintAndRawMessagesReachTheCamera) {
    // The third item has id 16 and 8192 bytes.
    const Json items = json(dklink({"--json", "customize", "list"}));
    ASSERT_EQ(items["items"].size(), 3u);
    EXPECT_EQ(items["items"][2]["id"], 16);
    EXPECT_EQ(items["items"][2]["size"], 8192);
    ASSERT_EQ(dklink({"customize", "get", "16", "-o", "item16"}).status, 0);
    EXPECT_EQ(fs::file_size(output / "item16"), 8192u);
    const Json item = json(dklink({"--json", "customize", "get", "1"}));
    EXPECT_EQ(item["bytes"], 256);
    // 256 bytes written as hex take 512 characters.
    EXPECT_EQ(item["data"].get<std::string>().size(), 512u);
    const Outcome unknown = dklink({"customize", "get", "9"});
    EXPECT_EQ(unknown.status, kCamera);
    EXPECT_NE(unknown.err.find("no customize item 9"), std::string::npos) << unknown.err;
    // "01 02 03" is 3 bytes, reported with the item and the mode in the event.
    const Outcome set = dklink({"--events", "customize", "set", "7", "--hex", "01 02 03", "--mode", "2"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.err.find("customize data set: item 7, mode 2, 3 bytes"), std::string::npos)
        << set.err;
    writeFile(output / "large.bin", std::string(8193, 'x'));
    // 8193 bytes, one more than item 16's 8192, is a usage error.
    EXPECT_EQ(dklink({"customize", "set", "7", "large.bin"}).status, kUsage);

    writeFile(output / "page.prn", "page");
    // Two copies show up as the "2 sheets" event; zero copies is refused by the camera as a bad
    // value.
    const Outcome print = dklink({"--events", "print", "send", "page.prn", "--copies", "2"});
    EXPECT_EQ(print.status, 0) << print.err;
    EXPECT_NE(print.err.find("printed: 2 sheets so far"), std::string::npos) << print.err;
    const Outcome refused = dklink({"print", "send", "page.prn", "--copies", "0"});
    EXPECT_EQ(refused.status, kCamera);
    EXPECT_NE(refused.err.find("setting the copies: camera error 0x80000003 (bad value)"),
              std::string::npos)
        << refused.err;

    // The buzzer request by hand, and the drive strings by the data-phase route.
    const Json reply = json(dklink({"--json", "raw", "02000000 08000012 10000000 01000000",
                                     "--reply-size", "24"}));
    // The 48 hex characters are the 24 bytes asked for with --reply-size.
    EXPECT_EQ(reply["reply"], "020000000800002218000000010000000000000001000000");
    const Json drives = json(dklink({"--json", "raw", "02000000 0a000011 10000000 01000000",
                                      "--stream"}));
    // The four data bytes come through the data phase.
    EXPECT_EQ(drives["data"], "413a0000");
    // A lone word and a "0x" number are both usage errors.
    EXPECT_EQ(dklink({"raw", "02000000"}).status, kUsage);
    EXPECT_EQ(dklink({"raw", "0x2", "--reply-size", "20"}).status, kUsage);
}

TEST_F(Cli, ACameraLeftConnectedIsWorkedWithAWarningButNotWatched) {
    // watch keeps the camera connected. SIGKILL gives it no chance to disconnect, so the state
    // stays "connected 1" and the status is 137.
    Child watching = start({"watch"});
    ASSERT_TRUE(waitFor([&] { return cameraConnected(); })) << watching.errSoFar();
    watching.signal(SIGKILL);  // a host that ends without disconnecting
    EXPECT_EQ(watching.wait().status, 128 + SIGKILL);

    // A second watch is refused with kDevice. info still works, with a warning, and leaves the
    // camera disconnected.
    const Outcome watch = dklink({"watch"});
    EXPECT_EQ(watch.status, kDevice);
    EXPECT_NE(watch.err.find("is already connected (dkLLERROR_PORT_IS_IN_USE)"), std::string::npos)
        << watch.err;
    const Outcome info = dklink({"--json", "info"});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(json(info)["model"], "Alpha 10");
    EXPECT_NE(info.err.find("warning: the camera sim:" + camera + " was already connected"),
              std::string::npos)
        << info.err;
    EXPECT_FALSE(cameraConnected());

    // Idle again: watch runs until Ctrl-C, and ends well.
    Child watchingAgain = start({"watch"});
    // SIGINT ends watch with status 0, unlike get's kInterrupted; the camera is left idle, so the
    // next info prints no warning.
    ASSERT_TRUE(waitFor([&] { return cameraConnected(); })) << watchingAgain.errSoFar();
    watchingAgain.signal(SIGINT);
    const Outcome ended = watchingAgain.wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_FALSE(cameraConnected());
    EXPECT_EQ(dklink({"info"}).err, "");
}

TEST_F(Cli, DevicesStorageChoicesAndUsage) {
    // info seeds this test's camera, so devices lists it along with sim:cam0.
    ASSERT_EQ(dklink({"info"}).status, 0);
    const Json devices = json(dklink({"--json", "devices"}));
    std::vector<std::string> paths;
    for (const Json& device : devices["devices"]) paths.push_back(device["path"]);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "sim:" + camera), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "sim:cam0"), paths.end());

    // --sim-memory starts from an empty in-memory camera. --sim-folder is relative to the working
    // directory and is seeded there with the usual pictures.
    const Outcome memory = dklink({"--sim-memory", "--json", "ls"});
    ASSERT_EQ(memory.status, 0) << memory.err;
    EXPECT_TRUE(json(memory)["entries"].empty());
    ASSERT_EQ(dklink({"--sim-folder", "elsewhere", "mkdir", "A:\\HERE"}).status, 0);
    EXPECT_TRUE(fs::is_directory(output / "elsewhere" / "HERE"));
    EXPECT_TRUE(fs::exists(output / "elsewhere" / "DCIM" / "100TOVIK" / "IMG_0001.JPG"));

    const Outcome help = dklink({"--help"});
    EXPECT_EQ(help.status, 0);
    // The help text shows the cameras folder under this test's XDG_DATA_HOME.
    EXPECT_NE(help.out.find((data / "dklink" / "cameras").string()), std::string::npos) << help.out;
    EXPECT_NE(dklink({"--version"}).out.find("dklink "), std::string::npos);

    // From here on no "-d" is prepended, so each case supplies its own device or none.
    passDevice = false;
    struct Failing {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Failing cases[] = {
        {{}, kUsage, "subcommand is required"},
        {{"fly"}, kUsage, "subcommand is required"},
        {{"get"}, kUsage, "PATH"},
        {{"-d", "nowhere:1", "info"}, kDevice, "cannot open the device nowhere:1: dkLLERROR_PORT_NOT_OPEN"},
        {{"-d", "sim:../up", "info"}, kUsage, "cannot be kept in the data folder"},
        {{"-d", "nowhere:1", "--sim-memory", "info"}, kUsage, "sim: devices only"},
    };
    for (const Failing& c : cases) {
        const Outcome run = dklink(c.args);
        // The empty case is labelled "(none)".
        EXPECT_EQ(run.status, c.status) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }

    // Without -d the device comes from DKLINK_DEVICE.
    environment["DKLINK_DEVICE"] = "sim:" + camera;
    // DKLINK_DEVICE reaches the run because `environment` entries are appended after the inherited
    // DKLINK_ ones are dropped.
    EXPECT_EQ(json(dklink({"--json", "info"}))["device"], "sim:" + camera);
    environment["DKLINK_DEVICE"] = "nowhere:2";
    EXPECT_EQ(dklink({"info"}).status, kDevice);
}

}  // namespace
}  // namespace dklink::test
