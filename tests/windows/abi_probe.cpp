// Compiled for 32-bit Windows only, never run: the calling conventions a 32-bit host relies on,
// as the public header gives them to the library and to hosts.
#include <cstdint>
#include <type_traits>

#include "dklink/dklink.h"

static_assert(sizeof(void*) == 4, "the probe is for 32-bit Windows");

// The notification callback is called with the standard calling convention (callee pops).
using StdcallCallback = std::uint32_t(__attribute__((stdcall)) *)(std::uint32_t, const void*,
                                                                  std::uint32_t, std::uintptr_t);
using CdeclCallback = std::uint32_t(__attribute__((cdecl)) *)(std::uint32_t, const void*,
                                                              std::uint32_t, std::uintptr_t);
static_assert(std::is_same_v<NotificationCallback, StdcallCallback>);
static_assert(!std::is_same_v<NotificationCallback, CdeclCallback>);

// The exports use the C calling convention.
static_assert(std::is_same_v<decltype(&DKLL_GetObject), dkLLCommObject*(__attribute__((cdecl)) *)()>);
static_assert(std::is_same_v<decltype(&DKLL_DeleteObject),
                             void(__attribute__((cdecl)) *)(dkLLCommObject*)>);

// The operations are member functions with the member-function convention (`this` in ECX, the
// arguments on the stack, removed by the operation), not one of the conventions for functions;
// tests/windows/check_dll.py sees the library's own operations remove their arguments.
using WaitForIdle = decltype(&dkLLCommObject::waitForIdle);
static_assert(!std::is_same_v<WaitForIdle, std::uint32_t (__attribute__((cdecl)) dkLLCommObject::*)(
                                               std::uint32_t, std::uint32_t, std::uint32_t)>);
static_assert(!std::is_same_v<WaitForIdle, std::uint32_t (__attribute__((stdcall)) dkLLCommObject::*)(
                                               std::uint32_t, std::uint32_t, std::uint32_t)>);

// The table has no other entries: no virtual destructor, which would add two.
static_assert(!std::has_virtual_destructor_v<dkLLCommObject>);
static_assert(kDkLLCommObjectSlotCount == 49);
