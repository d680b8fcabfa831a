// The RemoteAPI command layer of the communication object: the access mutex discipline shared by
// every operation, the data-phase state, the camera's function information, and the host
// operations that are RemoteAPI commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <thread>

#include "dklink/dklink.h"
#include "notify/notifier.h"
#include "platform/win32.h"
#include "rapi/command_table.h"
#include "rapi/request.h"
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

// The sizes of the two host lists the storage commands send whole, counted in 64 bits: a
// directory-subtree list (entries of a flags byte, a name and, when flags has bit 0x40, a second
// string; it ends with a flags byte and an empty name, which is counted), and a path list
// (strings ending with one more NUL, which is counted).
std::uint64_t _LenDirSubtree(const char* list);
std::uint64_t _LenPathList(const char* list);

// "dklUSBSendRemoteAPICommand has error(%lx) in <traceName>().": how an operation reports a
// failed exchange.
void traceExchangeFailure(std::uint32_t result, const char* traceName);

class RapiObject : public dkLLCommObject, public Notifier {
public:
    // ----- access mutex discipline -----

    // How the standard lock prologue ended.
    enum class Access {
        Gained,           // m_mutex is owned (also when abandoned), or there is none yet
        TimedOut,         // another thread kept it for kTimeOutForLLFunctionIsFinished
        OwnPhasePending,  // this thread has a read data phase pending; nothing was waited for
    };
    // The standard lock prologue: waits up to kTimeOutForLLFunctionIsFinished for m_mutex. A
    // thread with a read data phase pending does not wait: an operation it started now would
    // send a request while the camera's data is still queued, and would keep one ownership too
    // many once the phase ends.
    Access waitForAccess();
    // waitForAccess() == Access::Gained: the operation proceeds; otherwise it returns
    // dkLLERROR_BUSY.
    bool acquireAccess();
    // Gives back one ownership of m_mutex; without effect when this thread does not own it.
    void releaseAccess();
    // Gives back one ownership and hands `result` on, for the operations' return paths.
    std::uint32_t released(std::uint32_t result);

    // ----- read data phase -----

    // Whether the phase pending (a counted phase: m_total_data_length not 0, flag 1) keeps
    // m_mutex owned by its thread until it ends. A phase opened by usbMessagaTx does not: each
    // of its reads takes the mutex for itself.
    enum class PhaseMutex { Held, NotHeld };
    // Opens a counted read data phase of `length` bytes, owned by the calling thread.
    void openReadPhase(std::uint32_t length, PhaseMutex mutex = PhaseMutex::Held);
    // Whether a counted phase is pending, and whether the calling thread opened it.
    bool phasePending() const;
    bool ownsPendingPhase() const;
    // Ends a read data phase the calling thread has pending, as abortTransfer(1) does; nothing
    // otherwise. For operations that must not be refused because of their own thread's phase.
    void endOwnReadPhase();
    // Ends a phase whose thread ended while the phase kept m_mutex (the caller has just gained
    // the mutex as abandoned), and resets bulk-in: the rest of its data is still queued there.
    void endAbandonedPhase();
    // The data-phase operations' own wait for m_mutex: only a plain success counts. Any other
    // outcome is traced with `failureTrace`, and an abandoned mutex, which the wait made this
    // thread's, is given back.
    bool takeMutexForTransfer(const char* failureTrace);
    // _ReadData: one raw read of the pending phase inside an operation that owns m_mutex; no
    // mutex handling at all.
    std::uint32_t _ReadData(void* buffer, std::uint32_t length);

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

    // The common non-stream command: builds the request from the payload parts, exchanges it
    // and checks the reply against the command's reply identifier, copying replyDataSize bytes
    // to `destination` (when not null) on success. The check runs after a failed exchange too;
    // its zero reply then gives dkLLERROR_INVALID_PARAMETER. `tags`, when given, receives the
    // request's and the reply's MessageTag.
    struct MessageTags {
        bool checked = false;  // a reply buffer was exchanged and checked
        std::uint32_t request = 0;
        std::uint32_t reply = 0;
    };
    std::uint32_t runNonStreamCommand(const RapiCommand& command,
                                      std::initializer_list<RequestPart> parts, void* destination,
                                      std::uint32_t replyDataSize, const char* traceName,
                                      MessageTags* tags = nullptr);
    // The same with one payload (payloadLength zero bytes when it is null).
    std::uint32_t runNonStreamCommand(const RapiCommand& command, const void* payload,
                                      std::uint32_t payloadLength, void* destination,
                                      std::uint32_t replyDataSize, const char* traceName,
                                      MessageTags* tags = nullptr);
    // A non-stream command that traces "\x81\x99Check Const\x81\x99 (0x%.8x)->(0x%.8x)" after
    // every reply check, and "dklUSBSendRemoteAPICommand has error(%lx) in _rapiMultiMsgProc()."
    // for a failed exchange; without or with reply data. It takes no lock.
    std::uint32_t _rapiMultiMsgProc(const RapiCommand& command, const void* payload,
                                    std::uint32_t payloadLength);
    std::uint32_t _rapiMultiMsgProc(const RapiCommand& command, const void* payload,
                                    std::uint32_t payloadLength, void* destination,
                                    std::uint32_t replyDataSize);

    // The stream-in exchange of `request`: on success the data length in *dataLength; a failure
    // is traced as above and returned.
    std::uint32_t exchangeStreamIn(const RapiCommand& command, const void* request,
                                   std::uint32_t* dataLength, const char* traceName);
    // The stream-in command, entered owning m_mutex: exchanges `request`, hands the data length
    // to *length and opens a read data phase for a non-zero length, which keeps m_mutex. Every
    // other path gives m_mutex back. A failure leaves *length as it was.
    std::uint32_t runStreamInCommand(const RapiCommand& command, const BlockPtr& request,
                                     std::uint32_t* length, const char* traceName);

    // The reply buffer that ends a write data phase (28 bytes); null when it cannot be had.
    static BlockPtr allocWritePhaseReply();
    // The stream-out command: announces `request` (complete, with its data), then sends it as the
    // write data phase through the object's own usbWriteData into `reply`. The result is the
    // reply's errCode, unless the announcement ("dklUSBSendRemoteAPICommand has error(%lx) in
    // <traceName>().") or the write ("baseUSBWriteData has error(%lx) in <traceName>().")
    // failed.
    std::uint32_t runStreamOutCommand(const RapiCommand& command, const BlockPtr& request,
                                      const BlockPtr& reply, const char* traceName);

    // ----- drive list -----
    // Fetches the camera's drive strings (at most 32 bytes) into `strings`.
    std::uint32_t _rapiGetLogicalDriveStrings(std::uint8_t (&strings)[32]);
    // The per-drive query of `rootPath`: the two values of its reply.
    std::uint32_t _rapiGetDriveInfo(const char* rootPath, std::uint32_t (&values)[2]);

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
    // The data-phase members are written by the thread that owns m_mutex (or, for a phase
    // opened by usbMessagaTx, by the phase's own thread) and read by any thread without a lock,
    // so each is atomic; a phase is armed by setting the flag last.
    std::atomic<std::uint32_t> m_total_data_length{0};  // length of the pending counted phase
    std::atomic<std::uint32_t> m_readLength{0};         // bytes already requested in that phase
    CameraFunctionInfo m_functionInfo;      // never read while m_functionInfoValid is 0
    std::uint32_t m_functionInfoValid = 0;
    std::atomic<std::uint32_t> m_readDataRadyFlag{0};
    std::atomic<std::uint32_t> m_writeDataRadyFlag{0};
    std::atomic<std::thread::id> m_phaseOwner{};    // the thread that opened the read phase
    std::atomic<bool> m_phaseHoldsMutex{false};     // that thread keeps m_mutex for the phase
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
