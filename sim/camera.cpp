/*
 * Implements the camera model and its sessions. Each entry point takes the camera's mutex and
 * changes pending transfers, queues or faults. It then calls pump() to deliver what is due,
 * schedule() to keep a timer thread alive while anything is due at a later virtual time, and
 * runBatch() to run the completions with the lock released. The detached timer thread repeats pump
 * and runBatch at each wake time. Port forwards to Core with its session id, and camera() keeps
 * the process-wide registry of named cameras.
 */
#include "sim/camera.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "sim/camera_core.h"

namespace dk::sim {

// ----- Core: entry points --------------------------------------------------------------------

Camera::Core::Core(std::string cameraName) : name(std::move(cameraName)) {
    // Each clock change wakes every waiter so that the waitUntil calls re-check their virtual
    // deadlines. The shared Signal is captured by value, so the callback stays usable even if it
    // runs after unsubscribe.
    clockSubscription = dk::clock::subscribe([signal = signal] {
        std::lock_guard guard(signal->mutex);
        signal->cv.notify_all();
    });
}

// The timer thread must have cleared timerRunning before the members it reads are destroyed;
// stopping makes it return at its next check.
Camera::Core::~Core() {
    {
        std::unique_lock lock(signal->mutex);
        stopping = true;
        signal->cv.notify_all();
        signal->cv.wait(lock, [this] { return !timerRunning; });
    }
    dk::clock::unsubscribe(clockSubscription);
}

std::optional<std::uint64_t> Camera::Core::openPort() {
    std::lock_guard guard(signal->mutex);
    if (!plugged) return std::nullopt;
    const std::uint64_t port = nextPort++;
    // Default-constructs a live PortState so that later ports[] lookups find this session.
    ports[port];
    return port;
}

void Camera::Core::closePort(std::uint64_t port) {
    std::unique_lock lock(signal->mutex);
    Batch batch;
    // The iterator is advanced before complete() because complete() erases the element.
    for (auto it = pending.begin(); it != pending.end();) {
        const auto current = it++;
        if (current->port == port) complete(current, Status::Cancelled, 0, batch);
    }
    schedule();
    runBatch(batch, lock);
    // Completions of this port that other threads are running right now.
    signal->cv.wait(lock, [&] { return ports[port].completing == 0; });
    // Erased only after completing reaches zero, because runBatch's decrement indexes ports[] and
    // would recreate the entry.
    ports.erase(port);
}

ControlOutcome Camera::Core::control(std::uint64_t port, const Setup& setup,
                                     std::span<std::uint8_t> data, std::uint32_t timeoutMs) {
    std::unique_lock lock(signal->mutex);
    // Taken before waiting for the pipe, so time spent behind another control transfer counts
    // against timeoutMs.
    const std::uint64_t deadline = dk::clock::deadlineAfter(timeoutMs);
    if (ports[port].dead) return {Status::NoDevice, 0};

    // The control pipe answers one transfer at a time.
    if (!dk::clock::waitUntil(lock, signal->cv, deadline,
                              [&] { return ports[port].dead || !controlBusy; })) {
        return {Status::TimedOut, 0};
    }
    controlBusy = true;
    // answerControl can unlock while it waits out a delay; controlBusy keeps other control calls
    // out during that time.
    const ControlOutcome outcome = answerControl(lock, port, setup, data, deadline);
    Batch batch;
    pump(batch);
    schedule();
    // Free the pipe before the completions run: one of them may make the next control transfer.
    controlBusy = false;
    signal->cv.notify_all();
    runBatch(batch, lock);
    return outcome;
}

ControlOutcome Camera::Core::answerControl(std::unique_lock<std::mutex>& lock, std::uint64_t port,
                                           const Setup& setup, std::span<std::uint8_t> data,
                                           std::uint64_t deadline) {
    auto dead = [&] { return ports[port].dead; };
    if (dead()) return {Status::NoDevice, 0};
    if (const std::optional<Fault> fault = takeFault(Endpoint::Control)) {
        if (fault->stall) return {Status::Stalled, 0};
        const std::uint64_t answerAt = dk::clock::now() + fault->delayMs;
        const bool answered =
            dk::clock::waitUntil(lock, signal->cv, std::min(answerAt, deadline),
                                 [&] { return dead() || dk::clock::now() >= answerAt; });
        if (dead()) return {Status::NoDevice, 0};
        if (!answered) return {Status::TimedOut, 0};
    }

    // The staged length is min(wLength, buffer). With wLength 88 and a 64-byte buffer, 64 bytes
    // are staged; for an IN transfer whose reply is 40 bytes, moved becomes 40.
    const std::size_t stage = std::min<std::size_t>(setup.length, data.size());
    const std::span<const std::uint8_t> outStage =
        setup.isIn() ? std::span<const std::uint8_t>() : data.first(stage);
    record(Endpoint::Control, setup, outStage);
    const ControlReply reply = protocol->control(*this, setup, outStage);
    if (reply.stall) return {Status::Stalled, 0};
    const std::size_t moved = setup.isIn() ? std::min(stage, reply.data.size()) : stage;
    if (setup.isIn()) std::copy_n(reply.data.begin(), moved, data.begin());
    return {Status::Ok, static_cast<std::uint32_t>(moved)};
}

std::uint64_t Camera::Core::submit(std::uint64_t port, Endpoint endpoint,
                                   std::span<std::uint8_t> buffer, Done done) {
    std::unique_lock lock(signal->mutex);
    const std::uint64_t id = nextTransfer++;
    // dueAt starts at now; a delay from takeFault pushes it later, and pump() will not serve the
    // transfer before that time.
    pending.push_back({port, id, endpoint, buffer, std::move(done), dk::clock::now()});
    const auto it = std::prev(pending.end());
    Batch batch;
    if (ports[port].dead) {
        complete(it, Status::NoDevice, 0, batch);
    } else if (endpoint == Endpoint::Control) {
        complete(it, Status::Stalled, 0, batch);  // the control pipe takes no queued transfers
    } else if (const std::optional<Fault> fault = takeFault(endpoint)) {
        if (fault->stall) {
            complete(it, Status::Stalled, 0, batch);
        } else {
            it->dueAt += fault->delayMs;
        }
    }
    // Runs even after an immediate completion, because the new read may match data that is already
    // queued.
    pump(batch);
    schedule();
    runBatch(batch, lock);
    return id;
}

void Camera::Core::cancel(std::uint64_t port, std::uint64_t id) {
    std::unique_lock lock(signal->mutex);
    const auto it = std::find_if(pending.begin(), pending.end(), [&](const Transfer& t) {
        return t.id == id && t.port == port;
    });
    if (it == pending.end()) return;
    Batch batch;
    complete(it, Status::Cancelled, 0, batch);
    schedule();
    runBatch(batch, lock);
}

// Used for changes made from outside a session; completions that the change finishes in `batch`
// run after the lock is dropped.
void Camera::Core::act(const std::function<void(Core&, Batch&)>& change) {
    std::unique_lock lock(signal->mutex);
    Batch batch;
    change(*this, batch);
    pump(batch);
    schedule();
    runBatch(batch, lock);
}

// ----- Core: with the lock held --------------------------------------------------------------

void Camera::Core::sendBulkIn(Bytes transfer, std::uint32_t delayMs) {
    bulkIn.push_back({std::move(transfer), 0, dk::clock::now() + delayMs, nullptr});
}

void Camera::Core::sendBulkIn(std::unique_ptr<TransferProducer> producer,
                              std::uint32_t delayMs) {
    bulkIn.push_back({{}, 0, dk::clock::now() + delayMs, std::move(producer)});
}

void Camera::Core::raiseInterrupt(Bytes packet, std::uint32_t delayMs) {
    interrupt.push_back({std::move(packet), 0, dk::clock::now() + delayMs, nullptr});
}

void Camera::Core::discardBulkIn() { bulkIn.clear(); }

void Camera::Core::unplugLocked(Batch& batch) {
    // The exchange makes protocol->unplugged run once, even when the camera is unplugged again
    // while already unplugged.
    const bool wasPlugged = std::exchange(plugged, false);
    for (auto& entry : ports) entry.second.dead = true;
    while (!pending.empty()) complete(pending.begin(), Status::NoDevice, 0, batch);
    bulkIn.clear();
    interrupt.clear();
    if (wasPlugged) protocol->unplugged();
    signal->cv.notify_all();  // control transfers waiting on the camera give up
}

std::deque<Camera::Core::Queued>& Camera::Core::queueOf(Endpoint endpoint) {
    return endpoint == Endpoint::InterruptIn ? interrupt : bulkIn;
}

std::optional<Camera::Core::Fault> Camera::Core::takeFault(Endpoint endpoint) {
    auto& queue = faults[static_cast<std::size_t>(endpoint)];
    if (queue.empty()) return std::nullopt;
    const Fault fault = queue.front();
    queue.pop_front();
    return fault;
}

void Camera::Core::record(Endpoint endpoint, const Setup& setup,
                          std::span<const std::uint8_t> data) {
    if (recording) received.push_back({endpoint, setup, Bytes(data.begin(), data.end())});
}

void Camera::Core::complete(std::list<Transfer>::iterator it, Status status,
                            std::uint32_t transferred, Batch& batch) {
    // Counted until runBatch returns from the callback, so closePort can wait for completions that
    // are still running on other threads.
    ++ports[it->port].completing;
    batch.push_back({it->port, std::move(it->done), status, transferred});
    pending.erase(it);
}

void Camera::Core::takeBulkOut(std::list<Transfer>::iterator it, Batch& batch) {
    record(Endpoint::BulkOut, Setup{}, it->buffer);
    // An empty result from the protocol stalls the transfer; a count larger than the buffer is
    // clipped to what was offered.
    const std::optional<std::uint32_t> taken = protocol->bulkOut(*this, it->buffer);
    if (!taken) {
        complete(it, Status::Stalled, 0, batch);
    } else {
        const auto offered = static_cast<std::uint32_t>(it->buffer.size());
        complete(it, Status::Ok, std::min(*taken, offered), batch);
    }
}

// Delivers what is due now: bulk-OUT transfers whose time has come go to the protocol (which
// may queue answers), then IN reads take queued data, oldest read first.
void Camera::Core::pump(Batch& batch) {
    // Bulk-OUT runs first so that answers the protocol queues for it can be read during this same
    // pump.
    const std::uint64_t now = dk::clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
        const auto current = it++;
        if (current->endpoint == Endpoint::BulkOut && current->dueAt <= now) {
            takeBulkOut(current, batch);
        }
    }
    for (const Endpoint endpoint : {Endpoint::BulkIn, Endpoint::InterruptIn}) {
        auto& queue = queueOf(endpoint);
        for (auto it = pending.begin(); it != pending.end();) {
            const auto current = it++;
            if (current->endpoint != endpoint) continue;
            // Reads are served in order: one not yet due holds back those behind it.
            if (current->dueAt > now) break;
            const Front state = prepareFront(queue, now);
            // Nothing is ready at the front, so no later read of this endpoint may take data
            // either.
            if (state == Front::Waiting) break;
            // Only this read completes Stalled; the loop continues so the next read sees what
            // follows in the queue.
            if (state == Front::Stalled) {
                complete(current, Status::Stalled, 0, batch);
                continue;
            }
            Queued& front = queue.front();
            const std::size_t n =
                std::min(current->buffer.size(), front.data.size() - front.taken);
            std::copy_n(front.data.begin() + static_cast<std::ptrdiff_t>(front.taken), n,
                        current->buffer.begin());
            front.taken += n;
            // A partly read transfer stays at the front. For a 100-byte transfer, a 64-byte read
            // leaves taken at 64, and the next read gets the remaining 36.
            if (front.taken == front.data.size()) queue.pop_front();
            complete(current, Status::Ok, static_cast<std::uint32_t>(n), batch);
        }
    }
}

// A producer with nothing left is dropped. Otherwise its next transfer is pushed in front of it
// with the producer's readyAt, so the loop stops once the front is a plain transfer. An empty
// transfer still becomes a front that completes a read with zero bytes.
Camera::Core::Front Camera::Core::prepareFront(std::deque<Queued>& queue, std::uint64_t now) {
    while (!queue.empty() && queue.front().readyAt <= now && queue.front().producer) {
        Queued& front = queue.front();
        if (front.producer->remainingTransfers() == 0) {
            queue.pop_front();
            continue;
        }
        std::optional<Bytes> transfer = front.producer->next();
        if (!transfer) {
            queue.pop_front();
            return Front::Stalled;
        }
        queue.push_front({std::move(*transfer), 0, front.readyAt, nullptr});
    }
    return !queue.empty() && queue.front().readyAt <= now ? Front::Ready : Front::Waiting;
}

std::size_t Camera::Core::queuedTransfers(Endpoint endpoint) const {
    const auto& queue = endpoint == Endpoint::InterruptIn ? interrupt : bulkIn;
    std::size_t count = 0;
    // A producer counts as its remaining transfers (including a final stall), and a plain entry
    // counts as one.
    for (const Queued& q : queue) count += q.producer ? q.producer->remainingTransfers() : 1;
    return count;
}

// The next virtual time at which pump() would deliver something, given what is there now.
std::uint64_t Camera::Core::nextWake() const {
    const std::uint64_t now = dk::clock::now();
    std::uint64_t next = dk::clock::kForever;
    // Indexed by Endpoint. Only the oldest read per IN endpoint can block, so later reads are
    // skipped, while every bulk-OUT transfer counts on its own.
    std::array<bool, 4> firstSeen{};
    for (const Transfer& t : pending) {
        if (t.endpoint == Endpoint::BulkOut) {
            next = std::min(next, t.dueAt);
            continue;
        }
        bool& seen = firstSeen[static_cast<std::size_t>(t.endpoint)];
        if (seen) continue;
        seen = true;
        const auto& queue = t.endpoint == Endpoint::InterruptIn ? interrupt : bulkIn;
        // An oldest read that is not yet due wakes at its own time; otherwise the queue's front
        // decides when it can be served.
        if (t.dueAt > now) {
            next = std::min(next, t.dueAt);
        } else if (!queue.empty()) {
            next = std::min(next, queue.front().readyAt);
        }
    }
    return next;
}

// Makes sure the timer thread runs while something is due later, and looks again.
void Camera::Core::schedule() {
    // The timer is already running, so bumping generation makes it recompute its wake time after
    // this change.
    if (timerRunning) {
        ++generation;
        signal->cv.notify_all();
        return;
    }
    // Nothing is due, or the camera is being destroyed, so no thread is started.
    if (stopping || nextWake() == dk::clock::kForever) return;
    timerRunning = true;
    // Detached: a camera lives until the process ends, so nothing would ever join a timer that
    // stopped. The thread keeps the lock's home alive until it has let go of the lock; the
    // destructor waits for it to have stopped.
    std::thread([this, keep = signal] { timerLoop(); }).detach();
}

// Swapping into a local batch leaves `batch` empty and reusable, and callbacks that re-enter the
// camera from another entry point do not share it.
void Camera::Core::runBatch(Batch& batch, std::unique_lock<std::mutex>& lock) {
    if (batch.empty()) return;
    Batch running;
    running.swap(batch);
    lock.unlock();
    for (Finished& f : running) f.done(f.status, f.transferred);
    lock.lock();
    // Done under the lock again, then every waiter is notified so that closePort sees its count
    // reach zero.
    for (const Finished& f : running) --ports[f.port].completing;
    signal->cv.notify_all();
}

void Camera::Core::timerLoop() {
    std::unique_lock lock(signal->mutex);
    Batch batch;
    for (;;) {
        // Completions can make more data deliverable, so the loop pumps again until a pass
        // finishes nothing.
        pump(batch);
        if (!batch.empty()) {
            runBatch(batch, lock);
            continue;
        }
        const std::uint64_t next = nextWake();
        if (stopping || next == dk::clock::kForever) {
            // Cleared under the lock, and the destructor waiting on it is notified; after this the
            // thread touches nothing of the camera.
            timerRunning = false;
            signal->cv.notify_all();
            return;
        }
        const std::uint64_t seen = generation;
        // Wakes at the next due time, or sooner when schedule() bumps generation or the destructor
        // sets stopping.
        dk::clock::waitUntil(lock, signal->cv, next,
                             [&] { return stopping || generation != seen; });
    }
}

// ----- Camera, Port, registry ----------------------------------------------------------------

Camera::Camera(std::string name) : name_(name), core_(std::make_unique<Core>(std::move(name))) {}

Camera::~Camera() = default;

std::unique_ptr<Port> Camera::open() {
    const std::optional<std::uint64_t> port = core_->openPort();
    if (!port) return nullptr;
    return std::unique_ptr<Port>(new Port(*core_, *port));
}

Camera& camera(std::string_view name) {
    struct Registry {
        std::mutex mutex;
        std::map<std::string, std::unique_ptr<Camera>, std::less<>> cameras;
    };
    // Never destroyed: a camera lives until the process ends.
    static Registry* const registry = new Registry;
    std::lock_guard guard(registry->mutex);
    // find takes the string_view directly because the map uses the transparent std::less<>.
    auto found = registry->cameras.find(name);
    if (found == registry->cameras.end()) {
        found = registry->cameras
                    .emplace(std::string(name), std::make_unique<Camera>(std::string(name)))
                    .first;
    }
    return *found->second;
}

// Cancels this session's pending transfers and blocks until their completions have returned.
Port::~Port() { core_.closePort(id_); }

ControlOutcome Port::control(const Setup& setup, std::span<std::uint8_t> data,
                             std::uint32_t timeoutMs) {
    return core_.control(id_, setup, data, timeoutMs);
}

std::uint64_t Port::submit(Endpoint endpoint, std::span<std::uint8_t> buffer, Done done) {
    return core_.submit(id_, endpoint, buffer, std::move(done));
}

void Port::cancel(std::uint64_t id) { core_.cancel(id_, id); }

}  // namespace dk::sim
