// The library's entry point, as a function the loader calls and tests can call directly.
#pragma once

#include "platform/win32.h"

#if defined(_WIN32)
// The system's loader calls it (DLL_PROCESS_ATTACH and the other reasons come from winnt.h).
#define DKLL_ENTRY_CALL WINAPI
extern "C" BOOL DKLL_ENTRY_CALL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
#else
#define DKLL_ENTRY_CALL
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// Traces the reason and returns TRUE; it initialises nothing. Loading the shared library calls
// it with DLL_PROCESS_ATTACH and unloading it with DLL_PROCESS_DETACH; this platform has no
// per-thread hook, so the thread reasons come only from direct calls.
BOOL DllMain(HMODULE instance, DWORD reason, LPVOID reserved);
#endif
