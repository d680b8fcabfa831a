// dklink on a camera outside its process: dklink-camd serves it over USB/IP, so one camera is
// seen by several dklink processes, and the daemon's control socket unplugs it mid-transfer.
#include <signal.h>

#include <optional>

#include "cli/cli_fixture.h"
#include "support/camd_control.h"
#include "support/child_process.h"

namespace dklink::test {
namespace {

class CliOverUsbip : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        fs::create_directories(card());
        daemon_.emplace(std::vector<std::string>{DKLINK_CAMD_PATH, "--listen", "127.0.0.1:0",
                                                 "--camera", "cam=" + card().string(),
                                                 "--control", control()},
                        dk::test::ChildProcess::Options{.outputFile = (root / "camd.log").string()});
        ASSERT_TRUE(daemon_->line()) << readFileText(root / "camd.log");  // listening on ...
        const auto served = daemon_->line();
        ASSERT_TRUE(served && served->starts_with("cam usbip:")) << served.value_or("nothing");
        device = served->substr(std::string("cam ").size());
    }
    void TearDown() override {
        if (daemon_) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->wait(), 0) << readFileText(root / "camd.log");
        }
        CliTest::TearDown();
    }

    // A command on the daemon's control socket, and the first line of its answer.
    std::string command(const std::string& line) const {
        return dk::test::camdCommand(control(), line);
    }

    fs::path card() const { return root / "card"; }
    std::string control() const { return (root / "control").string(); }
    bool cardConnected() const {
        return readFileText(card() / ".dklink-sim-state").find("connected 1") != std::string::npos;
    }

private:
    std::optional<dk::test::ChildProcess> daemon_;
};

// One process watches the camera (connected, with its events); another finds it in use: watch
// is refused, a command works after a warning. The daemon's camera is the folder's card for both.
TEST_F(CliOverUsbip, ACameraInUseByAnotherProcess) {
    const Outcome info = dklink({"--json", "info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(json(info)["device"], device);
    EXPECT_EQ(info.err, "");

    Child watching = start({"watch"});
    ASSERT_TRUE(waitFor([&] { return cardConnected(); })) << watching.errSoFar();

    const Outcome watch = dklink({"watch"});
    EXPECT_EQ(watch.status, kDevice);
    EXPECT_NE(watch.err.find("is already connected (dkLLERROR_PORT_IS_IN_USE)"), std::string::npos)
        << watch.err;
    const Outcome listing = dklink({"--json", "ls", "A:\\DCIM\\100TOVIK"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(json(listing)["entries"].size(), 3u);
    EXPECT_NE(listing.err.find("warning: the camera " + device + " was already connected"),
              std::string::npos)
        << listing.err;

    watching.signal(SIGINT);
    EXPECT_EQ(watching.wait().status, 0);
    EXPECT_FALSE(cardConnected());
    EXPECT_EQ(dklink({"info"}).err, "");
}

// The camera unplugged in the middle of a get: a communication failure, no file under its name
// nor a temporary one; plugged in again, the next command works.
TEST_F(CliOverUsbip, AnUnplugMidGetLeavesNoFile) {
    ASSERT_EQ(dklink({"info"}).status, 0);
    makeLargeFile(card() / "big.bin");
    Child get = start({"get", "A:\\big.bin"});
    ASSERT_TRUE(waitFor([&] {
        const auto names = hiddenFiles(output);
        return !names.empty() && fs::file_size(output / names.front()) > 0;
    })) << get.errSoFar();
    ASSERT_EQ(command("unplug cam").rfind("ok", 0), 0u);

    const Outcome run = get.wait();
    EXPECT_EQ(run.status, kCommunication) << run.err;
    EXPECT_NE(run.err.find("A:\\big.bin"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(output / "big.bin"));
    EXPECT_TRUE(hiddenFiles(output).empty());

    ASSERT_EQ(command("replug cam").rfind("ok", 0), 0u);
    const Outcome next = dklink({"--json", "info"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(json(next)["model"], "Alpha 10");
}

}  // namespace
}  // namespace dklink::test
