// Events and mutexes.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/injection.h"
#include "platform/kernel.h"
#include "platform/named_objects.h"
#include "platform/security.h"

namespace dk::platform {
namespace {

class EventObject final : public Waitable {
public:
    EventObject(bool manualReset, bool signalled)
        : manualReset_(manualReset), signalled_(signalled) {}

    bool ready(ThreadId) const override { return signalled_; }
    bool take(ThreadId) override {
        if (!manualReset_) signalled_ = false;
        return false;
    }
    void set(bool signalled) { signalled_ = signalled; }  // kernel lock held

private:
    const bool manualReset_;
    bool signalled_;  // guarded by the kernel lock
};

class MutexObject;

// The mutexes the calling thread owns. Its destructor runs when the thread exits, whoever started
// the thread, and abandons what is still owned.
struct OwnedMutexes {
    ~OwnedMutexes() { abandonMutexesOfCurrentThread(); }
    std::vector<std::weak_ptr<MutexObject>> mutexes;  // touched only by the owning thread
};
thread_local OwnedMutexes t_owned;

// The process's named mutexes, so that every handle of one name in this process reaches one
// object. Keys are the lock files' names; entries expire with their objects.
struct NamedMutexes {
    std::mutex mutex;  // taken before the kernel lock, never after it
    std::map<std::string, std::weak_ptr<MutexObject>> byName;
};

NamedMutexes& namedMutexes() {
    static NamedMutexes* const table = new NamedMutexes;  // outlives exiting threads
    return *table;
}

// A Win32 mutex. Unnamed, it lives in this process only. Named, the process's owner thread also
// holds the lock file's ownership lock, so that one thread in the whole machine owns it.
class MutexObject final : public Waitable, public std::enable_shared_from_this<MutexObject> {
public:
    MutexObject() = default;
    MutexObject(std::unique_ptr<LockFile> file, std::string key)
        : file_(std::move(file)), key_(std::move(key)) {}

    // The last handle is closed. Closing the lock file releases its locks; if a thread of this
    // process still owned the mutex, the held mark stays set and the next owner elsewhere gains
    // it abandoned.
    ~MutexObject() override {
        if (!file_) return;
        NamedMutexes& table = namedMutexes();
        std::lock_guard guard(table.mutex);
        const auto found = table.byName.find(key_);
        if (found != table.byName.end() && found->second.expired()) table.byName.erase(found);
        file_.reset();
    }

    bool ready(ThreadId self) const override { return owner_ == 0 || owner_ == self; }

    bool reserve(ThreadId self) override {
        if (!file_ || owner_ == self) return true;
        return file_->tryLock();
    }

    void unreserve() override {
        if (file_ && owner_ == 0) file_->unlock(false);
    }

    bool take(ThreadId self) override {
        if (owner_ == self) {
            ++recursion_;
            return false;
        }
        owner_ = self;
        recursion_ = 1;
        t_owned.mutexes.push_back(weak_from_this());
        if (file_) return file_->markHeld();
        return std::exchange(abandoned_, false);
    }

    // Releases one level of ownership; false when `self` does not own the mutex.
    bool release(ThreadId self) {
        if (owner_ != self) return false;
        if (--recursion_ > 0) return true;
        owner_ = 0;
        if (file_) file_->unlock(true);
        // Compared by owner, not through lock(): a shared_ptr made here could end up the last
        // one and run a destructor under the kernel lock.
        const std::weak_ptr<MutexObject> me = weak_from_this();
        std::erase_if(t_owned.mutexes, [&me](const std::weak_ptr<MutexObject>& owned) {
            return !owned.owner_before(me) && !me.owner_before(owned);
        });
        return true;
    }

    // The owning thread `self` ends without releasing.
    void abandon(ThreadId self) {
        if (owner_ != self) return;
        owner_ = 0;
        recursion_ = 0;
        if (file_) {
            file_->unlock(false);
        } else {
            abandoned_ = true;
        }
    }

private:
    // Guarded by the kernel lock.
    ThreadId owner_ = 0;
    std::uint32_t recursion_ = 0;
    bool abandoned_ = false;  // unnamed mutexes; a named one keeps this in its lock file
    std::unique_ptr<LockFile> file_;
    const std::string key_;
};

HANDLE createNamedMutex(const SECURITY_ATTRIBUTES* attributes, bool initialOwner,
                        std::string_view name) {
    const std::string key = objectFileName(name);
    std::shared_ptr<MutexObject> mutex;
    NamedMutexes& table = namedMutexes();
    std::lock_guard guard(table.mutex);
    mutex = table.byName[key].lock();
    if (mutex) {
        const HANDLE handle = addHandle(mutex);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
    const LockFileAccess access =
        grantsEveryone(attributes) ? LockFileAccess::EveryUser : LockFileAccess::CreatorUser;
    auto file = LockFile::open(name, access, existed, error);
    if (!file) {
        table.byName.erase(key);
        SetLastError(error);
        return nullptr;
    }
    mutex = std::make_shared<MutexObject>(std::move(file), key);
    table.byName[key] = mutex;
    if (initialOwner && !existed) {
        std::lock_guard kernelGuard(kernel().mutex);
        // Nobody else has the name open, so the ownership lock is free.
        if (mutex->reserve(currentThreadId())) mutex->take(currentThreadId());
    }
    const HANDLE handle = addHandle(mutex);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Applies `change` to the object of `handle`; `frees` says whether the change may let a waiter
// gain the object, and so whether its waiters are woken.
template <typename Change>
BOOL changeObject(HANDLE handle, bool frees, Change change) {
    const std::shared_ptr<KernelObject> object = objectOf(handle);
    Kernel& k = kernel();
    std::lock_guard guard(k.mutex);
    const DWORD error = change(object.get());
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    if (frees) k.announce(object.get());
    return TRUE;
}

BOOL setEvent(HANDLE handle, bool signalled) {
    return changeObject(handle, signalled, [signalled](KernelObject* object) {
        auto* event = dynamic_cast<EventObject*>(object);
        if (event == nullptr) return ERROR_INVALID_HANDLE;
        event->set(signalled);
        return ERROR_SUCCESS;
    });
}

}  // namespace

void abandonMutexesOfCurrentThread() {
    std::vector<std::shared_ptr<MutexObject>> owned;  // released after the kernel lock
    for (const auto& weak : std::exchange(t_owned.mutexes, {})) {
        if (auto mutex = weak.lock()) owned.push_back(std::move(mutex));
    }
    if (owned.empty()) return;
    const ThreadId self = currentThreadId();
    Kernel& k = kernel();
    std::lock_guard guard(k.mutex);
    for (const auto& mutex : owned) {
        mutex->abandon(self);
        k.announce(mutex.get());
    }
}

}  // namespace dk::platform

using namespace dk::platform;

HANDLE CreateEventA(const SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (injectedFailure(test::Resource::Event)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (name != nullptr) {  // no caller shares an event by name
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const HANDLE handle =
        addHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetEvent(HANDLE event) { return setEvent(event, true); }

BOOL ResetEvent(HANDLE event) { return setEvent(event, false); }

HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, LPCSTR name) {
    if (injectedFailure(test::Resource::Mutex)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (name != nullptr && *name != '\0') return createNamedMutex(attributes, initialOwner, name);
    auto mutex = std::make_shared<MutexObject>();
    if (initialOwner) {
        std::lock_guard guard(kernel().mutex);
        mutex->take(currentThreadId());
    }
    const HANDLE handle = addHandle(std::move(mutex));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
    return changeObject(handle, true, [](KernelObject* object) {
        auto* mutex = dynamic_cast<MutexObject*>(object);
        if (mutex == nullptr) return ERROR_INVALID_HANDLE;
        return mutex->release(currentThreadId()) ? ERROR_SUCCESS : ERROR_NOT_OWNER;
    });
}
