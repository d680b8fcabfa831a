// The device calls on Windows: the driver stand-in's handles and the system's, side by side.
//
// A stand-in handle is a placeholder event of the system, so that its value can never be that of
// another live handle; the table below maps it to the stand-in's session. Every call looks its
// handle up there first and hands any other handle to the system.
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "device/usb_device.h"
#include "platform/stand_in.h"
#include "platform/windows/system_calls.h"  // this file calls the system's own functions
#include "platform/windows/system_devices.h"

namespace dk::platform {
namespace {

test::SystemDeviceCalls g_system = test::systemDeviceCalls();

struct StandInHandles {
    std::mutex mutex;
    std::map<HANDLE, std::shared_ptr<StandInDevice>> devices;  // by placeholder
};

StandInHandles& standInHandles() {
    static StandInHandles* const handles = new StandInHandles;  // threads may close at exit
    return *handles;
}

// The stand-in's session of `handle`, kept alive for the call; null for the system's handles.
std::shared_ptr<StandInDevice> standInOf(HANDLE handle) {
    StandInHandles& handles = standInHandles();
    std::lock_guard guard(handles.mutex);
    const auto found = handles.devices.find(handle);
    return found == handles.devices.end() ? nullptr : found->second;
}

HANDLE openStandIn(LPCSTR path) {
    auto device = StandInDevice::open(path);
    if (!device) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE placeholder = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (placeholder == nullptr) return INVALID_HANDLE_VALUE;  // the system's error stays
    {
        StandInHandles& handles = standInHandles();
        std::lock_guard guard(handles.mutex);
        handles.devices.emplace(placeholder, std::move(device));
    }
    SetLastError(ERROR_SUCCESS);
    return placeholder;
}

}  // namespace

namespace test {

SystemDeviceCalls systemDeviceCalls() {
    return {::CreateFileA, ::CloseHandle,         ::DeviceIoControl, ::ReadFile,
            ::WriteFile,   ::GetOverlappedResult, ::CancelIoEx};
}

void setSystemDeviceCalls(const SystemDeviceCalls& calls) { g_system = calls; }

}  // namespace test

HANDLE createFile(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                  DWORD creation, DWORD flags, HANDLE templateFile) {
    if (path != nullptr && dk::device::hasBackendFor(path)) return openStandIn(path);
    return g_system.createFile(path, access, shareMode, attributes, creation, flags,
                               templateFile);
}

BOOL closeHandle(HANDLE handle) {
    std::shared_ptr<StandInDevice> device;
    {
        StandInHandles& handles = standInHandles();
        std::lock_guard guard(handles.mutex);
        const auto found = handles.devices.find(handle);
        if (found == handles.devices.end()) return g_system.closeHandle(handle);
        device = std::move(found->second);
        handles.devices.erase(found);
    }
    // The placeholder goes last: until then its value cannot name another handle.
    device->close();
    return ::CloseHandle(handle);
}

BOOL deviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                     DWORD requestTimeout) {
    if (const auto device = standInOf(handle)) {
        return device->ioControl(code, in, inSize, out, outSize, bytesReturned, overlapped,
                                 requestTimeout);
    }
    return g_system.deviceIoControl(handle, code, in, inSize, out, outSize, bytesReturned,
                                    overlapped);
}

BOOL readFile(HANDLE handle, LPVOID buffer, DWORD bytes, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    if (const auto device = standInOf(handle)) {
        return device->read(buffer, bytes, bytesRead, overlapped);
    }
    return g_system.readFile(handle, buffer, bytes, bytesRead, overlapped);
}

BOOL writeFile(HANDLE handle, LPCVOID buffer, DWORD bytes, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    if (const auto device = standInOf(handle)) {
        return device->write(buffer, bytes, bytesWritten, overlapped);
    }
    return g_system.writeFile(handle, buffer, bytes, bytesWritten, overlapped);
}

BOOL getOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
    if (const auto device = standInOf(handle)) {
        return device->result(overlapped, bytes, wait != FALSE);
    }
    return g_system.getOverlappedResult(handle, overlapped, bytes, wait);
}

BOOL cancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
    if (const auto device = standInOf(handle)) return device->cancel(overlapped);
    return g_system.cancelIoEx(handle, overlapped);
}

}  // namespace dk::platform
