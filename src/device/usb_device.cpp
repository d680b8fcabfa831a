/*
 * Keeps one process-wide table from path scheme to backend, filled on first use with the built-in
 * backends and guarded by its mutex. open splits a path at its first colon, copies the matching
 * backend out under the lock and calls it unlocked with the rest of the path; statusName and
 * pipeName give the text names of the enums.
 */
#include "device/usb_device.h"

#include "device/sim_backend.h"
#ifndef _WIN32
#include "device/usb_backend.h"
#include "device/usbip_backend.h"
#endif

#include <map>
#include <mutex>
#include <utility>

namespace dk::device {
namespace {

struct Registry {
    Registry() {
        backends["null"] = [](std::string_view) { return openNullDevice(); };
        backends["sim"] = openSimDevice;
#ifndef _WIN32
        // The usb: and usbip: backends need libusb and POSIX sockets; Windows builds go without.
        backends["usb"] = openUsbDevice;
        backends["usbip"] = openUsbipDevice;
#endif
    }
    std::mutex mutex;
    std::map<std::string, Backend, std::less<>> backends;
};

// A function-local static is built once, safely under concurrent first calls, so the built-in
// backends are in place before any register, unregister or lookup.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

const char* statusName(Status status) {
    switch (status) {
        case Status::Completed: return "completed";
        case Status::Stalled: return "stalled";
        case Status::Cancelled: return "cancelled";
        case Status::NoDevice: return "no device";
        case Status::TimedOut: return "timed out";
        case Status::Error: return "error";
    }
    // Reached only for a value outside the enumerators, such as a cast integer.
    return "unknown";
}

const char* pipeName(Pipe pipe) {
    switch (pipe) {
        case Pipe::BulkIn: return "bulk-in";
        case Pipe::BulkOut: return "bulk-out";
        case Pipe::InterruptIn: return "interrupt-in";
    }
    return "unknown";
}

void registerBackend(std::string scheme, Backend backend) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    // Replaces any backend already registered for the scheme.
    r.backends[std::move(scheme)] = std::move(backend);
}

void unregisterBackend(const std::string& scheme) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    r.backends.erase(scheme);
}

bool hasBackendFor(std::string_view path) {
    const auto colon = path.find(':');
    if (colon == std::string_view::npos) return false;
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    // std::less<> lets the string_view be looked up without building a string: "usb:1-2" looks up
    // "usb".
    return r.backends.contains(path.substr(0, colon));
}

std::unique_ptr<UsbDevice> open(std::string_view path) {
    const auto colon = path.find(':');
    if (colon == std::string_view::npos) return nullptr;
    const std::string_view scheme = path.substr(0, colon);
    Backend backend;
    {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        const auto found = r.backends.find(scheme);
        if (found == r.backends.end()) return nullptr;
        // Copied so the backend runs with no registry lock held, and a concurrent
        // unregisterBackend cannot destroy it during the call.
        backend = found->second;
    }
    // "sim:cam0" passes "cam0"; "sim:" passes an empty rest.
    return backend(path.substr(colon + 1));
}

}  // namespace dk::device
