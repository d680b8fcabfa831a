// The RemoteAPI command layer of the communication object: the access mutex discipline shared by
// every operation, the data-phase state, the camera's function information, and the host
// operations that are RemoteAPI commands.
#pragma once

#include <cstdint>

#include "dklink/dklink.h"
#include "notify/notifier.h"
#include "platform/win32.h"
#include "rapi/command_table.h"
#include "util/memory_block.h"

namespace dk {

// How long an operation waits for the access mutex.
inline constexpr std::uint32_t kTimeOutForLLFunctionIsFinished = 30000;

// The camera's function information, kept whole; only its capability table is interpreted.
struct CameraFunctionInfo {
    std::uint8_t bytes[816];
};
static_assert(sizeof(CameraFunctionInfo) == 816);
// Where the capability table starts: a u16 count, then u32 entries on 2-byte boundaries, with
// room for 40 of them.
inline constexpr std::uint32_t kCapabilityTableOffset = 652;
inline constexpr std::uint16_t kCapabilityTableRoom = 40;
inline constexpr std::uint16_t kCapabilityTransferBlockSize = 0;
inline constexpr std::uint16_t kCapabilityFunctionInfoFollowUp = 27;

// Block size a read data phase asks the camera for when it names none.
inline constexpr std::uint32_t kDefaultTransferBlockSize = 5120;

// The camera property, decoded; both names are always terminated.
struct CameraProperty {
    std::uint32_t propertyFlags = 0;  // bit 31: the camera supplies function information
    std::uint32_t firmwareVersion = 0;
    char modelName[32] = {};
    char ownerName[64] = {};
};
inline constexpr std::uint32_t kPropertyHasFunctionInfo = 0x80000000u;

// The camera clock record: local wall-clock seconds counted as if they were UTC, and two words
// sent as 0.
struct CameraTime {
    std::uint32_t clock = 0;
    std::uint32_t reserved1 = 0;
    std::uint32_t reserved2 = 0;
};

// The capability entry `index` of a capability table (which begins with its u16 count): its
// value without bit 31, or false when the entry is absent.
bool _GetCapabilityEntry(std::uint16_t index, const std::uint8_t* table, std::uint32_t* value);
// "a.b.c.d" of the four bytes of a firmware version, highest first (at most 15 characters).
void _FormatFirmwareVersion(std::uint32_t version, char* text);
// The clock conversions, with 32-bit host times: camera clock to host time (0 stays 0; a value
// negative as a signed count gives 0 and a trace; a result that does not fit gives -1), and
// host time to camera clock.
std::int32_t cameraClockToHostTime(std::uint32_t clock);
std::uint32_t hostTimeToCameraClock(std::int32_t hostTime);

class RapiObject : public dkLLCommObject, public Notifier {
public:
    // ----- access mutex discipline -----

    // The standard lock prologue: waits up to kTimeOutForLLFunctionIsFinished for m_mutex.
    // False only when the wait timed out; any other outcome (gained, abandoned and so gained,
    // or failed at once because there is no mutex yet) lets the operation proceed.
    bool acquireAccess();
    // Gives back one ownership of m_mutex; without effect when this thread does not own it.
    void releaseAccess();

    // ----- RemoteAPI dispatch and the three command shapes -----

    // Sends a command by the exchange that bits 31 and 30 of its code choose: stream-in
    // (replyOrOut receives the data length), stream-out (the announcement of a request of
    // streamOutLength bytes; replyOrOut receives the camera's result) or non-stream (replyOrOut
    // receives replyLength bytes of reply). Returns the exchange's result.
    std::uint32_t dklUSBSendRemoteAPICommand(std::uint32_t commandCode,
                                             std::uint32_t streamOutLength, const void* request,
                                             std::uint32_t requestLength, void* replyOrOut,
                                             std::uint32_t replyLength, std::uint32_t timeout);

    // A non-stream exchange of `request` (a request block) into a fresh reply buffer of
    // 20 + replyDataSize bytes. `result` is dkLLERROR_MEMORY when the reply buffer cannot be
    // allocated, else the exchange's result, traced as
    // "dklUSBSendRemoteAPICommand has error(%lx) in <traceName>()." when it is not dkOK. The
    // reply stays all zero unless the exchange succeeded.
    struct NonStreamExchange {
        std::uint32_t result;
        BlockPtr reply;
    };
    NonStreamExchange exchangeNonStream(const RapiCommand& command, const void* request,
                                        std::uint32_t replyDataSize, const char* traceName);

    // The common non-stream command: builds the request from the payload, exchanges it and
    // checks the reply against the command's reply identifier, copying replyDataSize bytes to
    // `destination` (when not null) on success. The check runs after a failed exchange too; its
    // zero reply then gives dkLLERROR_INVALID_PARAMETER. `tags`, when given, receives the
    // request's and the reply's MessageTag.
    struct MessageTags {
        bool checked = false;  // a reply buffer was exchanged and checked
        std::uint32_t request = 0;
        std::uint32_t reply = 0;
    };
    std::uint32_t runNonStreamCommand(const RapiCommand& command, const void* payload,
                                      std::uint32_t payloadLength, void* destination,
                                      std::uint32_t replyDataSize, const char* traceName,
                                      MessageTags* tags = nullptr);

    // The stream-in exchange of `request`: on success the data length in *dataLength; a failure
    // is traced as above and returned.
    std::uint32_t exchangeStreamIn(const RapiCommand& command, const void* request,
                                   std::uint32_t* dataLength, const char* traceName);
    // Opens a counted read data phase of `length` bytes (the caller keeps m_mutex for it).
    void openReadPhase(std::uint32_t length);

    // The reply buffer that ends a write data phase (28 bytes); null when it cannot be had.
    static BlockPtr allocWritePhaseReply();
    // The stream-out command: announces `request` (complete, with its data), then sends it as the
    // write data phase through the object's own usbWriteData into `reply`. The result is the
    // reply's errCode, unless the announcement ("dklUSBSendRemoteAPICommand has error(%lx) in
    // <traceName>().") or the write ("baseUSBWriteData has error(%lx) in <traceName>().")
    // failed.
    std::uint32_t runStreamOutCommand(const RapiCommand& command, const BlockPtr& request,
                                      const BlockPtr& reply, const char* traceName);

    // ----- camera information and settings commands -----
    std::uint32_t _rapiGetCameraProperty(CameraProperty* out);
    std::uint32_t _rapiGetBuzzerSetting(std::uint32_t* out);
    std::uint32_t _rapiGetCameraTime(CameraTime* out);
    std::uint32_t _rapiGetFileNamePrefix(void* out);  // 12 bytes
    std::uint32_t _rapiGetCurrentBatteryStatus(std::uint32_t* out);
    std::uint32_t _rapiGetBodyID(std::uint32_t* out);
    std::uint32_t _rapiGetCameraFunctionInfo(CameraFunctionInfo* out);
    std::uint32_t _rapiSendFunctionInfoFollowUp();
    std::uint32_t _rapiSetBuzzerSetting(std::uint32_t value);
    std::uint32_t _rapiSetOwnerName(const char* text);
    std::uint32_t _rapiSetCameraTime(const CameraTime& time);
    std::uint32_t _rapiSetFileNamePrefix(const void* in);  // 12 bytes

    // The block size a request opening a read data phase carries: capability entry 0 of the
    // fetched function information, else kDefaultTransferBlockSize.
    std::uint32_t transferBlockSize() const;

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
