// A fixture for command operations against the scripted device: an object with its port open
// and an access mutex, as connect leaves it, and the checks every command test ends with (the
// script used up, no memory block left, the mutex free).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "boundary/comm_object.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "support/platform_fixture.h"
#include "support/rapi_script.h"
#include "util/memory_block.h"

namespace dk::test {

// Another thread owns `mutex` for as long as this object lives.
class MutexHeldElsewhere {
public:
    explicit MutexHeldElsewhere(HANDLE mutex)
        : owner_([mutex, this] {
              EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
              taken_.set_value();
              release_.get_future().wait();
              ReleaseMutex(mutex);
          }) {
        taken_.get_future().wait();
    }
    ~MutexHeldElsewhere() {
        release_.set_value();
        owner_.join();
    }
    MutexHeldElsewhere(const MutexHeldElsewhere&) = delete;
    MutexHeldElsewhere& operator=(const MutexHeldElsewhere&) = delete;

private:
    std::promise<void> taken_;
    std::promise<void> release_;
    std::thread owner_;
};

class CommandTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        dk::clock::setSpeed(1000);
        ASSERT_EQ(object.openPort(device.path().c_str()), dkOK);
        object.m_mutex = CreateMutexA(nullptr, FALSE, nullptr);
        ASSERT_NE(object.m_mutex, nullptr);
        blocksAtStart_ = memory_block_test::liveBlockCount();
    }
    void TearDown() override {
        EXPECT_FALSE(mutexHeld()) << "the access mutex was left owned";
        CloseHandle(object.m_mutex);
        object.m_mutex = nullptr;
        object.closePort();
        platform::test::clearFailures();
        EXPECT_TRUE(device.allConsumed());
        EXPECT_EQ(memory_block_test::liveBlockCount(), blocksAtStart_);
        PlatformTest::TearDown();
    }

    // Runs `work` on another thread and returns its result.
    static std::uint32_t onAnotherThread(const std::function<std::uint32_t()>& work) {
        return std::async(std::launch::async, work).get();
    }

    // Whether a thread owns the access mutex now (the test thread included: another thread asks).
    bool mutexHeld() const {
        return onAnotherThread([mutex = object.m_mutex]() -> std::uint32_t {
                   const DWORD waited = WaitForSingleObject(mutex, 0);
                   if (waited == WAIT_TIMEOUT) return 1;
                   ReleaseMutex(mutex);
                   return 0;
               }) == 1;
    }

    // The RemoteAPI request of the newest request frame (register write 16).
    Bytes lastRequest() const {
        const std::vector<Transfer> controls = device.transfers(Kind::Control);
        for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
            if (it->setup.wValue == 16) return requestOf(*it);
        }
        ADD_FAILURE() << "no request was sent";
        return {};
    }
    // The request as the library must have sent it: kind, identifier, length, the tag it chose.
    Bytes expectedRequest(std::uint32_t id, const Bytes& payload) const {
        return wire::rapiRequest(id, wire::get32(lastRequest(), 12), payload);
    }

    ScriptedDevice device{"commands"};
    CommObject object;

private:
    std::size_t blocksAtStart_ = 0;
};

// Text bytes without a terminator; text0 with one.
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes text0(const std::string& s) {
    Bytes out = text(s);
    out.push_back(0);
    return out;
}

}  // namespace dk::test
