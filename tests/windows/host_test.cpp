// A Windows host of DKLINK08.dll: loads the module with LoadLibraryA, finds its two exports by
// name and by ordinal, and works the simulated camera through the public header only, as a host
// built for the original library would.
//
//   host_test DLL                    the whole test: a session, then two processes on one device
//   host_test DLL hold CAMERA READY RELEASE
//                                    the second process: holds a read phase on CAMERA, sets the
//                                    event READY, and ends the phase once RELEASE is set
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dklink/dklink.h"
#include "tests/windows/check.h"

namespace {

using dk::wintest::check;

// The exports, found by name; the same addresses must come by ordinal.
struct Library {
    HMODULE module = nullptr;
    decltype(&DKLL_GetObject) getObject = nullptr;
    decltype(&DKLL_DeleteObject) deleteObject = nullptr;

    explicit Library(const char* path) {
        module = LoadLibraryA(path);
        check(module != nullptr, "LoadLibraryA", GetLastError());
        if (module == nullptr) return;
        const FARPROC getByName = GetProcAddress(module, "DKLL_GetObject");
        const FARPROC deleteByName = GetProcAddress(module, "DKLL_DeleteObject");
        check(getByName != nullptr && getByName == GetProcAddress(module, MAKEINTRESOURCEA(2)),
              "DKLL_GetObject by name and at ordinal 2");
        check(deleteByName != nullptr &&
                  deleteByName == GetProcAddress(module, MAKEINTRESOURCEA(1)),
              "DKLL_DeleteObject by name and at ordinal 1");
        check(GetProcAddress(module, MAKEINTRESOURCEA(3)) == nullptr, "no export at ordinal 3");
        getObject = reinterpret_cast<decltype(getObject)>(reinterpret_cast<void (*)()>(getByName));
        deleteObject =
            reinterpret_cast<decltype(deleteObject)>(reinterpret_cast<void (*)()>(deleteByName));
    }
    ~Library() {
        if (module != nullptr) check(FreeLibrary(module) != FALSE, "FreeLibrary");
    }
    bool loaded() const { return getObject != nullptr && deleteObject != nullptr; }
};

// What the library's notification thread delivered.
struct Notifications {
    std::mutex mutex;
    struct Event {
        std::uint32_t id;
        std::vector<std::uint8_t> payload;
        std::uintptr_t userData;
    };
    std::vector<Event> events;

    bool waitFor(std::uint32_t id, Event& out) {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard guard(mutex);
                for (const Event& event : events) {
                    if (event.id == id) {
                        out = event;
                        return true;
                    }
                }
            }
            Sleep(50);
        }
        return false;
    }
};
Notifications g_notifications;

std::uint32_t DKLL_CALLBACK onNotification(std::uint32_t id, const void* data,
                                           std::uint32_t length, std::uintptr_t userData) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::lock_guard guard(g_notifications.mutex);
    g_notifications.events.push_back({id, std::vector<std::uint8_t>(bytes, bytes + length),
                                      userData});
    return 0;
}

constexpr std::uintptr_t kUserData = 0x5A17;
constexpr std::uint32_t kOwnerNameSet = 0x32000005;
constexpr const char* kPicture = "A:\\DCIM\\100TOVIK\\IMG_0001.JPG";

// A camera name no other run of this test used: a simulated camera lives as long as its process,
// and one that saw no shutdown stays connected.
std::string freshCamera(const char* what) {
    return "sim:wine-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId());
}

// Reads a data phase of `length` bytes in pieces of `piece` bytes.
std::vector<std::uint8_t> readPhase(dkLLCommObject* camera, std::uint32_t length,
                                    std::uint32_t piece) {
    std::vector<std::uint8_t> data(length);
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t n = std::min(piece, length - done);
        const std::uint32_t result = camera->usbReadData(data.data() + done, n);
        check(result == dkOK, "usbReadData", result);
        if (result != dkOK) return {};
        done += n;
    }
    return data;
}

bool isJpeg(const std::vector<std::uint8_t>& data) {
    return data.size() > 4 && data[0] == 0xFF && data[1] == 0xD8 && data[data.size() - 2] == 0xFF &&
           data[data.size() - 1] == 0xD9;
}

// The device's access mutex, made by connect, lets everyone and the administrators in, with
// every right.
void checkAccessMutexSecurity(const std::string& device) {
    const std::string name = "DKCLLUSB_BLOCK_MUTEX" + device;
    const HANDLE mutex = OpenMutexA(READ_CONTROL, FALSE, name.c_str());
    check(mutex != nullptr, "the access mutex exists under the device's name", GetLastError());
    if (mutex == nullptr) return;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &dacl, nullptr, &descriptor);
    check(result == ERROR_SUCCESS && dacl != nullptr, "the access mutex has a DACL", result);
    bool everyone = false;
    bool administrators = false;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || allowed->Mask != 0x1FFFFF) {
            continue;
        }
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        everyone = everyone || IsWellKnownSid(sid, WinWorldSid);
        administrators = administrators || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    }
    check(everyone && administrators, "everyone and the administrators have every right");
    LocalFree(descriptor);
    CloseHandle(mutex);
}

void session(const Library& library) {
    dkLLCommObject* camera = library.getObject();
    check(camera != nullptr, "DKLL_GetObject");
    if (camera == nullptr) return;
    check(camera->noOperation(0) == dkOK, "noOperation");
    const std::string name = freshCamera("session");
    check(camera->openPort(name.c_str()) == dkOK, "openPort");
    std::uint32_t result = camera->connect(0, onNotification, kUserData);
    check(result == dkOK, "connect", result);

    checkAccessMutexSecurity(name);

    // Settings, and the event the camera raises when one changes.
    char owner[32] = "wine host";
    result = camera->setCameraInfo(kInfoOwnerName, owner);
    check(result == dkOK, "setCameraInfo(owner name)", result);
    char ownerBack[32] = {};
    result = camera->getCameraInfo(kInfoOwnerName, ownerBack);
    check(result == dkOK && std::strcmp(ownerBack, owner) == 0, "getCameraInfo(owner name)",
          result);
    ModelDescrip model{};
    result = camera->getModelDescrip(&model);
    check(result == dkOK && model.description[0] != '\0', "getModelDescrip", result);
    Notifications::Event event;
    check(g_notifications.waitFor(kOwnerNameSet, event), "the owner name's event arrives");
    check(event.userData == kUserData, "the event carries the user value", event.userData);
    check(event.payload.size() == 32 &&
              std::memcmp(event.payload.data(), owner, std::strlen(owner) + 1) == 0,
          "the event carries the name", event.payload.size());

    // A file written in pieces and read back in pieces of another size.
    const char* path = "A:\\WINE.BIN";
    std::vector<std::uint8_t> content(20000);
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    constexpr std::uint32_t kPiece = 8192;
    constexpr std::uint32_t kReplace = 2;  // offset 0 makes the file, later offsets continue it
    for (std::uint32_t offset = 0; offset < content.size(); offset += kPiece) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kPiece,
                                                                         content.size() - offset));
        result = camera->putFileEx(path, n, kReplace, offset, content.data() + offset);
        check(result == dkOK, "putFileEx", result);
    }
    std::uint32_t length = 0;
    result = camera->getFile(path, &length);
    check(result == dkOK && length == content.size(), "getFile", result);
    if (result == dkOK) check(readPhase(camera, length, 3000) == content, "the file read back");

    // Two viewfinder frames: real pictures, and not the same.
    std::vector<std::uint8_t> frames[2];
    for (auto& frame : frames) {
        result = camera->releaseControlGetViewFinderData(&length);
        check(result == dkOK && length > 0, "releaseControlGetViewFinderData", result);
        if (result == dkOK) frame = readPhase(camera, length, 5120);
        check(isJpeg(frame), "a viewfinder frame is a JPEG picture", frame.size());
    }
    check(frames[0] != frames[1], "consecutive viewfinder frames differ");

    check(camera->disconnect() == dkOK, "disconnect");
    check(camera->closePort() == dkOK, "closePort");
    library.deleteObject(camera);
}

// The second process: holds a read phase, so that it owns the device's access mutex, until told.
int hold(const Library& library, const char* name, const char* ready, const char* release) {
    const HANDLE readyEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    const HANDLE releaseEvent = OpenEventA(SYNCHRONIZE, FALSE, release);
    check(readyEvent != nullptr && releaseEvent != nullptr, "the test's events open");
    dkLLCommObject* camera = library.getObject();
    if (camera == nullptr || readyEvent == nullptr || releaseEvent == nullptr) return 1;
    check(camera->openPort(name) == dkOK, "openPort (holder)");
    check(camera->connect(0, nullptr, 0) == dkOK, "connect (holder)");
    std::uint32_t length = 0;
    const std::uint32_t result = camera->getFile(kPicture, &length);
    check(result == dkOK && length > 0, "getFile (holder)", result);
    SetEvent(readyEvent);
    check(WaitForSingleObject(releaseEvent, 120000) == WAIT_OBJECT_0, "told to end the phase");
    if (result == dkOK) check(isJpeg(readPhase(camera, length, 65536)), "the held file");
    check(camera->disconnect() == dkOK, "disconnect (holder)");
    check(camera->closePort() == dkOK, "closePort (holder)");
    library.deleteObject(camera);
    CloseHandle(readyEvent);
    CloseHandle(releaseEvent);
    return dk::wintest::g_failed == 0 ? 0 : 1;
}

// Two processes on one device name share its access mutex: while the other process holds a read
// phase, waitForIdle here waits its 30,000 ms and returns 2; once the phase ends it returns 0.
void twoProcesses(const Library& library, const char* dllPath) {
    const std::string name = freshCamera("shared");
    const std::string tag = std::to_string(GetCurrentProcessId());
    const std::string ready = "dklink-host-test-ready-" + tag;
    const std::string release = "dklink-host-test-release-" + tag;
    const HANDLE readyEvent = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
    const HANDLE releaseEvent = CreateEventA(nullptr, TRUE, FALSE, release.c_str());

    dkLLCommObject* camera = library.getObject();
    check(camera != nullptr && camera->openPort(name.c_str()) == dkOK, "openPort (waiter)");
    // Connecting creates the access mutex of the device name (no lock is taken).
    check(camera->connect(0, nullptr, 0) == dkOK, "connect (waiter)");

    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = "\"" + std::string(self) + "\" \"" + dllPath + "\" hold " + name + " " +
                          ready + " " + release;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &child);
    check(started != FALSE, "the second process starts", GetLastError());
    if (started == FALSE) return;
    const HANDLE readyOrGone[] = {readyEvent, child.hProcess};
    check(WaitForMultipleObjects(2, readyOrGone, FALSE, 60000) == WAIT_OBJECT_0,
          "the second process holds its read phase");

    const DWORD before = GetTickCount();
    const std::uint32_t busy = camera->waitForIdle(0, 0, 0);
    const DWORD waited = GetTickCount() - before;
    check(busy == dkLLERROR_BUSY, "waitForIdle while the other process holds the mutex", busy);
    check(waited >= 29000, "waitForIdle waited its 30,000 ms", waited);

    SetEvent(releaseEvent);
    check(WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0, "the second process ends");
    DWORD exitCode = 1;
    GetExitCodeProcess(child.hProcess, &exitCode);
    check(exitCode == 0, "the second process passed", exitCode);
    const std::uint32_t idle = camera->waitForIdle(0, 0, 0);
    check(idle == dkOK, "waitForIdle once the phase ended", idle);

    check(camera->disconnect() == dkOK, "disconnect (waiter)");
    check(camera->closePort() == dkOK, "closePort (waiter)");
    library.deleteObject(camera);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(readyEvent);
    CloseHandle(releaseEvent);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DKLINK08.dll [hold CAMERA READY RELEASE]\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 6 && std::strcmp(argv[2], "hold") == 0) {
        const Library library(argv[1]);
        return library.loaded() ? hold(library, argv[3], argv[4], argv[5]) : 1;
    }
    {
        const Library library(argv[1]);
        if (library.loaded()) {
            session(library);
            twoProcesses(library, argv[1]);
        }
    }
    return dk::wintest::summary("host_test");
}
