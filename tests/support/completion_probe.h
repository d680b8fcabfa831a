// Watches one asynchronous transfer's completion: how often it ran, and with what. Tests hand
// callback() to a submit and then wait, in real time with a bound, for the completion that a
// device thread may deliver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace dk::test {

template <typename Status>
class CompletionProbe {
public:
    auto callback() {
        return [this](Status status, std::uint32_t transferred) {
            std::lock_guard guard(mutex_);
            ++calls_;
            status_ = status;
            transferred_ = transferred;
            cv_.notify_all();
        };
    }

    // True once the completion has run; false if `limit` passed first.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return calls_ > 0; });
    }

    int calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    Status status() const {
        std::lock_guard guard(mutex_);
        return status_;
    }
    std::uint32_t transferred() const {
        std::lock_guard guard(mutex_);
        return transferred_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int calls_ = 0;
    Status status_{};
    std::uint32_t transferred_ = 0;
};

}  // namespace dk::test
