// Threads started in the C run-time's style, with waitable handles.
#include <system_error>
#include <thread>

#include "platform/injection.h"
#include "platform/kernel.h"

namespace dk::platform {
namespace {

// Signalled once the thread's procedure has returned and its mutexes are abandoned.
class ThreadObject final : public Waitable {
public:
    bool ready(ThreadId) const override { return ended_; }
    bool take(ThreadId) override { return false; }
    void end() { ended_ = true; }  // kernel lock held

private:
    bool ended_ = false;  // guarded by the kernel lock
};

std::size_t g_running = 0;  // guarded by the kernel lock

}  // namespace

std::size_t runningThreadCount() {
    std::lock_guard guard(kernel().mutex);
    return g_running;
}

}  // namespace dk::platform

using namespace dk::platform;

std::uintptr_t crt::_beginthreadex(void*, unsigned, ThreadProc start, void* argument,
                                   unsigned initFlag, unsigned* threadId) {
    if (injectedFailure(test::Resource::Thread)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (start == nullptr || initFlag != 0) {  // no caller starts a thread suspended
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto thread = std::make_shared<ThreadObject>();
    const ThreadId id = newThreadId();
    const HANDLE handle = addHandle(thread);
    {
        std::lock_guard guard(kernel().mutex);
        ++g_running;
    }
    try {
        std::thread([thread, start, argument, id] {
            adoptThreadId(id);
            start(argument);
            abandonMutexesOfCurrentThread();
            Kernel& k = kernel();
            std::lock_guard guard(k.mutex);
            thread->end();
            --g_running;
            k.announce(thread.get());
        }).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard guard(kernel().mutex);
            --g_running;
        }
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (threadId != nullptr) *threadId = static_cast<unsigned>(id);
    return reinterpret_cast<std::uintptr_t>(handle);
}
