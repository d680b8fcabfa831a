// The device calls of the Win32 API on the handle table: every device handle is a session of the
// driver stand-in (platform/stand_in.h).
#include "platform/kernel.h"
#include "platform/stand_in.h"

namespace dk::platform {
namespace {

// One CreateFileA: the stand-in's session behind a handle of the table.
class DeviceObject final : public KernelObject {
public:
    explicit DeviceObject(std::unique_ptr<StandInDevice> session) : device(std::move(session)) {}
    // CloseHandle calls this after the handle has left the table and the kernel lock is released,
    // so closing the session never runs under that lock.
    void handleClosed() override { device->close(); }

    const std::unique_ptr<StandInDevice> device;
};

// A handle the table does not map to a DeviceObject gives null and sets ERROR_INVALID_HANDLE; each
// device call below then returns FALSE with that error.
std::shared_ptr<DeviceObject> deviceOf(HANDLE handle) {
    auto object = objectAs<DeviceObject>(handle);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace
}  // namespace dk::platform

using namespace dk::platform;

HANDLE CreateFileA(LPCSTR path, DWORD, DWORD, const SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto device = StandInDevice::open(path);
    if (!device) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle = addHandle(std::make_shared<DeviceObject>(std::move(device)));
    // Success sets the last error to ERROR_SUCCESS explicitly.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                     DWORD outSize, DWORD* bytesReturned, OVERLAPPED* overlapped,
                     DWORD requestTimeout) {
    // The shared pointer keeps the object alive for the whole call. A CloseHandle from another
    // thread only drops the table's reference, so the object is freed once this call returns.
    const auto object = deviceOf(handle);
    return object && object->device->ioControl(code, in, inSize, out, outSize, bytesReturned,
                                               overlapped, requestTimeout);
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytes, DWORD* bytesRead,
              OVERLAPPED* overlapped) {
    const auto object = deviceOf(handle);
    return object && object->device->read(buffer, bytes, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytes, DWORD* bytesWritten,
               OVERLAPPED* overlapped) {
    const auto object = deviceOf(handle);
    return object && object->device->write(buffer, bytes, bytesWritten, overlapped);
}

BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
    const auto object = deviceOf(handle);
    // The Win32 BOOL is narrowed to bool: any nonzero value means wait.
    return object && object->device->result(overlapped, bytes, wait != FALSE);
}

BOOL CancelIoEx(HANDLE handle, OVERLAPPED* overlapped) {
    const auto object = deviceOf(handle);
    return object && object->device->cancel(overlapped);
}
