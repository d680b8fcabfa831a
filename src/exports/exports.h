// The library's entry point, as a function the loader hooks call and tests can call directly.
#pragma once

#include "platform/win32.h"

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// Traces the reason and returns TRUE; it initialises nothing. Loading the shared library calls
// it with DLL_PROCESS_ATTACH and unloading it with DLL_PROCESS_DETACH; this platform has no
// per-thread hook, so the thread reasons come only from direct calls.
BOOL DllMain(HMODULE instance, DWORD reason, LPVOID reserved);
