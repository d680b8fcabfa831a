// The operations that take no part in the camera's protocol (noOperation, waitForIdle, openPort,
// closePort) and the access-mutex prologue every waiting operation begins with.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "boundary/comm_object.h"
#include "dklink/dklink.h"
#include "platform/test_hooks.h"

namespace dk {
namespace {

namespace hooks = platform::test;

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        handlesAtStart_ = hooks::openHandleCount();
        object = static_cast<CommObject*>(DKLL_GetObject());
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        if (object != nullptr) object->closePort();
        DKLL_DeleteObject(object);
        dk::clock::reset();
        EXPECT_EQ(hooks::openHandleCount(), handlesAtStart_) << "a handle was left open";
    }

    // Another thread takes the access mutex (as connect would have created it) and keeps it
    // until `release` is fulfilled; it ends without releasing it when `abandon` is set.
    std::thread holdMutexElsewhere(std::future<void> release, bool abandon = false) {
        object->m_mutex = CreateMutexA(nullptr, FALSE, nullptr);
        EXPECT_NE(object->m_mutex, nullptr);
        std::promise<void> taken;
        std::future<void> isTaken = taken.get_future();
        std::thread owner([mutex = object->m_mutex, taken = std::move(taken), abandon,
                           release = std::move(release)]() mutable {
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
            taken.set_value();
            release.wait();
            if (!abandon) {
                EXPECT_TRUE(ReleaseMutex(mutex));
            }
        });
        isTaken.wait();
        return owner;
    }

    CommObject* object = nullptr;

private:
    std::size_t handlesAtStart_ = 0;
};

TEST_F(AccessTest, NoOperationAndWaitForIdleSucceedOnANewObject) {
    hooks::TraceCapture trace;
    EXPECT_EQ(object->noOperation(0xFFFFFFFFu), dkOK);
    // No access mutex exists yet: the wait fails at once, which is no time-out.
    EXPECT_EQ(object->waitForIdle(1, 2, 3), dkOK);
    EXPECT_TRUE(trace.texts().empty());
}

TEST_F(AccessTest, WaitingOperationsGiveUpAfter30SecondsWhileAnotherThreadHoldsTheMutex) {
    dk::clock::setSpeed(500);
    std::promise<void> release;
    std::thread owner = holdMutexElsewhere(release.get_future());
    hooks::TraceCapture trace;

    std::uint64_t start = dk::clock::now();
    EXPECT_EQ(object->waitForIdle(0, 0, 0), dkLLERROR_BUSY);
    EXPECT_GE(dk::clock::now() - start, kTimeOutForLLFunctionIsFinished);
    start = dk::clock::now();
    EXPECT_FALSE(object->acquireAccess());
    EXPECT_GE(dk::clock::now() - start, kTimeOutForLLFunctionIsFinished);
    EXPECT_TRUE(trace.texts().empty()) << "waitForIdle gives up without a trace";

    release.set_value();
    owner.join();
    EXPECT_EQ(object->waitForIdle(0, 0, 0), dkOK);
    // waitForIdle gave the mutex back: another thread gets it at once.
    std::thread([mutex = object->m_mutex] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
    }).join();
}

// A mutex whose owner ended without releasing it is gained, abandoned: the operation proceeds.
TEST_F(AccessTest, AnAbandonedMutexLetsTheOperationProceed) {
    std::promise<void> release;
    std::thread owner = holdMutexElsewhere(release.get_future(), /*abandon=*/true);
    release.set_value();
    owner.join();
    EXPECT_EQ(object->waitForIdle(0, 0, 0), dkOK);
    EXPECT_TRUE(object->acquireAccess());
    object->releaseAccess();
    std::thread([mutex = object->m_mutex] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex));
    }).join();
}

TEST_F(AccessTest, OpenPortRecordsTheNameTracesItAndOpensTheDevice) {
    hooks::TraceCapture trace;
    EXPECT_EQ(object->openPort("null:camera"), dkOK);
    EXPECT_STREQ(object->m_deviceName, "null:camera");
    EXPECT_STREQ(object->m_portName, "null:camera");
    EXPECT_NE(object->m_hDevice.load(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(trace.texts(),
              (std::vector<std::string>{"PortName(null:camera).", "ScanMngrOpenPort(null:camera)"}));
    EXPECT_EQ(object->closePort(), dkOK);
    EXPECT_EQ(object->m_hDevice.load(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(object->closePort(), dkOK);

    EXPECT_EQ(object->openPort("nowhere:camera"), dkLLERROR_PORT_NOT_OPEN);
    EXPECT_STREQ(object->m_deviceName, "nowhere:camera");
    EXPECT_EQ(object->m_hDevice.load(), INVALID_HANDLE_VALUE);
}

TEST_F(AccessTest, OpenPortRefusesANameTooLongForTheObject) {
    ASSERT_EQ(object->openPort("null:camera"), dkOK);
    const HANDLE device = object->m_hDevice;
    hooks::TraceCapture trace;
    const std::string tooLong = "null:" + std::string(123, 'x');  // 128 characters
    EXPECT_EQ(object->openPort(tooLong.c_str()), dkLLERROR_PORT_NOT_OPEN);
    EXPECT_STREQ(object->m_deviceName, "null:camera");
    EXPECT_STREQ(object->m_portName, "null:camera");
    EXPECT_EQ(object->m_hDevice.load(), device);
    EXPECT_TRUE(trace.texts().empty());
}

}  // namespace
}  // namespace dk
