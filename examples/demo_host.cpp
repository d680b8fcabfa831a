// The example host: loads the library at run time, as a host application does, and works one
// camera through the object's operations.
//
//   dklink_demo [library-path]
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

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

}  // namespace

int main(int argc, char** argv) {
    const char* libraryPath = argc > 1 ? argv[1] : DKLINK_LIBRARY_PATH;
    void* library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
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
    const bool ok = report("openPort", camera->openPort(kDevicePath));
    report("closePort", camera->closePort());
    deleteObject(camera);
    std::printf("object returned\n");

    dlclose(library);
    return ok ? 0 : 1;
}
