// A camera served over USB/IP, attached to this machine's own USB stack through the kernel's
// vhci-hcd, as `usbip attach` does: the import handshake on a TCP connection, then the connection
// handed to the kernel through vhci's sysfs "attach" file. From then on usbcore enumerates the
// camera and usbfs offers it to libusb (scripts/vm-test.sh runs this inside a virtual machine; it
// needs root and the vhci-hcd module).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "base/clock.h"
#include "device/usbip_socket.h"
#include "device/usbip_wire.h"

namespace dk::test {

inline constexpr const char* kVhciFolder = "/sys/devices/platform/vhci_hcd.0";

class VhciAttachment {
public:
    // Imports `busid` from the server at host:port and attaches it to a free high-speed vhci
    // port; returns once the kernel has enumerated and configured the camera and its usbfs node
    // is there. Null with `error` set when any step fails.
    static std::unique_ptr<VhciAttachment> attach(const std::string& host, std::uint16_t port,
                                                  const std::string& busid, std::string& error) {
        namespace usbip = dk::device::usbip;
        if (!std::filesystem::exists(std::string(kVhciFolder) + "/attach")) {
            error = "vhci-hcd is not loaded (no " + std::string(kVhciFolder) + ")";
            return nullptr;
        }
        const usbip::Connection connection =
            usbip::connectTo(host, port, dk::clock::deadlineAfter(60'000));
        if (!connection) {
            error = "cannot connect to " + host + ":" + std::to_string(port);
            return nullptr;
        }
        const auto request = usbip::encodeImportRequest(busid);
        std::array<std::uint8_t, usbip::kOpHeaderSize> header{};
        std::array<std::uint8_t, usbip::kDeviceRecordSize> record{};
        if (usbip::writeAll(connection.fd(), request) != usbip::Io::Ok ||
            usbip::readExact(connection.fd(), header, dk::clock::kForever) != usbip::Io::Ok) {
            error = "the import of " + busid + " got no answer";
            return nullptr;
        }
        const auto status = usbip::decodeImportHeader(header);
        const bool accepted =
            std::holds_alternative<std::uint32_t>(status) && std::get<std::uint32_t>(status) == 0;
        if (!accepted ||
            usbip::readExact(connection.fd(), record, dk::clock::kForever) != usbip::Io::Ok) {
            error = "the server refused the import of " + busid;
            return nullptr;
        }
        const auto device = usbip::decodeDeviceRecord(record);
        if (!std::holds_alternative<usbip::ImportedDevice>(device)) {
            error = "the import reply is malformed";
            return nullptr;
        }
        const auto& imported = std::get<usbip::ImportedDevice>(device);

        const std::optional<int> vhciPort = freeHighSpeedPort();
        const std::optional<std::string> bus = highSpeedBus();
        if (!vhciPort || !bus) {
            error = "vhci-hcd has no free high-speed port";
            return nullptr;
        }
        // From this write on the kernel holds its own reference to the connection.
        if (!writeFile("attach", std::to_string(*vhciPort) + " " +
                                     std::to_string(connection.fd()) + " " +
                                     std::to_string(imported.devid()) + " " +
                                     std::to_string(imported.speed))) {
            error = "vhci-hcd refused the attach";
            return nullptr;
        }
        auto attachment = std::unique_ptr<VhciAttachment>(
            new VhciAttachment(*vhciPort, *bus + "-" + std::to_string(*vhciPort + 1)));
        if (!attachment->waitForCamera()) {
            error = "the camera did not appear as " + attachment->name_;
            return nullptr;  // the destructor detaches what did appear
        }
        return attachment;
    }

    ~VhciAttachment() {
        if (attached_) detach();
    }

    VhciAttachment(const VhciAttachment&) = delete;
    VhciAttachment& operator=(const VhciAttachment&) = delete;

    // Unplugs the camera (detaches the vhci port) and waits until the kernel has let it go.
    void detach() {
        attached_ = false;
        writeFile("detach", std::to_string(port_));
        waitUntil([&] { return !std::filesystem::exists(deviceFolder()); });
    }

    // Leaves the camera attached when this object goes (a tool that attaches and exits).
    void keep() { attached_ = false; }

    int vhciPort() const { return port_; }
    // The kernel's name of the camera ("1-1"): its usb:BUS-PORTS path without "usb:".
    const std::string& name() const { return name_; }

private:
    VhciAttachment(int port, std::string name) : port_(port), name_(std::move(name)) {}

    static bool writeFile(const char* file, const std::string& text) {
        const std::string path = std::string(kVhciFolder) + "/" + file;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return written;
    }

    static std::string readText(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::string text;
        std::getline(in, text);
        return text;
    }

    // The first high-speed port whose status is VDEV_ST_NULL (4): free.
    static std::optional<int> freeHighSpeedPort() {
        std::ifstream status(std::string(kVhciFolder) + "/status");
        std::string line;
        std::getline(status, line);  // the column titles
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string hub;
            int port = 0, state = 0;
            if (fields >> hub >> port >> state && hub == "hs" && state == 4) return port;
        }
        return std::nullopt;
    }

    // The number of vhci-hcd's high-speed bus (its USB 2.0 root hub).
    static std::optional<std::string> highSpeedBus() {
        for (const auto& entry : std::filesystem::directory_iterator(kVhciFolder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("usb") && readText(entry.path() / "speed") == "480") {
                return name.substr(3);
            }
        }
        return std::nullopt;
    }

    std::filesystem::path deviceFolder() const { return "/sys/bus/usb/devices/" + name_; }

    // Enumerated, configured, and its usbfs node made by devtmpfs.
    bool waitForCamera() const {
        return waitUntil([&] {
            const auto folder = deviceFolder();
            const std::string configuration = readText(folder / "bConfigurationValue");
            const std::string busnum = readText(folder / "busnum");
            const std::string devnum = readText(folder / "devnum");
            if (configuration.empty() || configuration == "0" || busnum.empty() || devnum.empty()) {
                return false;
            }
            char node[64];
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::stoi(busnum),
                          std::stoi(devnum));
            return std::filesystem::exists(node);
        });
    }

    // Real time: the kernel does not run on the test clock.
    template <typename Ready>
    static bool waitUntil(Ready ready) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    const int port_;
    const std::string name_;
    bool attached_ = true;
};

}  // namespace dk::test
