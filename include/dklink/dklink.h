// dklink: low-level access to a USB digital still camera.
//
// A host obtains one communication object per camera with DKLL_GetObject, works the camera
// through the object's 49 operations (in the fixed slot order below), and hands the object back
// with DKLL_DeleteObject. Every operation returns a 32-bit result code; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define DKLL_CALLBACK __stdcall
#define DKLL_EXPORT_CALL __cdecl
#else
#define DKLL_CALLBACK
#define DKLL_EXPORT_CALL
#endif

// ---------------------------------------------------------------------------------------------
// Result codes: one table, so that every name and value is stated once.
// ---------------------------------------------------------------------------------------------
#define DKLINK_RESULT_CODES(X)                                                                     \
    X(dkOK, 0x00000000u)                                                                           \
    X(dkLLERROR_BUSY, 0x00000002u)                                                                 \
    X(dkLLERROR_NOT_READY, 0x00000023u)                                                            \
    X(dkLLERROR_COMMUNICATION, 0x02000002u)                                                        \
    X(dkLLERROR_MEMORY, 0x02000003u)                                                               \
    X(dkLLERROR_NEGOTIATION, 0x02000007u)                                                          \
    X(dkLLERROR_INVALID_PARAMETER, 0x02000060u)                                                    \
    X(dkLLERROR_PORT_NOT_OPEN, 0x02000080u)                                                        \
    X(dkLLERROR_CANNOT_WAKE_UP, 0x02000081u)                                                       \
    X(dkLLERROR_PORT_IS_IN_USE, 0x020000C0u)                                                       \
    X(dkLLERROR_WAKEUP_FAILED, 0x020000C1u)                                                        \
    X(dkLLERROR_UNSUPPORTED_VERSION, 0x020000C2u)                                                  \
    X(dkLLERROR_TRANSFER_FAILED, 0x020000C4u)

#define DKLINK_DECLARE_RESULT(name, value) inline constexpr std::uint32_t name = value;
DKLINK_RESULT_CODES(DKLINK_DECLARE_RESULT)
#undef DKLINK_DECLARE_RESULT

// The library's name for a result code, or null for a value that is not one of its own codes
// (a camera's error code, which the library passes through unchanged).
inline const char* dkResultName(std::uint32_t code) {
#define DKLINK_NAME_RESULT(name, value)                                                            \
    if (code == (value)) return #name;
    DKLINK_RESULT_CODES(DKLINK_NAME_RESULT)
#undef DKLINK_NAME_RESULT
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Host records
// ---------------------------------------------------------------------------------------------
#pragma pack(push, 1)

// One drive of getDriveList: 13 bytes, packed.
struct DriveEntry {
    std::uint16_t reserved1;  // always 1
    std::uint16_t reserved2;  // always 1
    std::uint32_t value1;     // first drive value, 0 when the drive could not be queried
    std::uint32_t value2;     // second drive value, 0 when the drive could not be queried
    char name;                // first character of the drive name
};
static_assert(sizeof(DriveEntry) == 13);

// getDriveList's record: the count of entries filled, then as many entries as the host has room
// for (the count it passes to getDriveList).
struct DriveList {
    std::uint32_t count;
    DriveEntry entries[1];
};

#pragma pack(pop)

// getModelDescrip's record.
struct ModelDescrip {
    std::uint32_t reserved;  // set to 0
    char description[32];    // at most 31 characters and a terminator
};

// getCameraInfo / setCameraInfo kinds.
inline constexpr std::uint32_t kInfoBuzzerSetting = 1;
inline constexpr std::uint32_t kInfoOwnerName = 2;
inline constexpr std::uint32_t kInfoCameraTime = 3;
inline constexpr std::uint32_t kInfoFileNamePrefix = 4;
inline constexpr std::uint32_t kInfoFirmwareVersion = 5;
inline constexpr std::uint32_t kInfoBatteryStatus = 6;
inline constexpr std::uint32_t kInfoBodyID = 8;
inline constexpr std::uint32_t kInfoFunctionInfo = 9;

// Called on a library thread for every camera event: the event's message identifier, its payload
// (valid only until the callback returns) and the payload's length, and the user value the host
// gave with connect or setNotificationCallback. The result is ignored.
using NotificationCallback = std::uint32_t(DKLL_CALLBACK*)(std::uint32_t messageId, const void* data,
                                                           std::uint32_t length,
                                                           std::uintptr_t userData);

// ---------------------------------------------------------------------------------------------
// The communication object: its only virtual members are the 49 operations, in slot order.
// There is deliberately no virtual destructor (it would add slots); objects are handed back with
// DKLL_DeleteObject.
// ---------------------------------------------------------------------------------------------
class dkLLCommObject {
public:
    /*  0 */ virtual std::uint32_t connect(std::uint16_t connectKind, NotificationCallback callback,
                                           std::uintptr_t userData) = 0;
    /*  1 */ virtual std::uint32_t disconnect() = 0;
    /*  2 */ virtual std::uint32_t noOperation(std::uint32_t unused) = 0;
    /*  3 */ virtual std::uint32_t getDriveList(DriveList* list, std::uint16_t* count) = 0;
    /*  4 */ virtual std::uint32_t waitForIdle(std::uint32_t unused1, std::uint32_t unused2,
                                               std::uint32_t unused3) = 0;
    /*  5 */ virtual std::uint32_t sendPathRecord(const char* path, std::uint32_t unused1,
                                                  std::uint32_t unused2) = 0;
    /*  6 */ virtual std::uint32_t getDir(const char* dirSubtrees, std::uint32_t* totalLength) = 0;
    /*  7 */ virtual std::uint32_t createDir(const char* path) = 0;
    /*  8 */ virtual std::uint32_t removeDir(const char* path) = 0;
    /*  9 */ virtual std::uint32_t getFile(const char* path, std::uint32_t* length) = 0;
    /* 10 */ virtual std::uint32_t getJpegParsingHeader(const char* path, std::uint32_t* length) = 0;
    /* 11 */ virtual std::uint32_t putFile(const char* path, std::uint32_t length,
                                           std::uint32_t offset, const void* data) = 0;
    /* 12 */ virtual std::uint32_t deleteFiles(const char* pathList) = 0;
    /* 13 */ virtual std::uint32_t setFileAttributes(const char* pathList,
                                                     std::uint16_t attributes) = 0;
    /* 14 */ virtual std::uint32_t setFileTimes(const char* pathList, std::int32_t time) = 0;
    /* 15 */ virtual std::uint32_t getCameraInfo(std::uint32_t kind, void* out) = 0;
    /* 16 */ virtual std::uint32_t setCameraInfo(std::uint32_t kind, void* in) = 0;
    /* 17 */ virtual std::uint32_t setNotificationCallback(NotificationCallback callback,
                                                           std::uintptr_t userData) = 0;
    /* 18 */ virtual std::uint32_t getModelDescrip(ModelDescrip* out) = 0;
    /* 19 */ virtual std::uint32_t usbReadData(void* buffer, std::uint32_t length) = 0;
    /* 20 */ virtual std::uint32_t usbWriteData(const void* data, std::uint32_t length, void* reply,
                                                std::uint32_t replyLength) = 0;
    /* 21 */ virtual std::uint32_t openPort(const char* deviceName) = 0;
    /* 22 */ virtual std::uint32_t closePort() = 0;
    /* 23 */ virtual std::uint32_t setUILock(std::uint32_t lockKind) = 0;
    /* 24 */ virtual std::uint32_t resetUILock() = 0;
    /* 25 */ virtual std::uint32_t setDevelopParamSetting(std::uint32_t length, const void* data) = 0;
    /* 26 */ virtual std::uint32_t getDevelopParamSetting(std::uint32_t length, void* data) = 0;
    /* 27 */ virtual std::uint32_t getCameraPropertyFlags(std::uint32_t* flags) = 0;
    /* 28 */ virtual std::uint32_t releaseControlEx(std::uint32_t controlCode,
                                                    std::uint32_t sizeOfParam, const void* param,
                                                    std::uint32_t replySize, void* replyData) = 0;
    /* 29 */ virtual std::uint32_t releaseControlGetViewFinderData(std::uint32_t* length) = 0;
    /* 30 */ virtual std::uint32_t releaseControlGetReleaseData(std::uint32_t first,
                                                                std::uint32_t second,
                                                                std::uint32_t* length) = 0;
    /* 31 */ virtual std::uint32_t abortTransfer(std::uint16_t pipe) = 0;
    /* 32 */ virtual std::uint32_t usbMessageTxRx(const void* message, std::uint32_t messageSize,
                                                  void* reply, std::uint32_t replySize) = 0;
    /* 33 */ virtual std::uint32_t usbMessagaTx(const void* message, std::uint32_t messageSize,
                                                std::uint32_t* length) = 0;
    /* 34 */ virtual std::uint32_t sendPrintCommand1002() = 0;
    /* 35 */ virtual std::uint32_t sendPrintCommand1003() = 0;
    /* 36 */ virtual std::uint32_t sendPrintCommand1005() = 0;
    /* 37 */ virtual std::uint32_t sendPrintValue1006(std::uint32_t value) = 0;
    /* 38 */ virtual std::uint32_t sendPrintValue1007(std::uint32_t value) = 0;
    /* 39 */ virtual std::uint32_t putPrintData(std::uint32_t length, const void* data) = 0;
    /* 40 */ virtual std::uint32_t getPrintData(std::uint32_t* length) = 0;
    /* 41 */ virtual std::uint32_t openFile(const char* path, std::uint32_t* handle) = 0;
    /* 42 */ virtual std::uint32_t readFile(std::uint32_t handle, std::uint32_t size,
                                            std::uint32_t* length) = 0;
    /* 43 */ virtual std::uint32_t seekFile(std::uint32_t handle, std::uint32_t offset,
                                            std::uint32_t origin) = 0;
    /* 44 */ virtual std::uint32_t closeFile(std::uint32_t handle) = 0;
    /* 45 */ virtual std::uint32_t putFileEx(const char* path, std::uint32_t length,
                                             std::uint32_t mode, std::uint32_t offset,
                                             const void* data) = 0;
    /* 46 */ virtual std::uint32_t getCustomizeDataInfo(void* header, std::uint32_t count,
                                                        void* entries) = 0;
    /* 47 */ virtual std::uint32_t getCustomizeData(std::uint32_t id, std::uint32_t* length) = 0;
    /* 48 */ virtual std::uint32_t setCustomizeData(std::uint32_t mode, std::uint32_t id,
                                                    std::uint32_t length, std::uint32_t param,
                                                    const void* data) = 0;

protected:
    dkLLCommObject() = default;
    dkLLCommObject(const dkLLCommObject&) = delete;
    dkLLCommObject& operator=(const dkLLCommObject&) = delete;
    ~dkLLCommObject() = default;
};

inline constexpr int kDkLLCommObjectSlotCount = 49;

extern "C" {
// A new communication object, or null when it cannot be allocated.
dkLLCommObject* DKLL_EXPORT_CALL DKLL_GetObject(void);
// Destroys an object obtained from DKLL_GetObject; null is accepted and does nothing more than
// trace.
void DKLL_EXPORT_CALL DKLL_DeleteObject(dkLLCommObject* object);
}
