// The system's device calls on Windows (internal): the functions the device calls use for every
// handle that is not the driver stand-in's. A test replaces them to see what would reach the
// still-image driver, since no such driver runs where the tests do.
#pragma once

#include "platform/win32.h"

namespace dk::platform::test {

struct SystemDeviceCalls {
    HANDLE(WINAPI* createFile)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI* closeHandle)(HANDLE);
    BOOL(WINAPI* deviceIoControl)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                  LPOVERLAPPED);
    BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* getOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
    BOOL(WINAPI* cancelIoEx)(HANDLE, LPOVERLAPPED);
};

// The system's own functions.
SystemDeviceCalls systemDeviceCalls();
// Replaces the calls until the next replacement; no device call may run meanwhile.
void setSystemDeviceCalls(const SystemDeviceCalls& calls);

}  // namespace dk::platform::test
