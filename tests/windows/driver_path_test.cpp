// What a device path of the system ("\\.\Usbscan0") sends to the still-image driver. No such
// driver runs here, so the system's device calls are replaced by a recorder that notes every call
// as the driver would receive it and hands it to the driver stand-in on a simulated camera. A
// whole connection runs this way: the requests are checked field by field as the driver would
// read them, and the camera's answers show they were understood.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dklink/dklink.h"
#include "platform/stand_in.h"
#include "platform/windows/system_devices.h"
#include "tests/windows/check.h"
// The recorder calls the system's own functions for every handle but its device's.
#include "platform/windows/system_calls.h"

namespace {

using dk::wintest::check;

// Both the open request and the recorder compare against this exact text. Any other path gets
// ERROR_FILE_NOT_FOUND.
constexpr const char* kDriverPath = "\\\\.\\Usbscan0";

// One CreateFileA call's arguments. The two pointer arguments are kept only as whether they were
// non-null.
struct Open {
    std::string path;
    DWORD access, shareMode, creation, flags;
    bool attributes, templateFile;
};

struct IoControl {
    DWORD code;
    std::vector<BYTE> in;  // the input as the driver receives it
    // Kept only as an address, to compare with the data pointer inside a register block, and never
    // read.
    const void* out;
    DWORD outSize;
    bool overlappedWithEvent;
};

// State shared by the replacement calls and the checks. It is a single global because the
// replacements have the plain system signatures and receive no context.
struct Recorder {
    std::vector<Open> opens;
    std::mutex mutex;  // the notification thread's requests arrive on their own thread
    std::vector<IoControl> controls;  // guarded by mutex
    unsigned reads = 0, writes = 0, closes = 0;
    std::unique_ptr<dk::platform::StandInDevice> device;
    // A real event object, so the value is a distinct valid handle that the system's CloseHandle
    // can release.
    HANDLE handle = nullptr;  // the handle given out for the driver's device
};
Recorder g_recorder;

HANDLE WINAPI recordCreateFile(LPCSTR path, DWORD access, DWORD shareMode,
                               LPSECURITY_ATTRIBUTES attributes, DWORD creation, DWORD flags,
                               HANDLE templateFile) {
    // Every open is recorded, refused ones included, so connection() can require that exactly one
    // reached the system.
    g_recorder.opens.push_back({path, access, shareMode, creation, flags, attributes != nullptr,
                                templateFile != nullptr});
    if (std::strcmp(path, kDriverPath) != 0 || g_recorder.device) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    g_recorder.device = dk::platform::StandInDevice::open("sim:driver-path");
    // An unnamed, manual-reset, unsignalled event. Only its handle value is used to tell the
    // device's calls apart.
    g_recorder.handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return g_recorder.handle;
}

BOOL WINAPI recordCloseHandle(HANDLE handle) {
    if (handle == g_recorder.handle && g_recorder.device) {
        ++g_recorder.closes;
        g_recorder.device->close();
        g_recorder.device.reset();
    }
    return CloseHandle(handle);
}

BOOL WINAPI recordDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                  DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) {
    // Calls on any other handle go to the system's own function, so the library's other handles
    // keep working.
    if (handle != g_recorder.handle) {
        return DeviceIoControl(handle, code, in, inSize, out, outSize, returned, overlapped);
    }
    const auto* bytes = static_cast<const BYTE*>(in);
    {
        // Event waits are issued from the library's listener thread while the main thread polls
        // recorded(), so the list is changed only under the mutex.
        std::lock_guard guard(g_recorder.mutex);
        // The input is copied when the call is made, so the library reusing its buffer later does
        // not alter the record. A null input gives an empty copy whatever inSize says.
        g_recorder.controls.push_back({code, std::vector<BYTE>(bytes, bytes + (in ? inSize : 0)),
                                       out, outSize,
                                       overlapped != nullptr && overlapped->hEvent != nullptr});
    }
    return g_recorder.device->ioControl(code, in, inSize, out, outSize, returned, overlapped,
                                        kDefaultRegisterTimeout);
}

BOOL WINAPI recordReadFile(HANDLE handle, LPVOID buffer, DWORD bytes, LPDWORD count,
                           LPOVERLAPPED overlapped) {
    if (handle != g_recorder.handle) return ReadFile(handle, buffer, bytes, count, overlapped);
    ++g_recorder.reads;
    return g_recorder.device->read(buffer, bytes, count, overlapped);
}

BOOL WINAPI recordWriteFile(HANDLE handle, LPCVOID buffer, DWORD bytes, LPDWORD count,
                            LPOVERLAPPED overlapped) {
    if (handle != g_recorder.handle) return WriteFile(handle, buffer, bytes, count, overlapped);
    ++g_recorder.writes;
    return g_recorder.device->write(buffer, bytes, count, overlapped);
}

BOOL WINAPI recordGetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytes,
                                      BOOL wait) {
    if (handle != g_recorder.handle) return GetOverlappedResult(handle, overlapped, bytes, wait);
    // The system's BOOL becomes a bool: any non-zero value means wait.
    return g_recorder.device->result(overlapped, bytes, wait != FALSE);
}

BOOL WINAPI recordCancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
    if (handle != g_recorder.handle) return CancelIoEx(handle, overlapped);
    return g_recorder.device->cancel(overlapped);
}

// Scans under the mutex because it runs while the listener thread may still be recording.
bool recorded(DWORD code) {
    std::lock_guard guard(g_recorder.mutex);
    for (const IoControl& control : g_recorder.controls) {
        if (control.code == code) return true;
    }
    return false;
}

// Assembles a little-endian value; bytes 0x55, 0, 0, 0 give 85. The top byte is widened before the
// 24-bit shift so it cannot overflow int. The caller must ensure offset + 3 is within the vector.
std::uint32_t u32At(const std::vector<BYTE>& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset] | bytes[offset + 1] << 8 |
                                      bytes[offset + 2] << 16 |
                                      static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// The driver's register block as it arrives: request code, length, data pointer (aligned to its
// size), index.
struct RegisterBlock {
    // offset holds the request code read at byte 0.
    std::uint32_t offset, length, index;
    const void* data;
};
// The pointer starts at byte 8 and the index follows it: at byte 12 on 32-bit builds, at byte 16
// on 64-bit ones. memcpy is used because the vector's bytes need not be aligned for a pointer
// load.
RegisterBlock blockOf(const IoControl& control) {
    constexpr std::size_t kPointerAt = 8;
    constexpr std::size_t kIndexAt = kPointerAt + sizeof(void*);
    const void* data = nullptr;
    std::memcpy(&data, control.in.data() + kPointerAt, sizeof data);
    return {u32At(control.in, 0), u32At(control.in, 4), u32At(control.in, kIndexAt), data};
}

void connection() {
    dkLLCommObject* camera = DKLL_GetObject();
    check(camera->openPort(kDriverPath) == dkOK, "openPort on the driver's device path");
    check(g_recorder.opens.size() == 1, "one CreateFileA reaches the system",
          g_recorder.opens.size());
    // Every later check on the open reads opens[0], so the rest is skipped unless there was
    // exactly one open.
    if (g_recorder.opens.size() != 1) return;
    const Open& open = g_recorder.opens[0];
    check(open.path == kDriverPath, "the path is passed as given");
    check(open.access == (GENERIC_READ | GENERIC_WRITE), "read and write access", open.access);
    check(open.shareMode == (FILE_SHARE_READ | FILE_SHARE_WRITE), "shared for read and write",
          open.shareMode);
    check(open.creation == OPEN_EXISTING, "an existing device", open.creation);
    check(open.flags == (FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_SYSTEM),
          "opened for overlapped I/O", open.flags);
    check(!open.attributes && !open.templateFile, "no attributes, no template");

    std::uint32_t result = camera->connect(0, nullptr, 0);
    check(result == dkOK, "connect through the driver's calls", result);
    ModelDescrip model{};
    result = camera->getModelDescrip(&model);
    check(result == dkOK && model.description[0] != '\0', "a command through the driver's calls",
          result);
    // The listener's first wait for an event is issued on its own thread.
    for (int i = 0; i < 100 && !recorded(0x80002008u); ++i) Sleep(50);
    check(camera->disconnect() == dkOK, "disconnect");
    check(camera->closePort() == dkOK, "closePort");
    // Exactly one close of the device handle must reach the recorder.
    check(g_recorder.closes == 1, "the device handle is closed once", g_recorder.closes);
    DKLL_DeleteObject(camera);
}

// Runs once the connection has ended: no other thread records any more.
void requests() {
    // On 32-bit builds the block is 4 + 4 + 4-byte pointer + 4 = 16 bytes. On 64-bit builds the
    // 8-byte pointer puts the index at 16, and 20 bytes are rounded up to pointer alignment,
    // giving 24.
    constexpr std::size_t kBlockSize = sizeof(void*) == 8 ? 24 : 16;
    bool sawWakeUp = false, sawMessage = false, sawVersion = false, sawEventWait = false;
    for (const IoControl& control : g_recorder.controls) {
        // Every request, whatever its code, must carry an OVERLAPPED with an event.
        check(control.overlappedWithEvent, "every request has its OVERLAPPED and event");
        switch (control.code) {
            case 0x8000200Cu: {  // IOCTL_READ_REGISTERS
                check(control.in.size() == kBlockSize, "a register read's block size",
                      control.in.size());
                const RegisterBlock block = blockOf(control);
                check(block.data == control.out, "a read's data pointer is its output buffer");
                // The length must fit in one byte, so 0xFF is the largest read.
                check(block.length == control.outSize && block.length <= 0xFF,
                      "a read asks for its output size", block.length);
                check(block.index == 0, "a read's index is 0", block.index);
                if (block.offset == 85) sawWakeUp = true;
                break;
            }
            case 0x80002010u: {  // IOCTL_WRITE_REGISTERS
                check(control.in.size() == kBlockSize, "a register write's block size",
                      control.in.size());
                const RegisterBlock block = blockOf(control);
                check(control.out == nullptr && control.outSize == 0, "a write has no output");
                check(block.data != nullptr && block.index == 0, "a write's data and index");
                // A RemoteAPI request: request 16 carrying the whole message, 64-byte header
                // included.
                if (block.offset == 16) sawMessage = block.length > 64;
                break;
            }
            case 0x80002000u:  // IOCTL_GET_VERSION
                check(control.in.empty() && control.outSize == 12, "the version query's buffers",
                      control.outSize);
                sawVersion = true;
                break;
            case 0x80002008u:  // IOCTL_WAIT_ON_DEVICE_EVENT
                check(control.in.empty() && control.outSize == 64, "an event wait asks for 64",
                      control.outSize);
                sawEventWait = true;
                break;
            // Any code outside the four I/O controls fails the check.
            default:
                check(false, "an I/O control of the driver", control.code);
        }
    }
    check(sawWakeUp, "the wake-up request (85) was read");
    check(sawMessage, "a RemoteAPI request was written as request 16");
    check(sawVersion, "the driver version was asked for");
    check(sawEventWait, "the camera's events were waited for");
    check(g_recorder.reads > 0, "replies were read from bulk-in", g_recorder.reads);
}

}  // namespace

int main() {
    // Installed before any library call, so the library's open and every device call go through
    // the recorder.
    dk::platform::test::setSystemDeviceCalls(
        {recordCreateFile, recordCloseHandle, recordDeviceIoControl, recordReadFile,
         recordWriteFile, recordGetOverlappedResult, recordCancelIoEx});
    connection();
    // Runs only after connection() returns, so controls is read without the mutex while no other
    // thread adds to it.
    requests();
    // Puts back the calls that systemDeviceCalls() returns before the summary is printed.
    dk::platform::test::setSystemDeviceCalls(dk::platform::test::systemDeviceCalls());
    // The exit code is 1 if any check failed, and 0 otherwise.
    return dk::wintest::summary("driver_path_test");
}
