// The camera model's state and its rules: sessions, endpoint queues, faults, timing. Internal to
// sim/ (camera.cpp and control.cpp).
//
// Lock contract: `signal->mutex` guards every member below it. Protocol hooks run with it held.
// Completions never run with it held: the functions that finish transfers collect them in a
// Batch, and runBatch() calls them after unlocking. The mutex is taken after no other lock of
// the simulator; dk::clock's lock may be taken while it is held (the clock calls its
// subscribers without its own lock).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/camera.h"
#include "sim/control.h"
#include "sim/protocol.h"
#include "sim/usb.h"

namespace dk::sim {

struct Camera::Core final : Endpoints {
    // The lock and condition of the camera, shared with the clock's wake function, which the
    // clock may still call after unsubscribe has returned.
    struct Signal {
        std::mutex mutex;
        std::condition_variable cv;
    };

    // A bulk-IN transfer or interrupt packet the camera has queued, or a producer of bulk-IN
    // transfers, which pump() turns into transfers one at a time as the reads reach it.
    struct Queued {
        Bytes data;
        std::size_t taken = 0;      // bytes earlier reads took from it
        std::uint64_t readyAt = 0;  // virtual time from which it can be read
        std::unique_ptr<TransferProducer> producer;
    };

    // An asynchronous transfer not yet completed.
    struct Transfer {
        std::uint64_t port = 0;
        std::uint64_t id = 0;
        Endpoint endpoint = Endpoint::BulkIn;
        std::span<std::uint8_t> buffer;
        Done done;
        std::uint64_t dueAt = 0;  // reads: complete no earlier; bulk-OUT: taken then
    };

    struct PortState {
        bool dead = false;    // opened before an unplug
        int completing = 0;   // completions handed to a Batch and not yet returned
    };

    struct Fault {
        bool stall = false;
        std::uint32_t delayMs = 0;
    };

    struct Finished {
        std::uint64_t port;
        Done done;
        Status status;
        std::uint32_t transferred;
    };
    using Batch = std::vector<Finished>;

    explicit Core(std::string cameraName);
    ~Core();

    // ----- entry points: each takes the lock -----
    std::optional<std::uint64_t> openPort();
    void closePort(std::uint64_t port);
    ControlOutcome control(std::uint64_t port, const Setup& setup, std::span<std::uint8_t> data,
                           std::uint32_t timeoutMs);
    std::uint64_t submit(std::uint64_t port, Endpoint endpoint, std::span<std::uint8_t> buffer,
                         Done done);
    void cancel(std::uint64_t port, std::uint64_t id);
    // Runs `change` with the lock held, then delivers what it made deliverable and runs the
    // completions it finished.
    void act(const std::function<void(Core&, Batch&)>& change);
    // Reads state with the lock held.
    template <typename F>
    auto inspect(F&& read) {
        std::lock_guard guard(signal->mutex);
        return read(*this);
    }

    // ----- with the lock held -----
    void sendBulkIn(Bytes transfer, std::uint32_t delayMs) override;
    void sendBulkIn(std::unique_ptr<TransferProducer> producer, std::uint32_t delayMs) override;
    void raiseInterrupt(Bytes packet, std::uint32_t delayMs) override;
    void discardBulkIn() override;
    // A control transfer while it owns the pipe: faults, then the protocol's answer.
    ControlOutcome answerControl(std::unique_lock<std::mutex>& lock, std::uint64_t port,
                                 const Setup& setup, std::span<std::uint8_t> data,
                                 std::uint64_t deadline);
    void unplugLocked(Batch& batch);
    std::deque<Queued>& queueOf(Endpoint endpoint);
    std::optional<Fault> takeFault(Endpoint endpoint);
    void record(Endpoint endpoint, const Setup& setup, std::span<const std::uint8_t> data);
    void complete(std::list<Transfer>::iterator it, Status status, std::uint32_t transferred,
                  Batch& batch);
    void takeBulkOut(std::list<Transfer>::iterator it, Batch& batch);
    void pump(Batch& batch);
    // Makes the front of `queue` a transfer, asking a producer there for its next: Ready when a
    // read can take it now, Stalled when the producer stalled (the read completes so), else
    // Waiting.
    enum class Front { Ready, Stalled, Waiting };
    static Front prepareFront(std::deque<Queued>& queue, std::uint64_t now);
    std::size_t queuedTransfers(Endpoint endpoint) const;
    std::uint64_t nextWake() const;
    void schedule();
    void runBatch(Batch& batch, std::unique_lock<std::mutex>& lock);
    void timerLoop();

    const std::string name;
    const std::shared_ptr<Signal> signal = std::make_shared<Signal>();
    int clockSubscription = 0;

    // Guarded by signal->mutex:
    bool plugged = true;
    bool controlBusy = false;  // a control transfer is being answered
    std::unique_ptr<Protocol> protocol = makeDefaultProtocol(name);
    std::deque<Queued> bulkIn;
    std::deque<Queued> interrupt;
    std::list<Transfer> pending;  // in the order they were made
    std::map<std::uint64_t, PortState> ports;
    std::array<std::deque<Fault>, 4> faults;  // by Endpoint
    bool recording = false;
    std::vector<Received> received;
    std::uint64_t nextPort = 1;
    std::uint64_t nextTransfer = 1;
    // The timer thread runs only while something is due at a later virtual time; it touches
    // nothing of the camera once it has cleared timerRunning.
    bool timerRunning = false;
    bool stopping = false;
    std::uint64_t generation = 0;  // bumped when the timer must look again
};

}  // namespace dk::sim
