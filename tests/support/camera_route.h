// The two roads from a host to a simulated camera of the test's own process, so that a test of
// the library runs over both: the sim: backend, and the usbip: backend through the cameras'
// USB/IP server on a loopback port. Either way the test's fault injection reaches the camera.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

#include "sim/usbip/server.h"

namespace dk::test {

enum class Route { Sim, Usbip };

inline std::string routeName(Route route) { return route == Route::Sim ? "sim" : "usbip"; }

inline std::ostream& operator<<(std::ostream& out, Route route) { return out << routeName(route); }

// Over usbip a transfer crosses threads and a socket, whose real latency an accelerated clock
// multiplies. Tests run that road at most this fast, so that a camera answering within a bound
// (2,000 ms late in a 3,000 ms bound) keeps its margin on a loaded machine under the sanitizers.
inline constexpr double kUsbipClockSpeed = 5;

inline double clockSpeed(Route route, double wanted) {
    return route == Route::Usbip ? std::min(wanted, kUsbipClockSpeed) : wanted;
}

// For INSTANTIATE_TEST_SUITE_P: both roads, and test names that end in "sim" or "usbip".
inline auto bothRoutes() { return ::testing::Values(Route::Sim, Route::Usbip); }
inline std::string routeTestName(const ::testing::TestParamInfo<Route>& test) {
    return routeName(test.param);
}

// The device path of the camera `name` over `route`; over usbip it serves the camera for as long
// as this object lives.
class CameraRoute {
public:
    CameraRoute(Route route, const std::string& name) {
        if (route == Route::Sim) {
            path_ = "sim:" + name;
            return;
        }
        server_ = std::make_unique<sim::usbip::Server>();
        const std::string busid = server_->exportCamera(name);
        std::string error;
        if (!server_->start({"127.0.0.1", 0}, error)) return;  // path() stays empty
        path_ = "usbip:127.0.0.1:" + std::to_string(server_->address().port) + "/" + busid;
    }

    // Empty when the server could not listen.
    const std::string& path() const { return path_; }

private:
    std::unique_ptr<sim::usbip::Server> server_;
    std::string path_;
};

}  // namespace dk::test
