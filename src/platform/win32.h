// The Win32-shaped platform layer: the kernel, security, module and C run-time calls that the
// routines of the library make, with the semantics those routines rely on, and nothing more.
// This layer is the only code that knows it is not running on Windows.
//
// Handles are opaque. Null and INVALID_HANDLE_VALUE both mean "no handle"; every call given one
// of them (or a handle that was closed) fails without effect, and a wait on one gives WAIT_FAILED
// at once. Every kind of handle (event, mutex, thread, device) is closed with CloseHandle; the
// object lives until its last handle is closed and no wait uses it any more.
//
// All waits, sleeps and tick counts run on dk::clock (src/base/clock.h).
#pragma once

#include <cstddef>
#include <cstdint>

// ----- basic types ---------------------------------------------------------------------------
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using HANDLE = void*;
using HMODULE = void*;
using HLOCAL = void*;
using PSID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPCSTR = const char*;
using FARPROC = void (*)();

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// ----- last error ----------------------------------------------------------------------------
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;

DWORD GetLastError();           // per thread
void SetLastError(DWORD error);  // per thread

// ----- handles, events, mutexes, waits -------------------------------------------------------
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};

BOOL CloseHandle(HANDLE handle);

// Unnamed events only (name must be null). Null on failure (GetLastError tells why).
HANDLE CreateEventA(const SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Win32 mutex: owned by a thread, recursive for its owner, released only by its owner. A named
// mutex is one object for every handle with that name, in this and every other process; when
// the name exists already the call returns a handle to it and GetLastError() gives
// ERROR_ALREADY_EXISTS. There is one namespace for the machine: security attributes decide only
// who may open a name the call creates. A DACL granting everyone lets every local user open it;
// none (default security) or any other DACL only the creator's user. An open the name's security
// refuses fails with ERROR_ACCESS_DENIED (see platform/named_objects.h for the other errors).
HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Waits on events, mutexes and threads. A mutex whose owning thread ended without releasing it
// is gained with WAIT_ABANDONED (+ index), and the caller owns it.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// ----- time, system ----------------------------------------------------------------------------
DWORD GetTickCount();
void Sleep(DWORD milliseconds);

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;  // must be sizeof(OSVERSIONINFOA), 148
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);
BOOL GetVersionExA(OSVERSIONINFOA* info);

// ----- local memory ----------------------------------------------------------------------------
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);  // null on success

// ----- security --------------------------------------------------------------------------------
struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr DWORD SECURITY_WORLD_RID = 0x00000000;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 0x00000020;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 0x00000220;

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
PSID FreeSid(PSID sid);  // null on success

enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS, SET_ACCESS, DENY_ACCESS, REVOKE_ACCESS };
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE };
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME, TRUSTEE_BAD_FORM };
enum TRUSTEE_TYPE {
    TRUSTEE_IS_UNKNOWN = 0,
    TRUSTEE_IS_USER,
    TRUSTEE_IS_GROUP,
    TRUSTEE_IS_DOMAIN,
    TRUSTEE_IS_ALIAS,
    TRUSTEE_IS_WELL_KNOWN_GROUP
};
inline constexpr DWORD NO_INHERITANCE = 0;

struct TRUSTEE_A {
    TRUSTEE_A* pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    char* ptstrName;  // with TRUSTEE_IS_SID: the PSID
};
struct EXPLICIT_ACCESS_A {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_A Trustee;
};
struct ACL;  // opaque; built by SetEntriesInAclA, released with LocalFree
using PACL = ACL*;

// SetEntriesInAclA is not linked: it is looked up at run time in "AdvAPI32.dll", as on Windows.
using SetEntriesInAclA_t = DWORD (*)(DWORD count, EXPLICIT_ACCESS_A* entries, PACL oldAcl,
                                     PACL* newAcl);

inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = 20;
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
using PSECURITY_DESCRIPTOR = void*;
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted);

// ----- modules ---------------------------------------------------------------------------------
// A small table of built-in modules stands in for the system's DLLs ("AdvAPI32.dll" with
// "SetEntriesInAclA"); names are compared without regard to case, as on Windows.
HMODULE LoadLibraryA(LPCSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

// ----- still-image driver stand-in (device handles) -------------------------------------------
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004u;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

struct OVERLAPPED {
    ULONG_PTR Internal;      // completion status (0 success); written by the stand-in
    ULONG_PTR InternalHigh;  // bytes transferred; written by the stand-in
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;  // signalled at every completion, immediate or later
};

// Opens a device path ("sim:cam0", ...): the backend is chosen by the path (src/device).
// INVALID_HANDLE_VALUE when no backend takes the path or the device is not there.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode,
                   const SECURITY_ATTRIBUTES* attributes, DWORD creation, DWORD flags,
                   HANDLE templateFile);

inline constexpr DWORD IOCTL_GET_VERSION = 0x80002000u;
inline constexpr DWORD IOCTL_WAIT_ON_DEVICE_EVENT = 0x80002008u;
inline constexpr DWORD IOCTL_READ_REGISTERS = 0x8000200Cu;
inline constexpr DWORD IOCTL_WRITE_REGISTERS = 0x80002010u;

// Input of IOCTL_READ_REGISTERS / IOCTL_WRITE_REGISTERS.
struct IO_BLOCK {
    DWORD uOffset;   // register offset: the request code
    DWORD uLength;   // bytes to read or write
    BYTE* pbyData;   // data to write (reads use the output buffer)
    DWORD uIndex;
};
// Output of IOCTL_GET_VERSION.
struct DRV_VERSION {
    DWORD major;
    DWORD minor;
    DWORD internal;
};

// How long the stand-in lets a register request run when the caller names no bound.
inline constexpr DWORD kDefaultRegisterTimeout = 5000;

// Register requests complete before the call returns (TRUE on success; FALSE on a stall, a
// device error, or when `requestTimeout` runs out: the Windows call has no place for that bound,
// so it is an extra argument of this layer). The version query completes at once. The wait on a
// device event is one interrupt-IN transfer and normally stays pending (FALSE, ERROR_IO_PENDING).
// Every completion signals overlapped->hEvent.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     DWORD* bytesReturned, OVERLAPPED* overlapped,
                     DWORD requestTimeout = kDefaultRegisterTimeout);

// One bulk-IN / bulk-OUT transfer: TRUE when it completed at once (count filled), FALSE with
// ERROR_IO_PENDING while it runs, FALSE with another error when it failed at once.
BOOL ReadFile(HANDLE device, LPVOID buffer, DWORD bytes, DWORD* bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE device, LPCVOID buffer, DWORD bytes, DWORD* bytesWritten,
               OVERLAPPED* overlapped);

// Bytes of a completed request; with wait = TRUE waits for completion. FALSE with
// ERROR_IO_INCOMPLETE while it runs, or with the completion's error (ERROR_OPERATION_ABORTED
// after a cancel, ERROR_GEN_FAILURE for a stall, ERROR_DEVICE_NOT_CONNECTED for an unplug).
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait);

// Cancels the request of `overlapped` on `device` (all of the handle's requests when null). Its
// completion still arrives, once, with an aborted status; after it the buffer is not touched.
// FALSE with ERROR_NOT_FOUND when nothing of that handle was pending.
BOOL CancelIoEx(HANDLE device, OVERLAPPED* overlapped);

// ----- C run-time ------------------------------------------------------------------------------
namespace crt {

void* malloc(std::size_t bytes);
void free(void* memory);

// Thread start in the run-time's style: the handle is waitable and is signalled when the thread
// has ended; 0 on failure.
using ThreadProc = unsigned (*)(void* argument);
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadProc start,
                              void* argument, unsigned initFlag, unsigned* threadId);

// Seconds west of UTC of local standard time (the run-time's _timezone); _tzset loads it.
void _tzset();
long _timezone();

}  // namespace crt
