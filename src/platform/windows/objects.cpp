// The kernel-object calls on Windows that the library makes in a shape of its own.
#include "platform/windows/system_calls.h"

namespace dk::platform {

HANDLE createMutex(const SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCSTR name) {
    return ::CreateMutexA(const_cast<SECURITY_ATTRIBUTES*>(attributes), initialOwner, name);
}

}  // namespace dk::platform
