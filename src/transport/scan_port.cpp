#include "transport/scan_port.h"

#include <cstring>

#include "dklink/dklink.h"
#include "platform/trace.h"

namespace dk {
namespace {

// Longest path m_portName holds (it keeps a terminating NUL in 128 bytes).
constexpr std::size_t kMaxPortNameLength = sizeof(ScanPort::m_portName) - 1;

// The unnamed, unsignalled event of one driver call, closed on every path out of the call.
class CallEvent {
public:
    enum class Reset : BOOL { Automatic = FALSE, Manual = TRUE };

    explicit CallEvent(Reset reset)
        : m_handle(CreateEventA(nullptr, static_cast<BOOL>(reset), FALSE, nullptr)) {}
    ~CallEvent() {
        if (m_handle != nullptr) CloseHandle(m_handle);
    }
    CallEvent(const CallEvent&) = delete;
    CallEvent& operator=(const CallEvent&) = delete;

    explicit operator bool() const { return m_handle != nullptr; }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// A request whose wait ended without its completion may still write into the caller's buffer,
// the count word and `overlapped`, all of which end with the calling routine: cancel it and let
// its completion arrive before they go away.
void cancelAndAwait(HANDLE device, OVERLAPPED& overlapped) {
    CancelIoEx(device, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(device, &overlapped, &ignored, TRUE);
}

// The byte count of a request whose event was signalled; false when its completion carries an
// error (a stall, an unplug). The signal comes with the completion; should the request still be
// running, it is cancelled rather than left writing into what the caller reuses or releases.
bool takeCompletion(HANDLE device, OVERLAPPED& overlapped, DWORD& count) {
    count = 0;
    if (GetOverlappedResult(device, &overlapped, &count, FALSE) != FALSE) return true;
    if (GetLastError() != ERROR_IO_INCOMPLETE) return false;
    cancelAndAwait(device, overlapped);
    count = 0;
    return true;
}

bool isPending(BOOL callResult) {
    return callResult == FALSE && GetLastError() == ERROR_IO_PENDING;
}

// The wait result as the trace lines print it: a 32-bit long, as on the original platform.
long waitResultForTrace(DWORD waitResult) {
    return static_cast<long>(static_cast<LONG>(waitResult));
}

// One register request or version query: true when the driver carried it out. The stand-in
// completes these before DeviceIoControl returns; the wait that follows a success only consumes
// the completion's signal, and a request reported as pending is not left running.
bool controlRequest(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                    DWORD outSize, std::uint32_t timeout) {
    CallEvent event(CallEvent::Reset::Automatic);
    if (!event) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD returned = 0;
    const BOOL done =
        DeviceIoControl(device, code, in, inSize, out, outSize, &returned, &overlapped, timeout);
    if (done == FALSE) {
        if (isPending(done)) cancelAndAwait(device, overlapped);
        return false;
    }
    WaitForSingleObject(event.get(), timeout);
    return true;
}

}  // namespace

std::uint32_t ScanPort::ScanMngrOpenPort(const char* name) {
    if (name == nullptr) return dkLLERROR_PORT_NOT_OPEN;
    _TraceMessage("ScanMngrOpenPort(%s)", name);
    const std::size_t length = strnlen(name, kMaxPortNameLength + 1);
    if (length > kMaxPortNameLength) return dkLLERROR_PORT_NOT_OPEN;

    // A handle still open would otherwise be lost when the new one replaces it.
    ScanMngrClosePort();
    std::memcpy(m_portName, name, length + 1);
    const HANDLE device = CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_SYSTEM, nullptr);
    m_hDevice = device;
    if (device == INVALID_HANDLE_VALUE) {
        _TraceMessage("CreateFile has errors.");
        return dkLLERROR_PORT_NOT_OPEN;
    }
    return dkOK;
}

std::uint32_t ScanPort::ScanMngrClosePort() {
    const HANDLE device = m_hDevice.exchange(INVALID_HANDLE_VALUE);
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    return dkOK;
}

std::uint32_t ScanPort::ScanMngrGetUSBScanDrvVersion(UsbScanDrvVersion* record,
                                                     std::uint32_t timeout) {
    const HANDLE device = m_hDevice;
    if (device == INVALID_HANDLE_VALUE) return dkLLERROR_PORT_NOT_OPEN;

    DRV_VERSION version{};
    _TraceMessage("IOCTL_GET_VERSION");
    if (!controlRequest(device, IOCTL_GET_VERSION, nullptr, 0, &version, sizeof version,
                        timeout)) {
        _TraceMessage("return FALSE in ScanMngrGetUSBScanDrvVersion()");
        return dkLLERROR_COMMUNICATION;
    }
    _TraceMessage("WaitForSingleObject");
    record->major = static_cast<std::uint16_t>(version.major);
    record->minor = static_cast<std::uint16_t>(version.minor);
    record->internal = static_cast<std::uint16_t>(version.internal);
    return dkOK;
}

std::uint32_t ScanPort::ScanMngrReadRegistor(std::uint16_t request, void* buffer,
                                             std::uint32_t length, std::uint32_t timeout) {
    const HANDLE device = m_hDevice;
    if (device == INVALID_HANDLE_VALUE) return dkLLERROR_PORT_NOT_OPEN;

    // The caller takes the buffer as filled whatever the driver returned, and a read asks the
    // device for only the low 8 bits of the length: bytes nobody wrote read as zero.
    if (length != 0) std::memset(buffer, 0, length);
    IO_BLOCK block{};
    block.uOffset = request & 0xFFu;
    block.uLength = length & 0xFFu;
    block.pbyData = static_cast<BYTE*>(buffer);
    block.uIndex = 0;
    if (!controlRequest(device, IOCTL_READ_REGISTERS, &block, sizeof block, buffer, length,
                        timeout)) {
        _TraceMessage("return FALSE in ScanMngrReadRegistor()");
        return dkLLERROR_COMMUNICATION;
    }
    _TraceMessage("bRet == TRUE in ScanMngrReadRegistor()");
    return dkOK;
}

std::uint32_t ScanPort::ScanMngrWriteRegistor(std::uint16_t request, const void* data,
                                              std::uint32_t length, std::uint32_t timeout) {
    const HANDLE device = m_hDevice;
    if (device == INVALID_HANDLE_VALUE) return dkLLERROR_PORT_NOT_OPEN;

    IO_BLOCK block{};
    block.uOffset = request & 0xFFu;
    block.uLength = length;
    // The driver's block has one data pointer for both directions; a write only reads through it.
    block.pbyData = const_cast<BYTE*>(static_cast<const BYTE*>(data));
    block.uIndex = 0;
    if (!controlRequest(device, IOCTL_WRITE_REGISTERS, &block, sizeof block, nullptr, 0,
                        timeout)) {
        _TraceMessage("return FALSE in ScanMngrWriteRegistor()");
        return dkLLERROR_COMMUNICATION;
    }
    _TraceMessage("bRet == TRUE in ScanMngrWriteRegistor()");
    return dkOK;
}

std::uint32_t ScanPort::ScanMngrReadData(void* buffer, std::uint32_t length,
                                         std::uint32_t* bytesRead, std::uint32_t timeout) {
    const HANDLE device = m_hDevice;
    if (device == INVALID_HANDLE_VALUE) return dkLLERROR_PORT_NOT_OPEN;

    *bytesRead = 0;
    std::uint32_t result = dkOK;
    const DWORD start = GetTickCount();
    auto* cursor = static_cast<BYTE*>(buffer);
    std::uint32_t remainder = length;
    if (remainder == 0) return dkOK;

    // Without an event no attempt can be waited for: the read fails as a refused ReadFile does.
    CallEvent event(CallEvent::Reset::Manual);
    if (!event) return dkOK;

    for (;;) {
        // The deadline is tested only here, so one call may last up to about twice `timeout`.
        if (GetTickCount() - start > timeout) {
            *bytesRead = 0;
            result = dkLLERROR_TRANSFER_FAILED;
            break;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        DWORD count = 0;
        const BOOL done = ReadFile(device, cursor, remainder, &count, &overlapped);
        if (done == FALSE) {
            if (!isPending(done)) break;
            const HANDLE waitOn[] = {event.get()};
            const DWORD waited = WaitForMultipleObjects(1, waitOn, FALSE, timeout);
            if (waited != WAIT_OBJECT_0) {
                _TraceMessage("FAIL, ReadData WaitForMultipleObjects() dwIndex = %ld",
                              waitResultForTrace(waited));
                cancelAndAwait(device, overlapped);
                break;
            }
            // A completion that carries an error will not turn into data by asking again: it
            // ends the read as a refused ReadFile does.
            if (!takeCompletion(device, overlapped, count)) break;
        }
        *bytesRead += count;
        if (count == remainder) break;
        cursor += count;
        remainder -= count;
        ResetEvent(event.get());
    }
    return result;
}

std::uint32_t ScanPort::ScanMngrWriteData(const void* data, std::uint32_t length,
                                          std::uint32_t* bytesWritten, std::uint32_t timeout) {
    const HANDLE device = m_hDevice;
    if (device == INVALID_HANDLE_VALUE) return dkLLERROR_PORT_NOT_OPEN;

    *bytesWritten = 0;
    // Without an event the write cannot be waited for: it fails as a refused WriteFile does.
    CallEvent event(CallEvent::Reset::Manual);
    if (!event) return dkOK;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();

    DWORD count = 0;
    const BOOL done = WriteFile(device, data, length, &count, &overlapped);
    if (done == FALSE) {
        if (!isPending(done)) return dkOK;
        const HANDLE waitOn[] = {event.get()};
        const DWORD waited = WaitForMultipleObjects(1, waitOn, FALSE, timeout);
        if (waited != WAIT_OBJECT_0) {
            _TraceMessage("FAIL, WriteData WaitForMultipleObjects() dwIndex = %ld",
                          waitResultForTrace(waited));
            cancelAndAwait(device, overlapped);
            return dkOK;
        }
        // A failed completion reports what it moved; the comparison below judges it.
        takeCompletion(device, overlapped, count);
    }
    if (count != length) return dkLLERROR_TRANSFER_FAILED;
    *bytesWritten = count;
    return dkOK;
}

}  // namespace dk
