// For the files that call the system's own device and mutex functions (internal): the names that
// platform/win32.h routes to this layer's routines name the system's functions again.
#pragma once

#include "platform/win32.h"

#undef CreateMutexA
#undef CreateFileA
#undef CloseHandle
#undef DeviceIoControl
#undef ReadFile
#undef WriteFile
#undef GetOverlappedResult
#undef CancelIoEx
