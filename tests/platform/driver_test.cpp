// The still-image driver stand-in over a fake USB device: register requests as control
// transfers, bulk and interrupt transfers with their completions, cancellation and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "device/usb_device.h"
#include "platform/win32.h"
#include "support/platform_fixture.h"

namespace {

using dk::device::Completion;
using dk::device::ControlResult;
using dk::device::Pipe;
using dk::device::SetupPacket;
using dk::device::Status;
using dk::device::TransferId;
using Bytes = std::vector<std::uint8_t>;

// A device every session of which ("fake:...") shares: control transfers are recorded and
// answered with one preset answer; other transfers complete at once when an answer is queued
// for their pipe, else stay pending until the test completes them. Cancelled transfers complete
// after `cancelDelay` on a thread of the session, so that closing must really wait.
class FakeDevice {
public:
    struct ControlCall {
        SetupPacket setup;
        Bytes out;
        std::uint32_t timeout;
    };
    struct Answer {
        Status status;
        Bytes data;
    };

    // Replaces the one answer given to every later control transfer on this device, from any
    // session; it stays until replaced, so each loop case presets its own.
    void answerControl(Status status, Bytes in = {}) {
        std::lock_guard guard(mutex_);
        control_ = {status, std::move(in)};
    }
    // Queues an answer for the next transfer submitted on `pipe`. Answers are used oldest first,
    // each only once, and a transfer that gets one completes inside submit.
    void answerAtOnce(Pipe pipe, Status status, Bytes data = {}) {
        std::lock_guard guard(mutex_);
        atOnce_[pipe].push_back({status, std::move(data)});
    }
    // Returns a copy taken under the lock, so a test can inspect it while sessions keep recording.
    std::vector<ControlCall> controls() {
        std::lock_guard guard(mutex_);
        return controls_;
    }
    // Holds the bytes of bulk OUT transfers that completed successfully, appended in completion
    // order.
    Bytes bulkOut() {
        std::lock_guard guard(mutex_);
        return bulkOut_;
    }
    // Counts transfers still waiting; TearDown expects zero once the handle is closed.
    std::size_t pendingCount() {
        std::lock_guard guard(mutex_);
        return pending_.size();
    }

    // While held, control transfers wait inside the device (a call in progress on a handle).
    void holdControls(bool hold) {
        std::lock_guard guard(mutex_);
        holdControls_ = hold;
        // Wakes both the control calls waiting for the hold to end and a test blocked in
        // waitForHeldControl.
        gate_.notify_all();
    }
    // Used after holdControls(true), it returns once at least one control call has entered the
    // device and is parked on the hold, so the test knows a call is really in progress.
    void waitForHeldControl() {
        std::unique_lock lock(mutex_);
        gate_.wait(lock, [this] { return heldControls_ > 0; });
    }

    // Completes the oldest pending transfer on `pipe`; false when there is none.
    bool complete(Pipe pipe, Status status, const Bytes& data = {}) {
        std::unique_lock lock(mutex_);
        // pending_ keeps submission order, so the first match is the oldest transfer on this pipe.
        const auto found = std::ranges::find(pending_, pipe, &Transfer::pipe);
        if (found == pending_.end()) return false;
        Transfer transfer = std::move(*found);
        pending_.erase(found);
        // The lock is released before finish because finish takes the same non-recursive mutex for
        // bulk OUT, and the completion callback may call back into the device.
        lock.unlock();
        finish(transfer, status, data);
        return true;
    }

    // Zero completes a cancelled transfer inside cancel; a positive value completes it on a helper
    // thread after this delay.
    std::chrono::milliseconds cancelDelay{0};

private:
    friend class FakeSession;
    // `session` ties a transfer to the FakeSession that submitted it, so cancel and the destructor
    // touch only their own. `buffer` is the caller's memory and must stay valid until `done` runs.
    struct Transfer {
        const void* session;
        TransferId id;
        Pipe pipe;
        std::span<std::uint8_t> buffer;
        Completion done;
    };

    // IN transfers receive `data`; a completed OUT transfer sends its whole buffer.
    void finish(Transfer& transfer, Status status, const Bytes& data) {
        // This is the byte count given to the completion. For IN pipes it is how much of `data`
        // fits, e.g. 40 bytes into a 64-byte buffer gives 40. A failed OUT leaves it at 0.
        std::size_t moved = 0;
        if (transfer.pipe != Pipe::BulkOut) {
            moved = std::min(data.size(), transfer.buffer.size());
            std::copy_n(data.begin(), moved, transfer.buffer.begin());
        } else if (status == Status::Completed) {
            // finish is called without the caller's lock, so it locks here itself.
            std::lock_guard guard(mutex_);
            bulkOut_.insert(bulkOut_.end(), transfer.buffer.begin(), transfer.buffer.end());
            moved = transfer.buffer.size();
        }
        // The completion runs with no device lock held.
        transfer.done(status, static_cast<std::uint32_t>(moved));
    }

    // Guards every field below and each session's helper list; gate_ waits on it.
    std::mutex mutex_;
    std::condition_variable gate_;
    bool holdControls_ = false;
    // Counts control calls currently inside FakeSession::control, whether parked on the hold or
    // passing through.
    int heldControls_ = 0;
    // By default control transfers succeed, and IN requests return no bytes until answerControl
    // presets some.
    Answer control_{Status::Completed, {}};
    std::map<Pipe, std::deque<Answer>> atOnce_;
    std::vector<ControlCall> controls_;
    std::vector<Transfer> pending_;
    Bytes bulkOut_;
    // Ids come from one counter for every session and start at 1, so two transfers of one device
    // never share an id.
    TransferId nextId_ = 1;
};

// Each CreateFileA on a "fake:" path gets one of these, all over the same FakeDevice.
class FakeSession final : public dk::device::UsbDevice {
public:
    explicit FakeSession(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}

    // Cancels every transfer of this session still pending, then joins the helper threads. That
    // way none of this session's completions runs after it is gone; with a cancelDelay the join
    // waits that long.
    ~FakeSession() override {
        std::vector<TransferId> mine;
        {
            // Ids are collected under the lock and cancelled after it is released, because cancel
            // takes the same mutex.
            std::lock_guard guard(device_->mutex_);
            for (const auto& transfer : device_->pending_) {
                if (transfer.session == this) mine.push_back(transfer.id);
            }
        }
        for (const TransferId id : mine) cancel(id);
        for (auto& helper : helpers_) helper.join();
    }

    ControlResult control(const SetupPacket& setup, std::span<std::uint8_t> data,
                          std::uint32_t timeoutMs) override {
        std::unique_lock lock(device_->mutex_);
        // Counting in before the wait lets waitForHeldControl see this call. The wait releases the
        // mutex until holdControls(false).
        ++device_->heldControls_;
        device_->gate_.notify_all();
        device_->gate_.wait(lock, [this] { return !device_->holdControls_; });
        --device_->heldControls_;
        FakeDevice::ControlCall call{setup, {}, timeoutMs};
        // Only OUT requests carry data to record; IN requests record an empty vector.
        if (!setup.isIn()) call.out.assign(data.begin(), data.end());
        device_->controls_.push_back(std::move(call));
        const auto& answer = device_->control_;
        // A failed answer moves no bytes, but the call has already been recorded.
        if (answer.status != Status::Completed) return {answer.status, 0};
        // An OUT request reports wLength bytes sent, whatever the preset data is.
        if (!setup.isIn()) return {Status::Completed, setup.wLength};
        // An IN request returns the smallest of the preset data, the buffer and wLength. For
        // example, 3 preset bytes into an 8-byte read give 3, as in the short-read test.
        const std::size_t moved = std::min({answer.data.size(), data.size(),
                                            std::size_t{setup.wLength}});
        std::copy_n(answer.data.begin(), moved, data.begin());
        return {Status::Completed, static_cast<std::uint32_t>(moved)};
    }

    // Each transfer gets a new id. Without a queued answer for its pipe it stays pending; with one
    // it completes on the calling thread before submit returns.
    TransferId submit(Pipe pipe, std::span<std::uint8_t> buffer, Completion done) override {
        std::unique_lock lock(device_->mutex_);
        FakeDevice::Transfer transfer{this, device_->nextId_++, pipe, buffer, std::move(done)};
        const TransferId id = transfer.id;
        // operator[] creates an empty queue for a pipe that was never answered, which sends the
        // transfer to the pending list.
        auto& queue = device_->atOnce_[pipe];
        if (queue.empty()) {
            device_->pending_.push_back(std::move(transfer));
            return id;
        }
        const FakeDevice::Answer answer = std::move(queue.front());
        queue.pop_front();
        // The lock is released before finish, which may lock again and runs the completion.
        lock.unlock();
        device_->finish(transfer, answer.status, answer.data);  // before submit returns
        return id;
    }

    // Does nothing for an id that is not pending or that belongs to another session, so cancelling
    // the same id twice completes it once.
    void cancel(TransferId id) override {
        std::unique_lock lock(device_->mutex_);
        const auto found = std::ranges::find_if(device_->pending_, [&](const auto& transfer) {
            return transfer.id == id && transfer.session == this;
        });
        if (found == device_->pending_.end()) return;
        // The transfer moves into a shared_ptr so a helper thread can own it after it leaves
        // pending_.
        auto transfer = std::make_shared<FakeDevice::Transfer>(std::move(*found));
        device_->pending_.erase(found);
        const auto delay = device_->cancelDelay;
        if (delay.count() > 0) {
            // The helper is started while the mutex is still held, since helpers_ is guarded by
            // it. It sleeps cancelDelay and then completes the transfer as Cancelled with no
            // bytes.
            helpers_.emplace_back([this, transfer, delay] {
                std::this_thread::sleep_for(delay);
                device_->finish(*transfer, Status::Cancelled, {});
            });
            return;
        }
        lock.unlock();
        // Without a delay, the cancelled transfer completes before cancel returns.
        device_->finish(*transfer, Status::Cancelled, {});
    }

private:
    std::shared_ptr<FakeDevice> device_;
    std::vector<std::thread> helpers_;  // guarded by the device's mutex
};

// Each test gets its own FakeDevice, registered as the "fake" backend, and one handle opened on
// it.
class DriverTest : public dk::test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The factory ignores the rest of the path and shares device_ with every session it
        // creates.
        dk::device::registerBackend("fake", [device = device_](std::string_view) {
            return std::make_unique<FakeSession>(device);
        });
        device = open();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
    }

    // Checking pendingCount after the close verifies that closing cancelled and completed
    // everything. Tests that close the handle themselves reset it to INVALID_HANDLE_VALUE so it is
    // not closed twice.
    void TearDown() override {
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        EXPECT_EQ(device_->pendingCount(), 0u);
        dk::device::unregisterBackend("fake");
        PlatformTest::TearDown();
    }

    // Opened with FILE_FLAG_OVERLAPPED, so reads, writes and control requests can return
    // ERROR_IO_PENDING.
    static HANDLE open() {
        return CreateFileA("fake:cam", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_SYSTEM, nullptr);
    }

    FakeDevice& fake() { return *device_; }

    HANDLE device = INVALID_HANDLE_VALUE;

private:
    // Created at construction, before SetUp, so the factory's capture already holds the device.
    std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
};

// A completion record with its own event, closed with it.
struct Request {
    // Passing false makes the event auto-reset. That matters where a test checks the event once,
    // or where a wait must end after the signal was consumed.
    explicit Request(bool manualReset = true) {
        overlapped.hEvent = CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    }
    ~Request() { CloseHandle(overlapped.hEvent); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // A zero-timeout wait; on an auto-reset event a successful check also resets the event.
    bool signalled() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }

    OVERLAPPED overlapped = {};
};

// Fills the buffer with 1, 2, 3 and upward. The uint8_t value wraps after 255, e.g.
// pattern(300)[255] is 0.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    return bytes;
}

// ----- register requests ----------------------------------------------------------------------

TEST_F(DriverTest, RegisterRequestsAreVendorControlTransfers) {
    struct Case {
        DWORD code;
        DWORD offset;
        DWORD length;
        std::uint8_t requestType;
        std::uint8_t request;
    };
    // In these cases, lengths 0 and 1 use request 0x0C and longer ones use 0x04. The request type
    // depends only on the direction.
    const Case cases[] = {
        {IOCTL_READ_REGISTERS, 85, 1, 0xC0, 0x0C},   {IOCTL_READ_REGISTERS, 1, 24, 0xC0, 0x04},
        {IOCTL_READ_REGISTERS, 4, 88, 0xC0, 0x04},   {IOCTL_WRITE_REGISTERS, 5, 1, 0x40, 0x0C},
        {IOCTL_WRITE_REGISTERS, 17, 16, 0x40, 0x04}, {IOCTL_WRITE_REGISTERS, 16, 1000, 0x40, 0x04},
        {IOCTL_WRITE_REGISTERS, 16, 0, 0x40, 0x0C},
    };
    for (const Case& c : cases) {
        const bool read = c.code == IOCTL_READ_REGISTERS;
        SCOPED_TRACE(testing::Message() << (read ? "read " : "write ") << c.offset << "/"
                                        << c.length);
        // A read buffer starts as 0xAA so the final check proves the answer was copied in; a write
        // sends the pattern.
        Bytes data = read ? Bytes(c.length, 0xAA) : pattern(c.length);
        // The preset pattern is what reads receive; writes ignore the answer data.
        fake().answerControl(Status::Completed, pattern(c.length));
        // Write data travels inside the block. Reads leave its pointer null and pass an output
        // buffer instead.
        IO_BLOCK block = {c.offset, c.length, read ? nullptr : data.data(), 0};
        Request request(false);
        // `returned` starts at a value no case expects, so the check proves the driver wrote it.
        DWORD returned = 0xFFFF;
        // The extra last argument sets the register timeout, recorded as call.timeout. The request
        // finishes before TRUE comes back.
        ASSERT_TRUE(DeviceIoControl(device, c.code, &block, sizeof block,
                                    read ? data.data() : nullptr, read ? c.length : 0, &returned,
                                    &request.overlapped, 3000));
        EXPECT_EQ(returned, c.length);
        EXPECT_EQ(request.overlapped.Internal, ERROR_SUCCESS);
        EXPECT_EQ(request.overlapped.InternalHigh, c.length);
        EXPECT_TRUE(request.signalled());  // the caller's wait after TRUE ends at once

        const auto call = fake().controls().back();
        EXPECT_EQ(call.setup.bmRequestType, c.requestType);
        EXPECT_EQ(call.setup.bRequest, c.request);
        EXPECT_EQ(call.setup.wValue, c.offset);  // the request code
        EXPECT_EQ(call.setup.wIndex, 0);
        EXPECT_EQ(call.setup.wLength, c.length);
        EXPECT_EQ(call.timeout, 3000u);
        // A read must leave the device's pattern in the caller's buffer; a write must have sent
        // the pattern.
        EXPECT_EQ(read ? data : call.out, pattern(c.length));
    }
}

TEST_F(DriverTest, ShortRegisterReadLeavesNoByteUnwritten) {
    fake().answerControl(Status::Completed, {1, 2, 3});
    Bytes buffer(8, 0xAA);
    // The request asks for 8 bytes, but the device answers with only 3.
    IO_BLOCK block = {1, 8, nullptr, 0};
    DWORD returned = 0;
    Request request;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_READ_REGISTERS, &block, sizeof block, buffer.data(),
                                8, &returned, &request.overlapped));
    EXPECT_EQ(returned, 3u);
    // The bytes past the three returned are zeroed rather than left as 0xAA.
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
    // Without the timeout argument, the driver uses kDefaultRegisterTimeout.
    EXPECT_EQ(fake().controls().back().timeout, kDefaultRegisterTimeout);
}

TEST_F(DriverTest, RegisterRequestsThatCannotBeCarriedOutAreRefusedUnsent) {
    // 65536 is one more than the 16-bit wLength can hold.
    Bytes big(65536, 0x55);
    Bytes small(4);
    struct Case {
        const char* what;
        DWORD code;
        IO_BLOCK block;
        void* out;
        DWORD outSize;
    };
    const Case cases[] = {
        // Never cut to what fits: the device would get a different message.
        {"write longer than a control transfer", IOCTL_WRITE_REGISTERS, {16, 65536, big.data(), 0},
         nullptr, 0},
        {"read longer than the output buffer", IOCTL_READ_REGISTERS, {1, 8, nullptr, 0},
         small.data(), 4},
        {"write without data", IOCTL_WRITE_REGISTERS, {16, 4, nullptr, 0}, nullptr, 0},
        {"request code beyond 16 bits", IOCTL_READ_REGISTERS, {0x10000, 4, nullptr, 0},
         small.data(), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IO_BLOCK block = c.block;
        Request request;
        EXPECT_FALSE(DeviceIoControl(device, c.code, &block, sizeof block, c.out, c.outSize,
                                     nullptr, &request.overlapped));
        // Each refusal is immediate: FALSE with ERROR_INVALID_PARAMETER, and nothing pending.
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // No case reached the device.
    EXPECT_TRUE(fake().controls().empty());
}

TEST_F(DriverTest, FailedRegisterRequestReturnsFalseWithTheDevicesError) {
    const std::pair<Status, DWORD> cases[] = {{Status::Stalled, ERROR_GEN_FAILURE},
                                              {Status::TimedOut, ERROR_SEM_TIMEOUT},
                                              {Status::NoDevice, ERROR_DEVICE_NOT_CONNECTED}};
    for (const auto& [status, error] : cases) {
        SCOPED_TRACE(dk::device::statusName(status));
        // Each failure status is preset with no data.
        fake().answerControl(status);
        Bytes buffer(4);
        IO_BLOCK block = {85, 1, nullptr, 0};
        Request request;
        // A 100 ms timeout is passed, but the fake answers at once.
        EXPECT_FALSE(DeviceIoControl(device, IOCTL_READ_REGISTERS, &block, sizeof block,
                                     buffer.data(), 1, nullptr, &request.overlapped, 100));
        EXPECT_EQ(GetLastError(), error);
    }
}

TEST_F(DriverTest, VersionQueryCompletesAtOnce) {
    DRV_VERSION version = {};
    DWORD returned = 0;
    Request request(false);
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_GET_VERSION, nullptr, 0, &version, sizeof version,
                                &returned, &request.overlapped));
    EXPECT_EQ(returned, sizeof version);
    EXPECT_TRUE(request.signalled());
    EXPECT_NE(version.major + version.minor + version.internal, 0u);
    // An unsupported control code is refused with ERROR_NOT_SUPPORTED, even on the reused
    // overlapped record.
    EXPECT_FALSE(DeviceIoControl(device, 0x80002004u, nullptr, 0, nullptr, 0, nullptr,
                                 &request.overlapped));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// ----- bulk and interrupt transfers ---------------------------------------------------------

TEST_F(DriverTest, BulkReadCompletedAtOnceReportsItsBytes) {
    // The queued answer makes the read complete inside ReadFile, so TRUE and the count come back
    // at once.
    fake().answerAtOnce(Pipe::BulkIn, Status::Completed, pattern(40));
    Bytes buffer(64);
    DWORD count = 0;
    Request request;
    ASSERT_TRUE(ReadFile(device, buffer.data(), 64, &count, &request.overlapped));
    EXPECT_EQ(count, 40u);  // one transfer: what the device sent, less than asked
    EXPECT_TRUE(request.signalled());
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 40, pattern(40).begin()));
    DWORD bytes = 0;
    // For an already completed request, GetOverlappedResult returns the same count without
    // waiting.
    EXPECT_TRUE(GetOverlappedResult(device, &request.overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, 40u);
}

TEST_F(DriverTest, PendingTransfersCompleteLaterOnEveryPipe) {
    struct Case {
        Pipe pipe;
        // Each case starts one kind of transfer through its own Win32 call.
        std::function<BOOL(void*, DWORD, DWORD*, OVERLAPPED*)> start;
    };
    const HANDLE h = device;
    const Case cases[] = {
        {Pipe::BulkIn, [h](void* b, DWORD n, DWORD* c, OVERLAPPED* o) {
             return ReadFile(h, b, n, c, o);
         }},
        {Pipe::BulkOut, [h](void* b, DWORD n, DWORD* c, OVERLAPPED* o) {
             return WriteFile(h, b, n, c, o);
         }},
        {Pipe::InterruptIn, [h](void* b, DWORD n, DWORD* c, OVERLAPPED* o) {
             return DeviceIoControl(h, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, b, n, c, o);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dk::device::pipeName(c.pipe));
        // The pattern gives a BulkOut 16 known bytes to send; for IN pipes the completion
        // overwrites the first three.
        Bytes buffer = pattern(16);
        DWORD count = 0xFFFF;
        Request request;
        SetEvent(request.overlapped.hEvent);  // starting a request resets its event
        ASSERT_FALSE(c.start(buffer.data(), 16, &count, &request.overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        // A pending start sets the count to 0.
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(request.signalled());
        DWORD bytes = 0;
        EXPECT_FALSE(GetOverlappedResult(device, &request.overlapped, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

        // Completes the pending transfer from the test thread.
        ASSERT_TRUE(fake().complete(c.pipe, Status::Completed, {9, 8, 7}));
        EXPECT_TRUE(request.signalled());
        EXPECT_TRUE(GetOverlappedResult(device, &request.overlapped, &bytes, FALSE));
        // An OUT completion reports its whole buffer; an IN completion reports the three bytes
        // given.
        EXPECT_EQ(bytes, c.pipe == Pipe::BulkOut ? 16u : 3u);
    }
    // Only the BulkOut case wrote anything, so the device received exactly one pattern(16).
    EXPECT_EQ(fake().bulkOut(), pattern(16));
}

TEST_F(DriverTest, ErrorCompletionsAreTellableFromNothingYet) {
    const std::pair<Status, DWORD> cases[] = {{Status::Stalled, ERROR_GEN_FAILURE},
                                              {Status::NoDevice, ERROR_DEVICE_NOT_CONNECTED},
                                              {Status::Cancelled, ERROR_OPERATION_ABORTED},
                                              {Status::Error, ERROR_GEN_FAILURE}};
    for (const auto& [status, error] : cases) {
        SCOPED_TRACE(dk::device::statusName(status));
        Bytes buffer(8);
        DWORD count = 0;
        {
            // At once: FALSE with the error, not ERROR_IO_PENDING.
            fake().answerAtOnce(Pipe::BulkIn, status);
            Request request;
            EXPECT_FALSE(ReadFile(device, buffer.data(), 8, &count, &request.overlapped));
            EXPECT_EQ(GetLastError(), error);
            EXPECT_TRUE(request.signalled());
        }
        {
            // Later: the completion carries the error.
            Request request;
            EXPECT_FALSE(ReadFile(device, buffer.data(), 8, &count, &request.overlapped));
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
            // With nothing queued, the read above was left pending; this finishes it with the
            // failure status and no data.
            fake().complete(Pipe::BulkIn, status);
            EXPECT_TRUE(request.signalled());
            DWORD bytes = 0;
            EXPECT_FALSE(GetOverlappedResult(device, &request.overlapped, &bytes, FALSE));
            EXPECT_EQ(GetLastError(), error);
        }
    }
}

TEST_F(DriverTest, GetOverlappedResultWaitsForTheCompletionWhenAsked) {
    Bytes buffer(8);
    Request request(false);
    // Nothing is queued for BulkIn, so the read stays pending.
    ASSERT_FALSE(ReadFile(device, buffer.data(), 8, nullptr, &request.overlapped));
    // The caller has consumed the auto-reset event already; the wait still ends.
    std::thread completer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fake().complete(Pipe::BulkIn, Status::Completed, {1, 2});
    });
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(device, &request.overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 2u);
    completer.join();
}

// ----- cancelling and closing ---------------------------------------------------------------

TEST_F(DriverTest, CancelTouchesOnlyTheRequestsOfItsHandle) {
    // A second open creates a second session on the same device.
    const HANDLE second = open();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    Bytes firstBuffer(8);
    Bytes secondBuffer(8);
    Request first;
    Request other;
    ASSERT_FALSE(ReadFile(device, firstBuffer.data(), 8, nullptr, &first.overlapped));
    ASSERT_FALSE(DeviceIoControl(second, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0,
                                 secondBuffer.data(), 8, nullptr, &other.overlapped));

    EXPECT_FALSE(CancelIoEx(second, &first.overlapped));  // not a request of that handle
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    // Cancels every request of the first handle, which here is only the read.
    EXPECT_TRUE(CancelIoEx(device, nullptr));
    EXPECT_TRUE(first.signalled());
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &first.overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // With nothing left pending on that handle, a second cancel finds nothing.
    EXPECT_FALSE(CancelIoEx(device, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    EXPECT_FALSE(other.signalled());
    EXPECT_FALSE(GetOverlappedResult(second, &other.overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // Closing the first handle leaves the second's request pending too.
    EXPECT_TRUE(CloseHandle(device));
    device = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(other.signalled());
    // The second handle's request is cancelled only now; with no cancelDelay it completes before
    // CancelIoEx returns.
    EXPECT_TRUE(CancelIoEx(second, &other.overlapped));
    EXPECT_FALSE(GetOverlappedResult(second, &other.overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(CloseHandle(second));
}

TEST_F(DriverTest, CloseReturnsOnlyAfterEveryCompletionHasRun) {
    // Each cancelled transfer completes 50 ms after its cancel, on a helper thread.
    fake().cancelDelay = std::chrono::milliseconds(50);
    Bytes buffers[2] = {Bytes(8), Bytes(8)};
    Request requests[2];
    ASSERT_FALSE(ReadFile(device, buffers[0].data(), 8, nullptr, &requests[0].overlapped));
    ASSERT_FALSE(WriteFile(device, buffers[1].data(), 8, nullptr, &requests[1].overlapped));
    // A register request in progress on another thread keeps the device object alive past the
    // close, so only the close's own wait can keep the completions from coming late.
    fake().holdControls(true);
    // With no overlapped record, this is a blocking register read that stays inside the device
    // while controls are held.
    std::thread registerCall([handle = device] {
        Bytes data(1);
        IO_BLOCK block = {85, 1, nullptr, 0};
        DeviceIoControl(handle, IOCTL_READ_REGISTERS, &block, sizeof block, data.data(), 1,
                        nullptr, nullptr);
    });
    // Makes sure the register call is really in progress before the close.
    fake().waitForHeldControl();
    // The close must cancel both transfers and wait for their delayed completions.
    EXPECT_TRUE(CloseHandle(device));
    device = INVALID_HANDLE_VALUE;
    for (Request& request : requests) {
        // Checked right after the close returns, without waiting: both completions must already
        // have run.
        EXPECT_EQ(request.overlapped.Internal, ERROR_OPERATION_ABORTED);
        EXPECT_TRUE(request.signalled());
    }
    // Releases the register call so its thread can finish; its result is not checked.
    fake().holdControls(false);
    registerCall.join();
}

TEST_F(DriverTest, ClosedOrForeignHandlesAndUnknownPathsFail) {
    // Clearing the error first proves that CreateFileA set the error checked below.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateFileA("nowhere:cam", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Bytes buffer(8);
    Request request;
    // Both an invalid handle and an event handle are refused for reads, and neither can be
    // cancelled.
    for (const HANDLE bad : {INVALID_HANDLE_VALUE, event}) {
        EXPECT_FALSE(ReadFile(bad, buffer.data(), 8, nullptr, &request.overlapped));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CancelIoEx(bad, nullptr));
    }
    CloseHandle(event);
    // The null backend opens and fails every transfer cleanly.
    const HANDLE null = CreateFileA("null:x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(null, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadFile(null, buffer.data(), 8, nullptr, &request.overlapped));
    // The null backend's transfer fails at once with ERROR_GEN_FAILURE rather than pending.
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    CloseHandle(null);
}

}  // namespace
