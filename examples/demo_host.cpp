// The example host: loads the library at run time, as a host application does, and works one
// camera through the object's operations.
//
//   dklink_demo [library-path]
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "dklink/dklink.h"

namespace {

using GetObjectFn = dkLLCommObject* (*)();
using DeleteObjectFn = void (*)(dkLLCommObject*);

constexpr const char* kDevicePath = "sim:cam0";

// Prints what was done and how it ended; true on dkOK.
bool report(const char* what, std::uint32_t result) {
    const char* name = dkResultName(result);
    std::printf("%-22s -> 0x%08X %s\n", what, static_cast<unsigned>(result),
                name != nullptr ? name : "(camera error code)");
    return result == dkOK;
}

// What the library's notification thread hands over to the host's main thread.
struct Events {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
};

std::uint32_t DKLL_CALLBACK onCameraEvent(std::uint32_t messageId, const void* data,
                                          std::uint32_t length, std::uintptr_t userData) {
    std::printf("  notification 0x%08X, %u payload bytes:", static_cast<unsigned>(messageId),
                static_cast<unsigned>(length));
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::uint32_t i = 0; i < length; ++i) std::printf(" %02X", bytes[i]);
    std::printf("\n");
    auto* events = reinterpret_cast<Events*>(userData);
    {
        std::lock_guard guard(events->mutex);
        ++events->count;
    }
    events->arrived.notify_all();
    return 0;
}

// Reads the camera's description and settings and prints them.
void printCameraInfo(dkLLCommObject* camera) {
    ModelDescrip model{};
    if (report("getModelDescrip", camera->getModelDescrip(&model))) {
        std::printf("  model: %s\n", model.description);
    }
    char text[64] = {};
    if (report("firmware version", camera->getCameraInfo(kInfoFirmwareVersion, text))) {
        std::printf("  %s\n", text);
    }
    if (report("owner name", camera->getCameraInfo(kInfoOwnerName, text))) {
        std::printf("  owner: %s\n", text);
    }
    std::int32_t clock = 0;
    if (report("camera time", camera->getCameraInfo(kInfoCameraTime, &clock))) {
        const std::time_t seconds = clock;
        char when[32] = {};
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&seconds));
        std::printf("  clock: %s\n", when);
    }
    std::uint32_t value = 0;
    if (report("battery status", camera->getCameraInfo(kInfoBatteryStatus, &value))) {
        std::printf("  battery: %u\n", static_cast<unsigned>(value));
    }
    if (report("body identifier", camera->getCameraInfo(kInfoBodyID, &value))) {
        std::printf("  body: 0x%08X\n", static_cast<unsigned>(value));
    }
}

// Flips the buzzer setting and waits for the camera's notification of the change.
bool changeBuzzer(dkLLCommObject* camera, Events& events) {
    std::uint32_t buzzer = 0;
    if (!report("get buzzer", camera->getCameraInfo(kInfoBuzzerSetting, &buzzer))) return false;
    std::uint32_t wanted = buzzer == 0 ? 1 : 0;
    std::printf("  buzzer %u -> %u\n", static_cast<unsigned>(buzzer),
                static_cast<unsigned>(wanted));
    if (!report("set buzzer", camera->setCameraInfo(kInfoBuzzerSetting, &wanted))) return false;
    std::unique_lock lock(events.mutex);
    if (!events.arrived.wait_for(lock, std::chrono::seconds(5), [&] { return events.count > 0; })) {
        std::printf("  no notification arrived\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* libraryPath = argc > 1 ? argv[1] : DKLINK_LIBRARY_PATH;
    // The library keeps objects that live as long as the process (the simulated camera among
    // them), so it stays mapped until the process ends, also after dlclose.
    void* library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", libraryPath, dlerror());
        return 1;
    }
    std::printf("loaded %s\n", libraryPath);

    auto getObject = reinterpret_cast<GetObjectFn>(dlsym(library, "DKLL_GetObject"));
    auto deleteObject = reinterpret_cast<DeleteObjectFn>(dlsym(library, "DKLL_DeleteObject"));
    if (getObject == nullptr || deleteObject == nullptr) {
        std::fprintf(stderr, "%s does not export DKLL_GetObject and DKLL_DeleteObject\n",
                     libraryPath);
        dlclose(library);
        return 1;
    }

    dkLLCommObject* camera = getObject();
    if (camera == nullptr) {
        std::fprintf(stderr, "DKLL_GetObject gave no object\n");
        dlclose(library);
        return 1;
    }

    std::printf("opening %s\n", kDevicePath);
    Events events;
    bool ok = report("openPort", camera->openPort(kDevicePath));
    if (ok) {
        ok = report("connect",
                    camera->connect(0, onCameraEvent, reinterpret_cast<std::uintptr_t>(&events)));
        if (ok) {
            printCameraInfo(camera);
            ok = changeBuzzer(camera, events);
        }
        ok = report("disconnect", camera->disconnect()) && ok;
    }
    report("closePort", camera->closePort());
    deleteObject(camera);
    std::printf("object returned\n");

    dlclose(library);
    return ok ? 0 : 1;
}
