// The roads from a host to a simulated camera of the test's own process, so that a test of the
// library runs over each: the sim: backend; the usbip: backend through the cameras' USB/IP server
// on a loopback port; and the usb: backend, through that server attached to the kernel's own USB
// stack by vhci-hcd (root and the vhci-hcd module: the virtual machine of scripts/vm-test.sh).
// Every way the test's fault injection reaches the camera.
//
// DKLINK_TEST_ROUTES chooses the roads: route names separated by commas; "sim,usbip" when unset.
// Tests parameterised over roads take each; fixtures of one road take the first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/usbip/exported_camera.h"
#include "sim/usbip/server.h"
#include "support/vhci_attachment.h"

namespace dk::test {

enum class Route { Sim, Usbip, Usb };

inline std::string routeName(Route route) {
    switch (route) {
        case Route::Sim: return "sim";
        case Route::Usbip: return "usbip";
        case Route::Usb: return "usb";
    }
    return "unknown";
}

inline std::ostream& operator<<(std::ostream& out, Route route) { return out << routeName(route); }

// Over usbip a transfer crosses threads and a socket, whose real latency an accelerated clock
// multiplies. Tests run that road at most this fast, so that a camera answering within a bound
// (2,000 ms late in a 3,000 ms bound) keeps its margin on a loaded machine under the sanitizers.
inline constexpr double kUsbipClockSpeed = 3;

// Over usb a transfer crosses the kernel's USB stack too, in a virtual machine that may emulate
// its processor on a loaded machine: that road runs on real time.
inline constexpr double kUsbClockSpeed = 1;

inline double clockSpeed(Route route, double wanted) {
    switch (route) {
        case Route::Sim: return wanted;
        case Route::Usbip: return std::min(wanted, kUsbipClockSpeed);
        case Route::Usb: return std::min(wanted, kUsbClockSpeed);
    }
    return wanted;
}

// Whether the camera sees a host open and close its port. Over usb it cannot: the kernel holds
// its one connection to the camera for as long as the camera is attached.
inline bool cameraSeesPortsOpen(Route route) { return route != Route::Usb; }

// The roads DKLINK_TEST_ROUTES chooses; a name it does not know ends the program.
inline std::vector<Route> selectedRoutes() {
    const char* chosen = std::getenv("DKLINK_TEST_ROUTES");
    if (chosen == nullptr || *chosen == 0) return {Route::Sim, Route::Usbip};
    std::vector<Route> routes;
    std::istringstream names(chosen);
    for (std::string name; std::getline(names, name, ',');) {
        const Route known[] = {Route::Sim, Route::Usbip, Route::Usb};
        const auto found = std::find_if(std::begin(known), std::end(known),
                                        [&](Route route) { return routeName(route) == name; });
        if (found == std::end(known)) {
            std::fprintf(stderr, "DKLINK_TEST_ROUTES: no route \"%s\" (sim, usbip, usb)\n",
                         name.c_str());
            std::exit(2);
        }
        routes.push_back(*found);
    }
    if (routes.empty()) std::exit(2);
    return routes;
}

inline Route primaryRoute() { return selectedRoutes().front(); }

// For INSTANTIATE_TEST_SUITE_P: the chosen roads, and test names that end in the road's name.
inline auto testRoutes() { return ::testing::ValuesIn(selectedRoutes()); }
inline std::string routeTestName(const ::testing::TestParamInfo<Route>& test) {
    return routeName(test.param);
}

// The device path of the camera `name` over `route`; over usbip and usb it serves the camera for
// as long as this object lives, and over usb keeps it attached to the kernel as long.
class CameraRoute {
public:
    CameraRoute(Route route, const std::string& name) {
        if (route == Route::Sim) {
            path_ = "sim:" + name;
            return;
        }
        server_ = std::make_unique<sim::usbip::Server>();
        const std::string busid = server_->exportCamera(name);
        if (!server_->start({"127.0.0.1", 0}, error_)) return;  // path() stays empty
        const std::uint16_t port = server_->address().port;
        if (route == Route::Usbip) {
            path_ = "usbip:127.0.0.1:" + std::to_string(port) + "/" + busid;
            return;
        }
        attachment_ = VhciAttachment::attach("127.0.0.1", port, busid, error_);
        if (!attachment_) return;
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", sim::usbip::kVendorId,
                      sim::usbip::kProductId);
        path_ = std::string("usb:") + ids;
    }

    // Empty when the camera could not be served or attached; error() says why.
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

    // Over usb: pulls the camera's cable (detaches its vhci port).
    void unplug() {
        if (attachment_) attachment_->detach();
    }

private:
    std::unique_ptr<sim::usbip::Server> server_;
    std::unique_ptr<VhciAttachment> attachment_;  // goes before the server it talks to
    std::string path_;
    std::string error_;
};

}  // namespace dk::test
