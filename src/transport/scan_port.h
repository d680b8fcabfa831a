// The lowest layer of the library: the ScanMngr routines through which every byte reaches the
// camera, over one device handle of the still-image driver stand-in.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32.h"

namespace dk {

// The driver version as handed to callers: the low 16 bits of each DRV_VERSION value.
struct UsbScanDrvVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t internal = 0;
};

class ScanPort {
public:
    std::uint32_t ScanMngrOpenPort(const char* name);
    std::uint32_t ScanMngrClosePort();
    std::uint32_t ScanMngrGetUSBScanDrvVersion(UsbScanDrvVersion* record, std::uint32_t timeout);
    std::uint32_t ScanMngrReadRegistor(std::uint16_t request, void* buffer, std::uint32_t length,
                                       std::uint32_t timeout);
    std::uint32_t ScanMngrWriteRegistor(std::uint16_t request, const void* data,
                                        std::uint32_t length, std::uint32_t timeout);
    std::uint32_t ScanMngrReadData(void* buffer, std::uint32_t length, std::uint32_t* bytesRead,
                                   std::uint32_t timeout);
    std::uint32_t ScanMngrWriteData(const void* data, std::uint32_t length,
                                    std::uint32_t* bytesWritten, std::uint32_t timeout);

    // Handle of the open device; INVALID_HANDLE_VALUE when no port is open. Atomic because the
    // interrupt listener reads it without a lock.
    std::atomic<HANDLE> m_hDevice{INVALID_HANDLE_VALUE};
    // Path of the port last opened, at most 127 characters.
    char m_portName[128] = {};

protected:
    ScanPort() = default;
    ~ScanPort() = default;
    ScanPort(const ScanPort&) = delete;
    ScanPort& operator=(const ScanPort&) = delete;
};

}  // namespace dk
