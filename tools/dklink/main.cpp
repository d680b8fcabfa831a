// dklink: works a camera from the command line through libdklink08's public header and its two
// exports, as any host does.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "commands.h"
#include "failure.h"

namespace {

using namespace dklink::cli;

// The help footer. When camerasFolder throws a Failure, a placeholder path is shown instead, so
// --help still prints.
std::string footer() {
    std::string folder;
    try {
        folder = camerasFolder().string();
    } catch (const Failure&) {
        folder = "$XDG_DATA_HOME/dklink/cameras";
    }
    // These statuses must match the values of Exit in failure.h.
    return "Devices: -d sim:NAME is a simulated camera inside dklink's process. It keeps its card "
           "(its files) and its settings in the folder " +
           folder +
           "/NAME, made on first use and seeded once with the camera's pictures; --sim-folder "
           "DIR keeps them in DIR instead, --sim-memory makes an empty camera in memory that "
           "ends with the command. `dklink devices` lists the cameras kept there.\n\n"
           "Exit status: 0 success, 2 usage, 3 device not found or in use, 4 camera error, "
           "5 communication failure, 6 busy (another host kept the device), 7 local file "
           "error, 130 interrupted, 1 anything else.";
}

}  // namespace

// Declares every option and subcommand, parses, then runs the one command chosen. Each subcommand
// callback only stores a closure in `run`, and the work starts only after parsing has fully
// succeeded, so a usage error never leaves a command half done. Failures exit with their own
// status, any other exception with Other, and a failed write of stdout with LocalFile.
int main(int argc, char** argv) {
    // Installed before any command is parsed or run, so a signal during any of them reaches these
    // handlers.
    installInterruptHandlers();

    // Bound by reference to the global options below, so parsing fills it in place.
    Global global;
    // Stays empty until a subcommand's callback runs; require_subcommand(1) makes a successful
    // parse set it exactly once before it is called.
    std::function<void()> run;
    CLI::App app{"Work a USB digital still camera through libdklink08.", "dklink"};
    app.set_version_flag("--version", "dklink " DKLINK_VERSION);
    app.require_subcommand(1);
    // Options a subcommand does not know pass up to the app, so "-d" or "--json" may also follow
    // the subcommand's name.
    app.fallthrough();
    app.footer(footer());
    // When -d is absent, the value comes from the environment variable kDeviceVariable, and
    // otherwise stays at its default.
    app.add_option("-d,--device", global.device.path,
                   "the device path (sim:NAME, or any the library accepts)")
        ->envname(kDeviceVariable)
        ->capture_default_str();
    app.add_flag("--json", global.json, "print data as JSON (one object; watch: one per line)");
    app.add_flag("--events", global.events,
                 "also print on stderr the camera's events that arrive while the command runs");
    std::string simFolder;
    // Kept as a pointer so its count() can tell later whether the folder was given at all.
    CLI::Option* simFolderOption =
        app.add_option("--sim-folder", simFolder, "keep the simulated camera in this folder");
    CLI::Option* simMemoryOption = app.add_flag("--sim-memory", global.device.simMemory,
                                                "use an empty simulated camera in memory");
    // Giving both is a parse error, which exits with Usage.
    simFolderOption->excludes(simMemoryOption);

    // ----- the camera -----
    app.add_subcommand("info", "the camera's model, firmware, settings, battery and capabilities")
        ->callback([&] { run = [&] { info(global); }; });
    app.add_subcommand("devices", "the devices dklink can name")
        ->callback([&] { run = [&] { devices(global); }; });

    std::string settingName, settingValue;
    auto* settingsCommand = app.add_subcommand(
        "settings", "show the settings, or one; with a VALUE set it (clock: now, @SECONDS or "
                    "YYYY-MM-DD HH:MM:SS; buzzer: on or off)");
    auto* settingNameOption =
        settingsCommand->add_option("NAME", settingName)->check(CLI::IsMember(kSettingNames));
    auto* settingValueOption = settingsCommand->add_option("VALUE", settingValue);
    settingsCommand->callback([&] {
        run = [&] {
            // count() tells an argument never given from one given empty, and only the given ones
            // become values.
            settings(global,
                     settingNameOption->count() ? std::optional(settingName) : std::nullopt,
                     settingValueOption->count() ? std::optional(settingValue) : std::nullopt);
        };
    });

    std::uint32_t watchCount = 0;
    auto* watchCommand = app.add_subcommand(
        "watch", "print the camera's events as they arrive, until Ctrl-C");
    watchCommand->add_option("-n,--count", watchCount, "stop after this many events");
    watchCommand->callback([&] { run = [&] { watch(global, watchCount); }; });

    // ----- storage -----
    app.add_subcommand("drives", "the camera's drives, with capacity and free room")
        ->callback([&] { run = [&] { drives(global); }; });

    std::string lsPath;
    bool lsRecursive = false;
    auto* lsCommand = app.add_subcommand("ls", "list a directory (default: the first drive)");
    // The source's "A:\\DCIM" is the camera path A:\DCIM.
    auto* lsPathOption = lsCommand->add_option("PATH", lsPath, "a camera path, e.g. A:\\DCIM");
    lsCommand->add_flag("-R,--recursive", lsRecursive, "the whole tree");
    lsCommand->callback([&] {
        run = [&] {
            ls(global, lsPathOption->count() ? std::optional(lsPath) : std::nullopt, lsRecursive);
        };
    });

    GetOptions getOptions;
    std::string getOutput = ".";
    auto* getCommand = app.add_subcommand("get", "copy files (with -R whole trees) to this machine");
    getCommand->add_option("PATH", getOptions.paths, "camera paths")->required();
    getCommand->add_option("-o,--output", getOutput, "the local folder")->capture_default_str();
    getCommand->add_flag("-R,--recursive", getOptions.recursive, "copy directories whole");
    getCommand->add_flag("-f,--force", getOptions.force, "replace local files of the same name");
    getCommand->callback([&] {
        run = [&] {
            // The output folder is copied into the options only when the command runs, after
            // parsing has filled getOutput.
            getOptions.output = getOutput;
            get(global, getOptions);
        };
    });

    PutOptions putOptions;
    std::string putLocal;
    auto* putCommand = app.add_subcommand("put", "copy a local file to the camera");
    putCommand->add_option("LOCAL", putLocal, "the local file")->required();
    putCommand->add_option("CAMERA-PATH", putOptions.camera,
                           "where on the camera (a directory keeps the local name)")
        ->required();
    putCommand->add_flag("--verify", putOptions.verify, "read the file back and compare");
    putCommand->add_flag("-f,--force", putOptions.force, "replace a camera file of that name");
    putCommand->callback([&] {
        run = [&] {
            putOptions.local = putLocal;
            put(global, putOptions);
        };
    });

    std::vector<std::string> rmPaths, mkdirPaths, rmdirPaths, touchPaths;
    // callback returns the subcommand itself, so the positional option and its required() chain
    // onto it.
    app.add_subcommand("rm", "delete files")
        ->callback([&] { run = [&] { rm(global, rmPaths); }; })
        ->add_option("PATH", rmPaths, "camera paths")
        ->required();
    app.add_subcommand("mkdir", "make directories")
        ->callback([&] { run = [&] { mkdir(global, mkdirPaths); }; })
        ->add_option("PATH", mkdirPaths, "camera paths")
        ->required();
    app.add_subcommand("rmdir", "remove empty directories")
        ->callback([&] { run = [&] { rmdir(global, rmdirPaths); }; })
        ->add_option("PATH", rmdirPaths, "camera paths")
        ->required();
    // "now" is the default, and capture_default_str shows it in the help.
    std::string touchTime = "now";
    auto* touchCommand = app.add_subcommand("touch", "set the time of files and directories");
    touchCommand->add_option("PATH", touchPaths, "camera paths")->required();
    touchCommand
        ->add_option("-t,--time", touchTime, "now, @SECONDS or YYYY-MM-DD [HH:MM[:SS]] (local)")
        ->capture_default_str();
    touchCommand->callback([&] { run = [&] { touch(global, touchPaths, touchTime); }; });

    AttributeOptions attributeOptions;
    std::string attributeSet, attributeClear, attributeTo;
    auto* attributesCommand = app.add_subcommand(
        "attributes", "show attributes, or change them like chmod: letters r (read-only), "
                      "h (hidden), s (system), a (archive)");
    attributesCommand->alias("chmod");
    attributesCommand->add_option("PATH", attributeOptions.paths, "camera paths")->required();
    auto* setOption = attributesCommand->add_option("--set", attributeSet, "set these, e.g. rh");
    auto* clearOption = attributesCommand->add_option("--clear", attributeClear, "clear these");
    auto* toOption = attributesCommand->add_option("--to", attributeTo, "exactly these");
    // --to excludes both others, while --set and --clear may be combined.
    toOption->excludes(setOption)->excludes(clearOption);
    attributesCommand->callback([&] {
        run = [&] {
            // Only options actually given become values; the rest stay empty and reach
            // attributes() that way.
            if (setOption->count()) attributeOptions.set = attributeSet;
            if (clearOption->count()) attributeOptions.clear = attributeClear;
            if (toOption->count()) attributeOptions.to = attributeTo;
            attributes(global, attributeOptions);
        };
    });

    // ----- shooting -----
    CaptureOptions captureOptions;
    std::string captureOutput, captureSize;
    auto* captureCommand =
        app.add_subcommand("capture", "take a picture through release control and fetch it");
    auto* captureOutputOption =
        captureCommand->add_option("-o,--output", captureOutput, "the local file");
    auto* captureSizeOption =
        captureCommand->add_option("--size", captureSize, "the picture's size, WIDTHxHEIGHT");
    captureCommand->add_flag("--thumbnail", captureOptions.thumbnail, "fetch its thumbnail");
    captureCommand->add_flag("-f,--force", captureOptions.force, "replace a local file");
    captureCommand->callback([&] {
        run = [&] {
            if (captureOutputOption->count()) captureOptions.output = captureOutput;
            if (captureSizeOption->count()) captureOptions.size = captureSize;
            capture(global, captureOptions);
        };
    });

    std::uint32_t frames = 1;
    std::string framesOutput = ".";
    bool framesForce = false;
    auto* viewfinderCommand =
        app.add_subcommand("viewfinder", "save viewfinder frames as JPEG files");
    viewfinderCommand->add_option("-n,--frames", frames, "how many")
        ->capture_default_str()
        ->check(CLI::Range(1u, 100000u));
    viewfinderCommand->add_option("-o,--output", framesOutput, "the local folder")
        ->capture_default_str();
    viewfinderCommand->add_flag("-f,--force", framesForce, "replace local files");
    viewfinderCommand->callback(
        [&] { run = [&] { viewfinder(global, frames, framesOutput, framesForce); }; });

    // ----- customize, print, raw -----
    const auto addDataOutput = [](CLI::App* command, std::string& file, bool& force) {
        command->add_option("-o,--output", file, "save the data in this file (else shown in hex)");
        command->add_flag("-f,--force", force, "replace the local file");
    };
    // An empty file name counts as none, so the data is shown in hex as when -o is absent.
    const auto dataOutput = [](const std::string& file, bool force) {
        return DataOutput{file.empty() ? std::nullopt : std::optional<std::filesystem::path>(file),
                          force};
    };

    auto* customizeCommand = app.add_subcommand("customize", "the camera's customize data");
    // Exactly one of list, get or set must follow "customize"; print below requires one of its
    // subcommands likewise.
    customizeCommand->require_subcommand(1);
    customizeCommand->add_subcommand("list", "the items")->callback([&] {
        run = [&] { customizeList(global); };
    });
    std::uint32_t customizeId = 0;
    std::string customizeFile;
    bool customizeForce = false;
    auto* customizeGetCommand = customizeCommand->add_subcommand("get", "one item's data");
    customizeGetCommand->add_option("ID", customizeId, "the item's id")->required();
    addDataOutput(customizeGetCommand, customizeFile, customizeForce);
    customizeGetCommand->callback([&] {
        run = [&] { customizeGet(global, customizeId, dataOutput(customizeFile, customizeForce)); };
    });
    CustomizeSetOptions customizeSetOptions;
    std::string customizeSetFile, customizeHex;
    auto* customizeSetCommand =
        customizeCommand->add_subcommand("set", "write an item (at most 8192 bytes)");
    customizeSetCommand->add_option("ID", customizeSetOptions.id, "the item's id")->required();
    auto* customizeFileOption =
        customizeSetCommand->add_option("FILE", customizeSetFile, "the data");
    auto* customizeHexOption =
        customizeSetCommand->add_option("--hex", customizeHex, "the data in hex");
    customizeSetCommand->add_option("--mode", customizeSetOptions.mode, "the item's mode")
        ->capture_default_str();
    customizeSetCommand->add_option("--param", customizeSetOptions.param, "the item's param")
        ->capture_default_str();
    customizeSetCommand->callback([&] {
        run = [&] {
            // FILE and --hex are neither required nor exclusive here, so both, one or neither may
            // reach customizeSet.
            if (customizeFileOption->count()) customizeSetOptions.file = customizeSetFile;
            if (customizeHexOption->count()) customizeSetOptions.hex = customizeHex;
            customizeSet(global, customizeSetOptions);
        };
    });

    auto* printCommand = app.add_subcommand("print", "print through the camera");
    printCommand->require_subcommand(1);
    PrintOptions printOptions;
    std::string printFile;
    std::uint32_t paper = 0;
    auto* printSendCommand =
        printCommand->add_subcommand("send", "send print data and print it, in one session");
    printSendCommand->add_option("FILE", printFile, "the print data")->required();
    printSendCommand->add_option("--copies", printOptions.copies, "1 to 99")
        ->capture_default_str();
    auto* paperOption = printSendCommand->add_option("--paper", paper, "the paper's code");
    printSendCommand->callback([&] {
        run = [&] {
            printOptions.file = printFile;
            // The paper code is passed only when given, so the default 0 never travels as a code.
            if (paperOption->count()) printOptions.paper = paper;
            printSend(global, printOptions);
        };
    });
    std::string printDataFile;
    bool printDataForce = false;
    auto* printDataCommand = printCommand->add_subcommand("data", "the print data the camera holds");
    addDataOutput(printDataCommand, printDataFile, printDataForce);
    printDataCommand->callback(
        [&] { run = [&] { printData(global, dataOutput(printDataFile, printDataForce)); }; });

    RawOptions rawOptions;
    std::uint32_t replySize = 0;
    std::string rawFile;
    bool rawForce = false;
    auto* rawCommand = app.add_subcommand(
        "raw", "send a RemoteAPI message built by hand and show the reply in hex");
    rawCommand->add_option("HEX", rawOptions.hex, "the whole message, header included")
        ->required();
    auto* replySizeOption =
        rawCommand->add_option("--reply-size", replySize, "the reply's size in bytes");
    rawCommand->add_flag("--stream", rawOptions.stream,
                         "send it by the data-phase route and take the data");
    addDataOutput(rawCommand, rawFile, rawForce);
    rawCommand->callback([&] {
        run = [&] {
            // Like the paper code, the reply size travels only when given.
            if (replySizeOption->count()) rawOptions.replySize = replySize;
            rawOptions.output = dataOutput(rawFile, rawForce);
            raw(global, rawOptions);
        };
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // app.exit prints the help, version or error text and returns a status: 0 for --help or
        // --version, and any other status becomes Usage.
        const int status = app.exit(error);
        return status == 0 ? 0 : static_cast<int>(Exit::Usage);
    }

    try {
        // Only a --sim-folder actually given replaces the device's simulated-camera folder.
        if (simFolderOption->count()) global.device.simFolder = simFolder;
        // Must come before run() so every describeResult call during the command knows whether
        // camera codes get their meaning.
        setCameraErrorsDocumented(isSimulated(global.device.path));
        run();
    } catch (const Failure& failure) {
        // Standard output is flushed first so its partial output comes before the error message.
        std::cout.flush();
        std::cerr << "dklink: " << failure.what() << '\n';
        return static_cast<int>(failure.status());
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "dklink: " << error.what() << '\n';
        return static_cast<int>(Exit::Other);
    }
    std::cout.flush();
    // Both the stream's state and the C flush are checked, so a failed write, such as a full disk
    // or closed pipe, ends with LocalFile instead of success.
    if (std::fflush(stdout) != 0 || !std::cout) {
        std::cerr << "dklink: writing the output failed\n";
        return static_cast<int>(Exit::LocalFile);
    }
    return 0;
}
