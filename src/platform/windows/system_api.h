// The Win32 API on Windows: the system's own headers, plus what the library's routines need that
// they lack or give in another shape. Included by platform/win32.h only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <accctrl.h>

// The system headers give the two authorities as brace initialisers; the routines take their
// address, as the system's call wants an address.
#undef SECURITY_WORLD_SID_AUTHORITY
#undef SECURITY_NT_AUTHORITY
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};

// The system's call takes the authority through a pointer to non-const that it only reads.
inline BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority,
                                     BYTE subAuthorityCount, DWORD sub0, DWORD sub1, DWORD sub2,
                                     DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                                     PSID* sid) {
    return ::AllocateAndInitializeSid(const_cast<SID_IDENTIFIER_AUTHORITY*>(authority),
                                      subAuthorityCount, sub0, sub1, sub2, sub3, sub4, sub5, sub6,
                                      sub7, sid);
}

// SetEntriesInAclA is not linked: it is looked up at run time in "AdvAPI32.dll".
using SetEntriesInAclA_t = DWORD(WINAPI*)(ULONG count, PEXPLICIT_ACCESS_A entries, PACL oldAcl,
                                          PACL* newAcl);

// ----- routed calls ----------------------------------------------------------------------------
// The library's calls of these reach the routines below through the macros at the end; the
// system's functions keep their names, and the routines call them.
//
// CreateMutexA takes the attributes through a pointer to const: the library passes attributes it
// keeps, and the system only reads them.
//
// The device calls: a device path with a scheme that src/device knows ("sim:cam0") opens a
// session of the driver stand-in, behind a handle of its own; any other path ("\\.\Usbscan0")
// is opened by the system, as the still-image driver's device. The device calls take either kind
// of handle: the stand-in serves its own, the system every other.
namespace dk::platform {

HANDLE createMutex(const SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCSTR name);

HANDLE createFile(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                  DWORD creation, DWORD flags, HANDLE templateFile);
BOOL closeHandle(HANDLE handle);
// `requestTimeout` bounds a register request of the stand-in; the system's call has no place for
// it (the driver completes register requests within the call).
BOOL deviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                     DWORD requestTimeout = kDefaultRegisterTimeout);
BOOL readFile(HANDLE device, LPVOID buffer, DWORD bytes, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL writeFile(HANDLE device, LPCVOID buffer, DWORD bytes, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
BOOL getOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);
BOOL cancelIoEx(HANDLE device, LPOVERLAPPED overlapped);

}  // namespace dk::platform

#define CreateMutexA(...) ::dk::platform::createMutex(__VA_ARGS__)
#define CreateFileA(...) ::dk::platform::createFile(__VA_ARGS__)
#define CloseHandle(...) ::dk::platform::closeHandle(__VA_ARGS__)
#define DeviceIoControl(...) ::dk::platform::deviceIoControl(__VA_ARGS__)
#define ReadFile(...) ::dk::platform::readFile(__VA_ARGS__)
#define WriteFile(...) ::dk::platform::writeFile(__VA_ARGS__)
#define GetOverlappedResult(...) ::dk::platform::getOverlappedResult(__VA_ARGS__)
#define CancelIoEx(...) ::dk::platform::cancelIoEx(__VA_ARGS__)
