/*
 * Owns one camera connection and the hand-over between the library's notification thread and the
 * command's thread. The constructor opens the port and connects, passing onEvent with the
 * session's own address as the callback cookie. portOpen_ and connected_ record how far setup got,
 * so close undoes just those steps, whether from the constructor's catch or from the destructor.
 * onEvent copies each event into the session's EventQueue, which the command reads with next or
 * find under one mutex and condition variable. Separately, signal handlers set an atomic flag that
 * long work polls through stopIfInterrupted.
 */
#include "session.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "failure.h"
#include "output.h"

namespace dklink::cli {
namespace {

// Written by the signal handler and read by the command's thread. It must be a lock-free atomic,
// since that is the kind a signal handler may touch.
std::atomic<bool> interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// C linkage matches what sa_handler expects. The handler only stores the flag.
extern "C" void onInterrupt(int) { interruptRequested.store(true); }

}  // namespace

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupts instead of failing them with EINTR, so
    // the work ends at its next flag check rather than on a failed read or write.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed pipe on stdout is a failed write, not the end of the process mid-transfer.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool interrupted() { return interruptRequested.load(); }

// Called between pieces of work, so an interrupt ends the command by ordinary unwinding, which
// still runs the session's close.
void stopIfInterrupted() {
    if (interrupted()) throw Failure(Exit::Interrupted, "interrupted");
}

void EventQueue::push(CameraEvent event) {
    {
        // The lock is released before notifying, so a woken waiter does not block on it at once.
        // notify_all is used because next and find may wait on the same condition for different
        // events.
        std::lock_guard guard(mutex_);
        events_.push_back(std::move(event));
    }
    arrived_.notify_all();
}

std::optional<CameraEvent> EventQueue::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting and after each wake-up, so an event already queued
    // is returned at once and spurious wake-ups are ignored. A false result means the time ran out
    // with the queue still empty.
    if (!arrived_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
    CameraEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::optional<CameraEvent> EventQueue::find(std::uint32_t id, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Re-scans the whole queue on each wake-up, since an event with another id also wakes the
    // waiter.
    const auto match = [&] {
        return std::find_if(events_.begin(), events_.end(),
                            [&](const CameraEvent& event) { return event.id == id; });
    };
    if (!arrived_.wait_for(lock, wait, [&] { return match() != events_.end(); })) {
        return std::nullopt;
    }
    // Returned by copy and left in the queue, so a later find for the same id gets the same event
    // again.
    return *match();
}

Session::Session(const std::string& devicePath, Needs needs, std::string backing)
    : devicePath_(devicePath), backing_(std::move(backing)) {
    camera_ = DKLL_GetObject();
    if (camera_ == nullptr) throw Failure(Exit::Other, "the library gave no object");
    try {
        // portOpen_ and connected_ are set as each step takes effect, so the close in the catch
        // below undoes only what was done.
        const std::uint32_t opened = camera_->openPort(devicePath_.c_str());
        if (opened != dkOK) {
            throw Failure(Exit::Device, "cannot open the device " + printable(devicePath_) + ": " +
                                            describeResult(opened));
        }
        portOpen_ = true;
        // onEvent casts this address back to the session. Copying is deleted, which also leaves no
        // implicit move, so the address stays valid for the session's life.
        const std::uint32_t connected =
            camera_->connect(0, onEvent, reinterpret_cast<std::uintptr_t>(this));
        // A connection may stand even when connect fails after the handshake: disconnect
        // then too.
        connected_ = true;
        if (connected == dkLLERROR_PORT_IS_IN_USE) {
            if (needs == Needs::Notifications) {
                // Left as it is: its events belong to the host that connected it, if it lives.
                connected_ = false;
                throw Failure(Exit::Device,
                              "the camera " + printable(devicePath_) +
                                  " is already connected (" + describeResult(connected) +
                                  "): its events go to the host that connected it, or nowhere "
                                  "if that host ended without disconnecting. Any other dklink "
                                  "command ends such a connection; then watch again.");
            }
            warn("the camera " + printable(devicePath_) + " was already connected (" +
                 describeResult(connected) +
                 "): a host ended without disconnecting, or another is using it; going on "
                 "without its events");
        } else {
            // Any other failure throws here and the catch disconnects. Only a fresh connection
            // turns notifications on.
            check(connected, "cannot connect to " + printable(devicePath_));
            notifications_ = true;
        }
    } catch (...) {
        // A throwing constructor runs no destructor, so close must run here before rethrowing.
        close();
        throw;
    }
}

Session::~Session() { close(); }

void Session::close() {
    // camera_ is cleared at the end, so any later call returns here and does nothing.
    if (camera_ == nullptr) return;
    if (connected_) {
        const std::uint32_t result = camera_->disconnect();
        // Errors are only warned about: close runs in the destructor, where a throw would call
        // std::terminate.
        if (result != dkOK) warn("disconnect: " + describeResult(result));
    }
    if (portOpen_) camera_->closePort();
    // The order is disconnect, close the port, then hand the object back: the reverse of setup.
    DKLL_DeleteObject(camera_);
    camera_ = nullptr;
}

std::uint32_t DKLL_CALLBACK Session::onEvent(std::uint32_t id, const void* data,
                                             std::uint32_t length, std::uintptr_t self) {
    // Nothing may be thrown into the library's thread: an event that cannot be kept is lost.
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // The bytes are copied so the queued event owns them, and null data gives an empty payload
        // whatever length says. The time is stamped on arrival.
        CameraEvent event{std::chrono::system_clock::now(), id,
                          bytes != nullptr ? std::vector<std::uint8_t>(bytes, bytes + length)
                                           : std::vector<std::uint8_t>()};
        // self is the session address given to connect.
        reinterpret_cast<Session*>(self)->events_.push(std::move(event));
    } catch (...) {
    }
    return 0;
}

}  // namespace dklink::cli
