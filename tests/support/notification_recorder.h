// A host callback for tests: records every notification the library delivers, with the virtual
// time it arrived at, for the test's thread to wait on and read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "dklink/dklink.h"

namespace dk::test {

class NotificationRecorder {
public:
    struct Delivery {
        std::uint32_t id;
        std::vector<std::uint8_t> payload;
        std::uintptr_t user;
        std::uint64_t at;  // dk::clock::now()
    };

    // The callback to give the library, with userValue() as its user value.
    static std::uint32_t DKLL_CALLBACK record(std::uint32_t id, const void* data,
                                              std::uint32_t length, std::uintptr_t user) {
        auto* self = reinterpret_cast<NotificationRecorder*>(user);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // Notified under the lock: a waiter that sees the delivery may end the recorder's life
        // as soon as it has the lock.
        std::lock_guard guard(self->mutex_);
        self->deliveries_.push_back(
            {id, std::vector<std::uint8_t>(bytes, bytes + length), user, dk::clock::now()});
        self->arrived_.notify_all();
        return 1;  // the library ignores it
    }

    std::uintptr_t userValue() { return reinterpret_cast<std::uintptr_t>(this); }

    // Waits, in real time, until `count` notifications have arrived.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return deliveries_.size() >= count; });
    }

    std::vector<Delivery> deliveries() {
        std::lock_guard guard(mutex_);
        return deliveries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Delivery> deliveries_;
};

}  // namespace dk::test
