// One camera worked through the library's object: open, connect, the camera's events, and on
// every way out a disconnect that leaves the camera idle, a close and the object handed back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dklink/dklink.h"

namespace dklink::cli {

// Ctrl-C (SIGINT) and SIGTERM only set a flag; the thread that owns a transfer looks at it
// between pieces and ends the transfer itself.
void installInterruptHandlers();
bool interrupted();
// Throws the interrupted Failure when the flag is set.
void stopIfInterrupted();

struct CameraEvent {
    std::chrono::system_clock::time_point when;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> payload;
};

// Events the library's notification thread hands over. The callback only copies the event and
// wakes the waiting thread: it calls no operation and never blocks for long.
class EventQueue {
public:
    void push(CameraEvent event);
    // The next event, waiting at most `wait`; none when the wait ran out.
    std::optional<CameraEvent> next(std::chrono::milliseconds wait);
    // A copy of the first event with `id`, left in the queue, waiting at most `wait` for it.
    std::optional<CameraEvent> find(std::uint32_t id, std::chrono::milliseconds wait);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<CameraEvent> events_;
};

class Session {
public:
    enum class Needs { Operations, Notifications };

    // Opens `devicePath` and connects. A camera that is already connected (a host ended without
    // disconnecting) is worked all the same, without its events, after a warning, unless
    // `needs` is Notifications: then the session fails with a device Failure.
    // `backing` says what a simulated camera is backed by, for messages.
    Session(const std::string& devicePath, Needs needs, std::string backing = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    dkLLCommObject& camera() { return *camera_; }
    const std::string& devicePath() const { return devicePath_; }
    const std::string& backing() const { return backing_; }
    // Whether the camera's events reach this session (a fresh connection).
    bool notifications() const { return notifications_; }
    EventQueue& events() { return events_; }

private:
    static std::uint32_t DKLL_CALLBACK onEvent(std::uint32_t id, const void* data,
                                               std::uint32_t length, std::uintptr_t self);
    void close();

    std::string devicePath_;
    std::string backing_;
    dkLLCommObject* camera_ = nullptr;
    bool portOpen_ = false;
    bool connected_ = false;
    bool notifications_ = false;
    EventQueue events_;
};

}  // namespace dklink::cli
