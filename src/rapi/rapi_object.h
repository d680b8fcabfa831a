// The RemoteAPI command layer of the communication object: the access mutex discipline shared by
// every operation, the data-phase state, the camera's function information, and the host
// operations that are RemoteAPI commands.
#pragma once

#include <cstdint>

#include "dklink/dklink.h"
#include "notify/notifier.h"
#include "platform/win32.h"

namespace dk {

// How long an operation waits for the access mutex.
inline constexpr std::uint32_t kTimeOutForLLFunctionIsFinished = 30000;

// The camera's function information, kept whole; only its capability table is interpreted.
struct CameraFunctionInfo {
    std::uint8_t bytes[816];
};
static_assert(sizeof(CameraFunctionInfo) == 816);

class RapiObject : public dkLLCommObject, public Notifier {
public:
    // ----- access mutex discipline -----

    // The standard lock prologue: waits up to kTimeOutForLLFunctionIsFinished for m_mutex.
    // False only when the wait timed out; any other outcome (gained, abandoned and so gained,
    // or failed at once because there is no mutex yet) lets the operation proceed.
    bool acquireAccess();
    // Gives back one ownership of m_mutex; without effect when this thread does not own it.
    void releaseAccess();

    // ----- members -----
    std::uint32_t m_total_data_length = 0;  // length of the pending counted read phase
    std::uint32_t m_readLength = 0;         // bytes already requested in that phase
    CameraFunctionInfo m_functionInfo;      // never read while m_functionInfoValid is 0
    std::uint32_t m_functionInfoValid = 0;
    std::uint32_t m_readDataRadyFlag = 0;
    std::uint32_t m_writeDataRadyFlag = 0;
    HANDLE m_mutex = nullptr;  // the per-device access mutex, created by the first connect

    // ----- host operations that are RemoteAPI commands -----
    std::uint32_t getDriveList(DriveList* list, std::uint16_t* count) override;
    std::uint32_t sendPathRecord(const char* path, std::uint32_t unused1,
                                 std::uint32_t unused2) override;
    std::uint32_t getDir(const char* dirSubtrees, std::uint32_t* totalLength) override;
    std::uint32_t createDir(const char* path) override;
    std::uint32_t removeDir(const char* path) override;
    std::uint32_t getFile(const char* path, std::uint32_t* length) override;
    std::uint32_t getJpegParsingHeader(const char* path, std::uint32_t* length) override;
    std::uint32_t putFile(const char* path, std::uint32_t length, std::uint32_t offset,
                          const void* data) override;
    std::uint32_t deleteFiles(const char* pathList) override;
    std::uint32_t setFileAttributes(const char* pathList, std::uint16_t attributes) override;
    std::uint32_t setFileTimes(const char* pathList, std::int32_t time) override;
    std::uint32_t getCameraInfo(std::uint32_t kind, void* out) override;
    std::uint32_t setCameraInfo(std::uint32_t kind, void* in) override;
    std::uint32_t getModelDescrip(ModelDescrip* out) override;
    std::uint32_t usbReadData(void* buffer, std::uint32_t length) override;
    std::uint32_t usbWriteData(const void* data, std::uint32_t length, void* reply,
                               std::uint32_t replyLength) override;
    std::uint32_t setUILock(std::uint32_t lockKind) override;
    std::uint32_t resetUILock() override;
    std::uint32_t setDevelopParamSetting(std::uint32_t length, const void* data) override;
    std::uint32_t getDevelopParamSetting(std::uint32_t length, void* data) override;
    std::uint32_t getCameraPropertyFlags(std::uint32_t* flags) override;
    std::uint32_t releaseControlEx(std::uint32_t controlCode, std::uint32_t sizeOfParam,
                                   const void* param, std::uint32_t replySize,
                                   void* replyData) override;
    std::uint32_t releaseControlGetViewFinderData(std::uint32_t* length) override;
    std::uint32_t releaseControlGetReleaseData(std::uint32_t first, std::uint32_t second,
                                               std::uint32_t* length) override;
    std::uint32_t abortTransfer(std::uint16_t pipe) override;
    std::uint32_t usbMessageTxRx(const void* message, std::uint32_t messageSize, void* reply,
                                 std::uint32_t replySize) override;
    std::uint32_t usbMessagaTx(const void* message, std::uint32_t messageSize,
                               std::uint32_t* length) override;
    std::uint32_t sendPrintCommand1002() override;
    std::uint32_t sendPrintCommand1003() override;
    std::uint32_t sendPrintCommand1005() override;
    std::uint32_t sendPrintValue1006(std::uint32_t value) override;
    std::uint32_t sendPrintValue1007(std::uint32_t value) override;
    std::uint32_t putPrintData(std::uint32_t length, const void* data) override;
    std::uint32_t getPrintData(std::uint32_t* length) override;
    std::uint32_t openFile(const char* path, std::uint32_t* handle) override;
    std::uint32_t readFile(std::uint32_t handle, std::uint32_t size,
                           std::uint32_t* length) override;
    std::uint32_t seekFile(std::uint32_t handle, std::uint32_t offset,
                           std::uint32_t origin) override;
    std::uint32_t closeFile(std::uint32_t handle) override;
    std::uint32_t putFileEx(const char* path, std::uint32_t length, std::uint32_t mode,
                            std::uint32_t offset, const void* data) override;
    std::uint32_t getCustomizeDataInfo(void* header, std::uint32_t count, void* entries) override;
    std::uint32_t getCustomizeData(std::uint32_t id, std::uint32_t* length) override;
    std::uint32_t setCustomizeData(std::uint32_t mode, std::uint32_t id, std::uint32_t length,
                                   std::uint32_t param, const void* data) override;

protected:
    RapiObject() = default;
    ~RapiObject() = default;
};

}  // namespace dk
