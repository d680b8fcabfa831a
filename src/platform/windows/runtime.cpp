// The C run-time's calls on Windows: the system's run-time, with the thread start taking the
// library's procedures as they are declared (the run-time wants its own calling convention).
#include <process.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "platform/win32.h"

namespace crt {
namespace {

struct ThreadStart {
    ThreadProc procedure;
    void* argument;
};

unsigned __stdcall runThread(void* start) {
    const ThreadStart copy = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    return copy.procedure(copy.argument);
}

}  // namespace

void* malloc(std::size_t bytes) { return std::malloc(bytes); }

void free(void* memory) { std::free(memory); }

std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadProc start,
                              void* argument, unsigned initFlag, unsigned* threadId) {
    auto* record = new (std::nothrow) ThreadStart{start, argument};
    if (record == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    const std::uintptr_t thread =
        ::_beginthreadex(security, stackSize, runThread, record, initFlag, threadId);
    if (thread == 0) delete record;  // the thread never ran
    return thread;
}

void _tzset() { ::_tzset(); }

long _timezone() { return ::_timezone; }

}  // namespace crt
