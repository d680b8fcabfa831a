// dklink-camd: serves simulated cameras over USB/IP (protocol version 0x0111 on TCP), so that
// several processes, or another machine, share one camera.
//
//   dklink-camd [--listen ADDR:PORT] [--camera NAME[=FOLDER]]... [--control PATH]
//
// It listens on 127.0.0.1:3240 unless told otherwise; port 0 picks a free port. It prints where
// it listens and each camera's device path on standard output, logs connections and faults on
// standard error, and ends cleanly on SIGINT and SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control_channel.h"
#include "sim/storage.h"
#include "sim/usbip/server.h"
#include "sim/usbip/socket.h"

namespace {

using dk::sim::usbip::HostPort;

constexpr const char* kUsage =
    "usage: dklink-camd [--listen ADDR:PORT] [--camera NAME[=FOLDER]]... [--control PATH]\n"
    "  --listen ADDR:PORT      where to listen (default 127.0.0.1:3240; [::1]:3240 for IPv6;\n"
    "                          port 0 picks a free port)\n"
    "  --camera NAME[=FOLDER]  serve the simulated camera NAME (default: one camera, cam0),\n"
    "                          its card the host folder FOLDER (else pictures in memory)\n"
    "  --control PATH          accept fault commands on the Unix socket PATH\n";

struct CameraOption {
    std::string name;
    std::string folder;  // empty: the pictures card, in memory
};

struct Options {
    HostPort listen{"127.0.0.1", 3240};
    bool listenGiven = false;
    std::vector<CameraOption> cameras;
    std::string control;
};

// Camera names appear in device paths, logs and control commands: letters, digits, '.', '_'
// and '-'.
bool validName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options options;
    std::set<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            error.clear();
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            error = std::string(option) + " needs a value";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (option == "--listen") {
            const auto address = dk::sim::usbip::parseHostPort(value);
            if (!address) {
                error = "--listen " + value + ": not a numeric ADDR:PORT";
                return std::nullopt;
            }
            options.listen = *address;
            options.listenGiven = true;
        } else if (option == "--camera") {
            const auto equals = value.find('=');
            CameraOption camera{value.substr(0, equals),
                                equals == std::string::npos ? "" : value.substr(equals + 1)};
            if (!validName(camera.name)) {
                error = "--camera " + value + ": a name is 1 to 64 letters, digits, '.', '_', '-'";
                return std::nullopt;
            }
            if (!names.insert(camera.name).second) {
                error = "--camera " + camera.name + ": given twice";
                return std::nullopt;
            }
            options.cameras.push_back(camera);
        } else if (option == "--control") {
            options.control = value;
        } else {
            error = "unknown option " + std::string(option);
            return std::nullopt;
        }
    }
    if (options.cameras.empty()) options.cameras.push_back({"cam0", ""});
    return options;
}

void logLine(const std::string& line) {
    // One write per line, so that the lines of several threads do not mix.
    const std::string text = "dklink-camd: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<Options> options = parse(argc, argv, error);
    if (!options) {
        if (!error.empty()) std::cerr << "dklink-camd: " << error << "\n";
        std::cerr << kUsage;
        return error.empty() ? 0 : 2;
    }

    // Every thread inherits this mask; the main thread takes the two signals with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The daemon's cameras are its own, not the process registry's: destroyed after the server
    // has stopped, they end their threads before the process does.
    std::vector<std::unique_ptr<dk::sim::Camera>> cameras;
    dk::sim::usbip::Server server(logLine);
    std::vector<std::string> names;
    std::vector<std::string> busids;
    for (const CameraOption& camera : options->cameras) {
        if (!camera.folder.empty()) {
            struct stat info {};
            if (::stat(camera.folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                std::cerr << "dklink-camd: --camera " << camera.name << "=" << camera.folder
                          << ": not a folder\n";
                return 2;
            }
            logLine("camera " + camera.name + ": its card is the folder " + camera.folder);
        }
        // The camera's protocol, and with it its card, is made with the camera: chosen first,
        // and here alone (not from the environment).
        dk::sim::chooseStorage(camera.name,
                               camera.folder.empty()
                                   ? dk::sim::StorageOptions{}
                                   : dk::sim::StorageOptions{dk::sim::StorageOptions::Kind::Folder,
                                                             camera.folder});
        cameras.push_back(std::make_unique<dk::sim::Camera>(camera.name));
        names.push_back(camera.name);
        busids.push_back(server.exportCamera(*cameras.back()));
        if (busids.back().empty()) {
            std::cerr << "dklink-camd: more cameras than one bus takes\n";
            return 2;
        }
    }
    if (options->listenGiven && !dk::sim::usbip::isLoopback(options->listen.host)) {
        logLine("warning: " + options->listen.host +
                " is not a loopback address: anyone who can reach it can use the cameras "
                "(USB/IP has neither authentication nor encryption)");
    }
    if (!server.start(options->listen, error)) {
        logLine("cannot listen on " + dk::sim::usbip::formatHostPort(options->listen) + ": " +
                error);
        return 1;
    }
    std::vector<dk::sim::Camera*> controlled;
    for (const auto& camera : cameras) controlled.push_back(camera.get());
    dk::camd::ControlChannel control(server, controlled, logLine);
    if (!options->control.empty() && !control.start(options->control, error)) {
        logLine("cannot open the control socket: " + error);
        server.stop();
        return 1;
    }

    // Printed once everything is ready: a script may connect as soon as it reads them.
    const HostPort listening = server.address();
    const std::string where = dk::sim::usbip::formatHostPort(listening);
    std::cout << "listening on " << where << "\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::cout << names[i] << " usbip:" << where << "/" << busids[i] << "\n";
    }
    std::cout.flush();

    int received = 0;
    sigwait(&stopSignals, &received);
    logLine(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    control.stop();
    server.stop();
    return 0;
}
