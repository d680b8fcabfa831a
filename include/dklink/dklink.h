// dklink: low-level access to a USB digital still camera.
//
// A host obtains one communication object per camera with DKLL_GetObject, works the camera
// through the object's 49 operations (in the fixed slot order below), and hands the object back
// with DKLL_DeleteObject. Every operation returns a 32-bit result code; nothing throws.
//
// ----- Order of calls -------------------------------------------------------------------------
//   DKLL_GetObject -> openPort(path) -> connect -> any operations -> disconnect -> closePort
//   -> DKLL_DeleteObject
// Between closePort and DKLL_DeleteObject the object may be used again from openPort on.
// DKLL_DeleteObject also ends what is still running (a read phase of the deleting thread, the
// notification threads, the open port), so a host that must stop abruptly may call it alone.
//
// ----- Threads and the access mutex -----------------------------------------------------------
// Operations may be called from any thread. Every operation that talks to the camera first takes
// the device's access mutex, a named mutex shared by every object, in this process and in every
// other process of the machine, that uses the same device path: operations on one device never
// overlap. An operation that cannot have the mutex within 30 seconds returns dkLLERROR_BUSY
// (getCustomizeDataInfo returns dkLLERROR_COMMUNICATION instead). waitForIdle lets a host wait
// until no other thread or process is inside an operation on the device.
// connect, openPort and closePort take no lock: do not call them while another thread uses the
// same object. noOperation touches nothing and may be called at any time.
//
// ----- Read data phases -----------------------------------------------------------------------
// Files, listings, images, print and customize data come back through a read data phase. The
// operations marked "opens a read phase" below return the data's length in *length. When the
// result is dkOK and the length is not 0, the calling thread keeps the access mutex and must
// then, ON THE SAME THREAD, either
//   - call usbReadData with lengths of its choice until exactly that many bytes have been asked
//     for (the call that reaches the length ends the phase and gives the mutex back), or
//   - call abortTransfer(1) to give up (the rest of the data is dropped).
// Meanwhile every other thread and process on the device waits (dkLLERROR_BUSY after 30 s), and
// the owning thread's other operations are refused with dkLLERROR_BUSY without reaching the
// camera (usbReadData, abortTransfer and noOperation work; disconnect and DKLL_DeleteObject end
// the phase first). A read that fails ends the phase as well: the rest of the data is dropped,
// the result is the read's error, and later usbReadData calls return dkLLERROR_NOT_READY. With a
// length of 0 there is no phase and the mutex is given back at once.
// usbMessagaTx opens a phase that does NOT keep the mutex (see there).
//
// ----- Results --------------------------------------------------------------------------------
// dkOK on success, one of the library's codes below, or an error code the camera put in its
// reply, passed through unchanged (dkResultName gives null for those). A null pointer where an
// operation would read or write host memory gives dkLLERROR_INVALID_PARAMETER before anything is
// sent. A command whose exchange with the camera failed gives dkLLERROR_COMMUNICATION, or, for a
// command with a checked reply, dkLLERROR_INVALID_PARAMETER (its empty reply fails the check).
//
// ----- Notifications --------------------------------------------------------------------------
// Events the camera raises on its own reach the NotificationCallback given to connect or
// setNotificationCallback, on a thread of the library (never a host thread), one at a time, in
// the order they arrived, at most one every 50 ms. The callback runs without the access mutex.
// It may call operations of its own object (they wait for the mutex like any caller), and it may
// even disconnect or delete its object (the deletion completes once the callback has returned).
// It should return promptly: disconnect waits at most 5 seconds for it and then lets it finish
// on its own, and DKLL_DeleteObject waits until it has returned. At most 4,096 events wait for
// delivery; newer ones are dropped while the queue is full. Notifications run only on a
// connection that connect set up itself (not on one that found the camera in use).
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

// Called on a library thread for every camera event (see Notifications above): the event's message
// identifier, its payload (valid only until the callback returns) and the payload's length, and
// the user value the host gave with connect or setNotificationCallback. The result is ignored.
// The Win32 standard calling convention on 32-bit Windows (DKLL_CALLBACK).
using NotificationCallback = std::uint32_t(DKLL_CALLBACK*)(std::uint32_t messageId, const void* data,
                                                           std::uint32_t length,
                                                           std::uintptr_t userData);

// ---------------------------------------------------------------------------------------------
// The communication object: its only virtual members are the 49 operations, in slot order. On
// 32-bit Windows they are member functions of the platform's convention (this in ECX, the callee
// removes the arguments). Operations marked "opens a read phase" follow the rules above.
// There is deliberately no virtual destructor (it would add slots); objects are handed back with
// DKLL_DeleteObject.
// ---------------------------------------------------------------------------------------------
class dkLLCommObject {
public:
    // Stores the callback pair; with connectKind 0 also wakes the camera, checks its protocol
    // version, negotiates, starts the notification threads and reads the camera's description.
    // dkOK; dkLLERROR_PORT_IS_IN_USE when another host has the camera connected (the operations
    // still work, but no notifications arrive on this object); dkLLERROR_PORT_NOT_OPEN (no port,
    // no answer), dkLLERROR_COMMUNICATION, dkLLERROR_UNSUPPORTED_VERSION, dkLLERROR_NEGOTIATION.
    // With a connectKind other than 0 only the pair is stored. Takes no lock. Call disconnect
    // after any connect, also after a failed one.
    /*  0 */ virtual std::uint32_t connect(std::uint16_t connectKind, NotificationCallback callback,
                                           std::uintptr_t userData) = 0;
    // Ends a read phase of the calling thread, sends the camera its shutdown request where the
    // system calls for it, stops the notification threads (waiting at most 5 s for a callback)
    // and forgets the callback. dkOK, dkLLERROR_COMMUNICATION (the shutdown failed; the rest is
    // done all the same) or dkLLERROR_BUSY.
    /*  1 */ virtual std::uint32_t disconnect() = 0;
    // Does nothing and returns dkOK; any thread, any time.
    /*  2 */ virtual std::uint32_t noOperation(std::uint32_t unused) = 0;
    // The camera's drives: *count is the room in `list` on entry and the number of drives on
    // return; list->count the entries filled (the smaller of the two). An entry whose drive could
    // not be queried has both values 0. Reads its own short data phase; leaves none.
    /*  3 */ virtual std::uint32_t getDriveList(DriveList* list, std::uint16_t* count) = 0;
    // Waits until the device's access mutex is free (no operation of any thread or process runs
    // on the device): dkOK, or dkLLERROR_BUSY after 30 s. The arguments are ignored.
    /*  4 */ virtual std::uint32_t waitForIdle(std::uint32_t unused1, std::uint32_t unused2,
                                               std::uint32_t unused3) = 0;
    // Sends `path` with an all-zero record; the two numbers are not used. The camera's result.
    /*  5 */ virtual std::uint32_t sendPathRecord(const char* path, std::uint32_t unused1,
                                                  std::uint32_t unused2) = 0;
    // Opens a read phase with the camera's listing of the directory-subtree list (entries of a
    // flags byte, a name and, with flag 0x40, a second string; ended by an entry with an empty
    // name). The listing's format is the camera's.
    /*  6 */ virtual std::uint32_t getDir(const char* dirSubtrees, std::uint32_t* totalLength) = 0;
    // Creates the directory `path`; the camera's result.
    /*  7 */ virtual std::uint32_t createDir(const char* path) = 0;
    // Removes the directory `path`; the camera's result.
    /*  8 */ virtual std::uint32_t removeDir(const char* path) = 0;
    // Opens a read phase with the whole file `path`; *length is its size.
    /*  9 */ virtual std::uint32_t getFile(const char* path, std::uint32_t* length) = 0;
    // Opens a read phase with the JPEG parsing header of the picture `path`.
    /* 10 */ virtual std::uint32_t getJpegParsingHeader(const char* path, std::uint32_t* length) = 0;
    // Writes `length` bytes (at most 65,536) at `offset` of the file `path`, in one write data
    // phase inside the call; dkLLERROR_INVALID_PARAMETER above 65,536 (nothing is sent). Write a
    // larger file in pieces at increasing offsets.
    /* 11 */ virtual std::uint32_t putFile(const char* path, std::uint32_t length,
                                           std::uint32_t offset, const void* data) = 0;
    // Deletes the files of `pathList` (NUL-terminated paths followed by one more NUL).
    /* 12 */ virtual std::uint32_t deleteFiles(const char* pathList) = 0;
    // Gives the files of `pathList` the attributes (their meaning is the camera's).
    /* 13 */ virtual std::uint32_t setFileAttributes(const char* pathList,
                                                     std::uint16_t attributes) = 0;
    // Gives the files of `pathList` the time `time` (seconds since 1970 UTC; the camera keeps
    // local standard time). dkLLERROR_INVALID_PARAMETER for a time the camera cannot hold.
    /* 14 */ virtual std::uint32_t setFileTimes(const char* pathList, std::int32_t time) = 0;
    // Reads the item `kind` (kInfo...) into `out`: buzzer, battery, body id: u32; owner name:
    // text of up to 31 characters; clock: 32-bit time_t; prefix: 12 bytes; firmware: text of up
    // to 32 characters; function information: 816 bytes (nothing written before it was
    // fetched). Other kinds write nothing and return dkOK. `out` is written only on success.
    /* 15 */ virtual std::uint32_t getCameraInfo(std::uint32_t kind, void* out) = 0;
    // Sets the item `kind`: buzzer (u32), owner name (text), clock (32-bit time_t, which is
    // replaced by the camera's local-standard-time value), prefix (12 bytes). Other kinds:
    // dkLLERROR_INVALID_PARAMETER. The camera raises an event for each change.
    /* 16 */ virtual std::uint32_t setCameraInfo(std::uint32_t kind, void* in) = 0;
    // Replaces the callback pair, under the access mutex.
    /* 17 */ virtual std::uint32_t setNotificationCallback(NotificationCallback callback,
                                                           std::uintptr_t userData) = 0;
    // The camera's model description, without the maker's name.
    /* 18 */ virtual std::uint32_t getModelDescrip(ModelDescrip* out) = 0;
    // Reads exactly `length` raw bytes of the pending read phase into `buffer` (within 30 s),
    // on the thread that opened the phase; the read that reaches the phase's length ends it.
    // dkLLERROR_NOT_READY when no phase is pending for this thread; dkLLERROR_COMMUNICATION when
    // the read fails (which ends the phase); dkLLERROR_BUSY when the device's mutex could not be
    // had for a phase that does not keep it. A length of 0 reads nothing.
    /* 19 */ virtual std::uint32_t usbReadData(void* buffer, std::uint32_t length) = 0;
    // The write data phase of putFile, putFileEx and setCustomizeData, which call it themselves.
    // Called by a host on its own it finds no announced write and returns dkLLERROR_NOT_READY.
    /* 20 */ virtual std::uint32_t usbWriteData(const void* data, std::uint32_t length, void* reply,
                                                std::uint32_t replyLength) = 0;
    // Opens the camera's device path ("sim:NAME", "usbip:HOST:PORT/BUSID", "usb:VID:PID", ... on
    // Linux; the still-image device's name on Windows), at most 127 characters. dkOK or
    // dkLLERROR_PORT_NOT_OPEN. Takes no lock; call closePort before opening another.
    /* 21 */ virtual std::uint32_t openPort(const char* deviceName) = 0;
    // Closes the device; dkOK. Takes no lock.
    /* 22 */ virtual std::uint32_t closePort() = 0;
    // Locks the camera's own controls (the kinds are the camera's).
    /* 23 */ virtual std::uint32_t setUILock(std::uint32_t lockKind) = 0;
    // Unlocks the camera's own controls.
    /* 24 */ virtual std::uint32_t resetUILock() = 0;
    // Sends a development parameter block of `length` bytes (zeros when `data` is null).
    /* 25 */ virtual std::uint32_t setDevelopParamSetting(std::uint32_t length, const void* data) = 0;
    // Sends the block at `data` (zeros when null) and replaces it with the camera's answer of the
    // same length.
    /* 26 */ virtual std::uint32_t getDevelopParamSetting(std::uint32_t length, void* data) = 0;
    // The camera's property flags.
    /* 27 */ virtual std::uint32_t getCameraPropertyFlags(std::uint32_t* flags) = 0;
    // Release control (shooting from the host): sends the code with `sizeOfParam` parameter
    // bytes, and copies `replySize` bytes of the camera's answer to `replyData`. An answer that
    // does not echo the code gives dkLLERROR_INVALID_PARAMETER. The codes are the camera's.
    /* 28 */ virtual std::uint32_t releaseControlEx(std::uint32_t controlCode,
                                                    std::uint32_t sizeOfParam, const void* param,
                                                    std::uint32_t replySize, void* replyData) = 0;
    // Opens a read phase with one viewfinder frame.
    /* 29 */ virtual std::uint32_t releaseControlGetViewFinderData(std::uint32_t* length) = 0;
    // Opens a read phase with the released (shot) data the two numbers select.
    /* 30 */ virtual std::uint32_t releaseControlGetReleaseData(std::uint32_t first,
                                                                std::uint32_t second,
                                                                std::uint32_t* length) = 0;
    // Gives up the calling thread's read phase (pipe 1: bulk-in is reset and the phase's mutex
    // given back) or a write (pipe 2: bulk-out is reset). dkOK, or dkLLERROR_COMMUNICATION when
    // the reset failed or the pipe is neither 1 nor 2. Another thread's phase is not touched
    // (dkLLERROR_COMMUNICATION).
    /* 31 */ virtual std::uint32_t abortTransfer(std::uint16_t pipe) = 0;
    // Sends a complete RemoteAPI message the host built (header included) and copies the
    // camera's complete reply, `replySize` bytes, to `reply`, unread.
    /* 32 */ virtual std::uint32_t usbMessageTxRx(const void* message, std::uint32_t messageSize,
                                                  void* reply, std::uint32_t replySize) = 0;
    // Sends a complete RemoteAPI message whose answer is a data phase; *length is the data's
    // length. The phase does NOT keep the access mutex: each usbReadData takes it for its own
    // read, so another thread's command can come between two reads and find the data queued.
    // Hosts that use it from several threads must keep them apart themselves.
    /* 33 */ virtual std::uint32_t usbMessagaTx(const void* message, std::uint32_t messageSize,
                                                std::uint32_t* length) = 0;
    // Print requests and values; their meaning is the camera's.
    /* 34 */ virtual std::uint32_t sendPrintCommand1002() = 0;
    /* 35 */ virtual std::uint32_t sendPrintCommand1003() = 0;
    /* 36 */ virtual std::uint32_t sendPrintCommand1005() = 0;
    /* 37 */ virtual std::uint32_t sendPrintValue1006(std::uint32_t value) = 0;
    /* 38 */ virtual std::uint32_t sendPrintValue1007(std::uint32_t value) = 0;
    // Sends print data of `length` bytes inside the request (zeros when `data` is null).
    /* 39 */ virtual std::uint32_t putPrintData(std::uint32_t length, const void* data) = 0;
    // Opens a read phase with the camera's print data.
    /* 40 */ virtual std::uint32_t getPrintData(std::uint32_t* length) = 0;
    // Opens the file `path` on the camera; *handle (written only on success) names it for
    // readFile, seekFile and closeFile.
    /* 41 */ virtual std::uint32_t openFile(const char* path, std::uint32_t* handle) = 0;
    // Opens a read phase with up to `size` bytes from the file's position; *length is what the
    // camera sends (it may differ from `size`).
    /* 42 */ virtual std::uint32_t readFile(std::uint32_t handle, std::uint32_t size,
                                            std::uint32_t* length) = 0;
    // Moves the file's position (the origins are the camera's).
    /* 43 */ virtual std::uint32_t seekFile(std::uint32_t handle, std::uint32_t offset,
                                            std::uint32_t origin) = 0;
    // Closes the file.
    /* 44 */ virtual std::uint32_t closeFile(std::uint32_t handle) = 0;
    // As putFile, with the camera's write mode (create, update, append, ...).
    /* 45 */ virtual std::uint32_t putFileEx(const char* path, std::uint32_t length,
                                             std::uint32_t mode, std::uint32_t offset,
                                             const void* data) = 0;
    // The customize data's 20-byte header, then `count` 16-byte entries into `entries`, all under
    // one hold of the mutex. Its time-out on the mutex is dkLLERROR_COMMUNICATION.
    /* 46 */ virtual std::uint32_t getCustomizeDataInfo(void* header, std::uint32_t count,
                                                        void* entries) = 0;
    // Opens a read phase with the customize item `id`.
    /* 47 */ virtual std::uint32_t getCustomizeData(std::uint32_t id, std::uint32_t* length) = 0;
    // Writes the customize item `id`, at most 8,192 bytes (above: dkLLERROR_INVALID_PARAMETER,
    // nothing sent), in one write data phase inside the call.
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
