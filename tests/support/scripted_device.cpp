/*
 * A USB device backend for tests: one State, shared by the ScriptedDevice and every session opened
 * on it, holds a queue of steps per pipe, a log of every transfer, the transfers still pending and
 * the open sessions, all guarded by one mutex. Sessions reach it through a "script" backend
 * registered on first construction and forward control, submit and cancel with their session id.
 * Control transfers complete on the calling thread after waiting out the step's virtual delay;
 * bulk and interrupt transfers complete at once, when a step arrives for a waiting read, or from a
 * timer thread. Completions are collected in a batch and run with the lock released.
 */
#include "support/scripted_device.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <utility>

#include "base/clock.h"

namespace dk::test {

using device::Completion;
using device::TransferId;

namespace {

// One queue and one counter per Kind; indexOf uses the enumerator's position, Control 0 through
// InterruptIn 3, as the array index.
constexpr std::size_t kKinds = 4;

std::size_t indexOf(Kind kind) { return static_cast<std::size_t>(kind); }

SetupPacket registerRequest(std::uint8_t requestType, std::uint8_t code, std::uint16_t length) {
    // Example: registerRead(85, 1) gives {0xC0, 0x0C, 85, 0, 1} and registerWrite(16, 80) gives
    // {0x40, 0x04, 16, 0, 80}; only a length of 0 or 1 selects the second request code.
    return SetupPacket{requestType, static_cast<std::uint8_t>(length > 1 ? 0x04 : 0x0C), code, 0,
                       length};
}

std::string describe(const SetupPacket& s) {
    char text[96];
    // snprintf truncates rather than overrunning if the formatted text outgrows the buffer.
    std::snprintf(text, sizeof text,
                  "{bmRequestType 0x%02X, bRequest 0x%02X, wValue %u, wIndex %u, wLength %u}",
                  s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
    return text;
}

// Compared field by field so checkExpectations can report a mismatch in any of the five fields.
bool sameSetup(const SetupPacket& a, const SetupPacket& b) {
    return a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest &&
           a.wValue == b.wValue && a.wIndex == b.wIndex && a.wLength == b.wLength;
}

// Where two byte strings part, for a failure message.
std::string describeDifference(const Bytes& expected, const Bytes& actual) {
    std::ostringstream out;
    out << "expected " << expected.size() << " bytes, got " << actual.size();
    // The four-iterator mismatch stops at the shorter end, so an offset is printed only when both
    // sides still have a byte there: {1,2,3} against {1,2} reports only the sizes, {1,2,3} against
    // {1,9,3} adds "offset 1: 0x02 != 0x09".
    const auto diff = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    if (diff.first != expected.end() && diff.second != actual.end()) {
        char text[64];
        std::snprintf(text, sizeof text, "; first difference at offset %zu: 0x%02X != 0x%02X",
                      static_cast<std::size_t>(diff.first - expected.begin()), *diff.first,
                      *diff.second);
        out << text;
    }
    return out.str();
}

}  // namespace

SetupPacket registerRead(std::uint8_t code, std::uint16_t length) {
    return registerRequest(0xC0, code, length);
}

SetupPacket registerWrite(std::uint8_t code, std::uint16_t length) {
    return registerRequest(0x40, code, length);
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Control: return "control";
        case Kind::BulkIn: return "bulk-in";
        case Kind::BulkOut: return "bulk-out";
        case Kind::InterruptIn: return "interrupt-in";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

// ----- steps ---------------------------------------------------------------------------------

Step Step::reply(Bytes data) const {
    // Each answer method edits a copy and returns it, so a step built once can be reused in
    // several scripts unchanged.
    Step s = *this;
    s.answer_ = Answer::Data;
    s.data_ = std::move(data);
    return s;
}

// Same as reply; addSteps decides by the step's kind whether sending data is allowed.
Step Step::send(Bytes data) const { return reply(std::move(data)); }

Step Step::accept() const {
    Step s = *this;
    s.answer_ = Answer::Data;
    // Clearing the count lets accept() after acceptOnly() restore full acceptance.
    s.acceptOnly_.reset();
    return s;
}

Step Step::acceptOnly(std::uint32_t count) const {
    Step s = *this;
    s.answer_ = Answer::Data;
    // submit caps the count at the bytes offered: acceptOnly(1000) on a 600-byte write reports
    // 600.
    s.acceptOnly_ = count;
    return s;
}

Step Step::fail(Status status) const {
    Step s = *this;
    s.answer_ = Answer::Fail;
    // The transfer reports this status with zero bytes moved.
    s.failure_ = status;
    return s;
}

Step Step::timeOut() const {
    Step s = *this;
    // addSteps rejects this answer on every pipe but control.
    s.answer_ = Answer::TimeOut;
    return s;
}

Step Step::pendForever() const {
    Step s = *this;
    // addSteps rejects this answer on control, where the transfer must return synchronously.
    s.answer_ = Answer::PendForever;
    return s;
}

Step Step::after(std::uint32_t ms) const {
    Step s = *this;
    // The delay is counted from the moment the step is taken: control start, bulk-out submit, or
    // the matchReads call that hands it to a read.
    s.delayMs_ = ms;
    return s;
}

Step Step::data(Bytes expected) const {
    Step s = *this;
    // Sets the same field as onBulkOut(expected); addSteps rejects it on IN pipes.
    s.expectData_ = std::move(expected);
    return s;
}

Step onControl() { return Step(Kind::Control); }
// An expectation left unset is never checked.
Step onControl(const SetupPacket& expected) {
    Step s(Kind::Control);
    s.expectSetup_ = expected;
    return s;
}
Step onBulkIn() { return Step(Kind::BulkIn); }
Step onBulkIn(std::uint32_t expectedLength) {
    Step s(Kind::BulkIn);
    s.expectLength_ = expectedLength;
    return s;
}
Step onBulkOut() { return Step(Kind::BulkOut); }
Step onBulkOut(Bytes expected) {
    Step s(Kind::BulkOut);
    s.expectData_ = std::move(expected);
    return s;
}
Step onInterrupt() { return Step(Kind::InterruptIn); }
Step onInterrupt(std::uint32_t expectedLength) {
    Step s(Kind::InterruptIn);
    s.expectLength_ = expectedLength;
    return s;
}

std::vector<Step> inPieces(const Bytes& data, std::initializer_list<std::uint32_t> sizes) {
    std::vector<Step> steps;
    std::size_t offset = 0;
    for (const std::uint32_t size : sizes) {
        // Each piece is clipped to what is left: 10 bytes with sizes {4, 8} give steps of 4 and 6
        // bytes; sizes {4, 4} cover only 8 and report "8 of 10 bytes".
        const std::size_t end = std::min(data.size(), offset + size);
        steps.push_back(onBulkIn().send(Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                              data.begin() + static_cast<std::ptrdiff_t>(end))));
        offset = end;
    }
    if (offset != data.size()) {
        ADD_FAILURE() << "inPieces: the sizes add up to " << offset << " of " << data.size()
                      << " bytes";
    }
    return steps;
}

// ----- the device's state, shared with its sessions ------------------------------------------

struct ScriptedDevice::State {
    // The lock and the condition of the device. Shared with the clock's wake function, which
    // the clock may still call after unsubscribe has returned.
    struct Signal {
        std::mutex mutex;
        std::condition_variable cv;
    };

    // A transfer that has not completed yet.
    struct Pending {
        // The owning session, so cancel and closeSession touch only their own transfers.
        std::uint64_t session = 0;
        TransferId id = 0;
        // Index into `log`, which only grows, so the index stays valid when the vector
        // reallocates.
        std::size_t logIndex = 0;
        // Caller-owned memory; finish copies IN data into it only on successful completion.
        std::span<std::uint8_t> buffer;
        Completion done;
        bool waitingForStep = false;    // an IN read no step has taken yet
        bool forever = false;           // completes only by cancellation
        // Meaningful only once the read has its step (or for bulk-out) and it is not `forever`;
        // timerLoop finishes it then.
        std::uint64_t dueAt = 0;        // when it completes with the answer below
        Status status = Status::Completed;
        Bytes inData;                   // bytes an IN read receives
        std::uint32_t count = 0;        // bytes an OUT transfer moved
    };

    // A completion to run once the lock is released.
    struct Finished {
        // Everything needed to call a completion after `pending` has dropped the transfer.
        std::uint64_t session;
        Completion done;
        Status status;
        std::uint32_t transferred;
    };
    using Batch = std::vector<Finished>;

    struct Session {
        // Never cleared: replug leaves sessions opened before the unplug failing with NoDevice.
        bool dead = false;    // unplugged under it
        // closeSession waits for this to reach zero so no callback of the session runs after it
        // returns.
        int completing = 0;   // completions taken out of `pending` and not yet returned
    };

    explicit State(std::string deviceName);
    ~State();

    void addSteps(std::span<const Step> steps);
    device::ControlResult control(std::uint64_t session, const SetupPacket& setup,
                                  std::span<std::uint8_t> data, std::uint32_t timeoutMs);
    TransferId submit(std::uint64_t session, device::Pipe pipe, std::span<std::uint8_t> buffer,
                      Completion done);
    void cancel(std::uint64_t session, TransferId id);
    std::uint64_t openSession();
    void closeSession(std::uint64_t session);
    void unplug();

    // Everything below: with signal->mutex held.
    std::optional<Step> takeStep(Kind kind);
    void checkExpectations(const Step& step, std::size_t number, const Transfer& transfer);
    void matchReads(Batch& batch);
    void finish(std::list<Pending>::iterator it, Status status, Batch& batch);
    void finishDue(Batch& batch);
    std::uint64_t nextDue() const;
    void changed();
    void runBatch(Batch& batch, std::unique_lock<std::mutex>& lock);
    void timerLoop();

    const std::string name;
    const std::shared_ptr<Signal> signal = std::make_shared<Signal>();
    int clockSubscription = 0;
    std::thread timer;

    // Guarded by signal->mutex:
    bool stopping = false;
    // timerLoop records this before sleeping and wakes when it changes, then recomputes the next
    // due time.
    std::uint64_t generation = 0;   // bumped on every change the timer must look at
    bool unplugged = false;
    std::array<std::deque<Step>, kKinds> steps;
    // Steps taken per pipe, giving the 1-based step number in failure messages.
    std::array<std::size_t, kKinds> stepsTaken{};
    std::vector<Transfer> log;
    // A list, so loops can erase the current element while keeping the iterator to the next.
    std::list<Pending> pending;     // in the order the transfers were made
    // Keyed by session id; operator[] inserts a default entry for an id not present.
    std::map<std::uint64_t, Session> sessions;
    std::uint64_t nextSession = 1;
    TransferId nextTransfer = 1;
};

ScriptedDevice::State::State(std::string deviceName) : name(std::move(deviceName)) {
    // The callback holds its own reference to the Signal, so a late call from the clock after
    // State is gone still finds a live mutex and condition.
    clockSubscription = dk::clock::subscribe([signal = signal] {
        std::lock_guard guard(signal->mutex);
        signal->cv.notify_all();
    });
    // Started last in the constructor body, after every other member has been initialised.
    timer = std::thread([this] { timerLoop(); });
}

ScriptedDevice::State::~State() {
    {
        // Setting the flag under the lock means the timer either sees it before sleeping or is
        // woken by the notify.
        std::lock_guard guard(signal->mutex);
        stopping = true;
        signal->cv.notify_all();
    }
    // The thread is joined before unsubscribing; the wake callback can still run afterwards on the
    // shared Signal.
    timer.join();
    dk::clock::unsubscribe(clockSubscription);
}

// Callers hold the mutex; every change to pending or steps that alters the due times must go
// through here.
void ScriptedDevice::State::changed() {
    ++generation;
    signal->cv.notify_all();
}

// Returns nothing on an empty queue, leaving the counter unchanged; otherwise pops the front and
// counts it.
std::optional<Step> ScriptedDevice::State::takeStep(Kind kind) {
    auto& queue = steps[indexOf(kind)];
    if (queue.empty()) return std::nullopt;
    Step step = std::move(queue.front());
    queue.pop_front();
    ++stepsTaken[indexOf(kind)];
    return step;
}

void ScriptedDevice::State::checkExpectations(const Step& step, std::size_t number,
                                              const Transfer& transfer) {
    // Example prefix: "script:cam, bulk-in step 3: ". Mismatches are only reported; the step still
    // answers.
    const std::string where = std::string("script:") + name + ", " + kindName(step.kind_) +
                              " step " + std::to_string(number) + ": ";
    if (step.expectSetup_ && !sameSetup(*step.expectSetup_, transfer.setup)) {
        ADD_FAILURE() << where << "expected setup " << describe(*step.expectSetup_) << ", got "
                      << describe(transfer.setup);
    }
    if (step.expectData_ && *step.expectData_ != transfer.data) {
        ADD_FAILURE() << where << "OUT data differs: "
                      << describeDifference(*step.expectData_, transfer.data);
    }
    if (step.expectLength_ && *step.expectLength_ != transfer.length) {
        ADD_FAILURE() << where << "expected a read of " << *step.expectLength_ << " bytes, got "
                      << transfer.length;
    }
}

// Only a Completed status moves bytes: bulk-out reports its accepted count, an IN read copies
// inData, already trimmed to the buffer, into the caller's buffer; any other status reports 0.
void ScriptedDevice::State::finish(std::list<Pending>::iterator it, Status status, Batch& batch) {
    Transfer& entry = log[it->logIndex];
    std::uint32_t transferred = 0;
    if (status == Status::Completed && entry.kind == Kind::BulkOut) {
        transferred = it->count;
    } else if (status == Status::Completed) {
        std::copy(it->inData.begin(), it->inData.end(), it->buffer.begin());
        transferred = static_cast<std::uint32_t>(it->inData.size());
    }
    entry.completed = true;
    entry.status = status;
    entry.transferred = transferred;
    // Counted before the lock is released, so closeSession cannot finish while this completion is
    // queued.
    ++sessions[it->session].completing;
    batch.push_back({it->session, std::move(it->done), status, transferred});
    // Erasing invalidates only `it`; loops that call finish have already advanced past it.
    pending.erase(it);
    signal->cv.notify_all();
}

// Gives IN reads still waiting the steps of their pipe, oldest read first.
void ScriptedDevice::State::matchReads(Batch& batch) {
    const std::uint64_t now = dk::clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
        // The iterator is advanced first because finish may erase `current`.
        const auto current = it++;
        if (!current->waitingForStep) continue;
        Transfer& entry = log[current->logIndex];
        auto& queue = steps[indexOf(entry.kind)];
        if (queue.empty()) continue;
        // Taken before takeStep increments the counter, so it names the step about to be used.
        const std::size_t number = stepsTaken[indexOf(entry.kind)] + 1;
        Step step = *takeStep(entry.kind);
        checkExpectations(step, number, entry);
        entry.scripted = true;
        current->waitingForStep = false;
        switch (step.answer_) {
            case Step::Answer::Data: {
                const std::size_t n = std::min<std::size_t>(current->buffer.size(),
                                                            step.data_.size());
                // Example: a 64-byte read given a 100-byte step takes 64 bytes; a 36-byte step
                // goes back to the front and the counter is lowered so it keeps the same step
                // number. The remainder carries no delay and no expectations.
                if (n < step.data_.size()) {
                    // The device keeps the rest for the next read: the same step, continued.
                    Step rest(entry.kind);
                    rest.data_.assign(step.data_.begin() + static_cast<std::ptrdiff_t>(n),
                                      step.data_.end());
                    queue.push_front(std::move(rest));
                    --stepsTaken[indexOf(entry.kind)];
                }
                step.data_.resize(n);
                current->inData = std::move(step.data_);
                current->status = Status::Completed;
                break;
            }
            // inData stays empty, so the read moves no bytes.
            case Step::Answer::Fail: current->status = step.failure_; break;
            case Step::Answer::TimeOut:
            // The read stays pending until cancel, closeSession or unplug finishes it.
            case Step::Answer::PendForever: current->forever = true; break;
        }
        // The delay counts from now, so a read pending before the script was added is due that
        // many milliseconds after the script call.
        current->dueAt = now + step.delayMs_;
        if (!current->forever && current->dueAt <= now) finish(current, current->status, batch);
    }
    // Wakes the timer so it picks up any new due time set above.
    changed();
}

void ScriptedDevice::State::finishDue(Batch& batch) {
    const std::uint64_t now = dk::clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
        const auto current = it++;
        // Reads without a step and forever transfers are skipped; they have no due time.
        if (!current->waitingForStep && !current->forever && current->dueAt <= now) {
            finish(current, current->status, batch);
        }
    }
}

std::uint64_t ScriptedDevice::State::nextDue() const {
    // With nothing timed, the timer sleeps until woken by a change, the clock or stopping.
    std::uint64_t next = dk::clock::kForever;
    for (const Pending& p : pending) {
        if (!p.waitingForStep && !p.forever) next = std::min(next, p.dueAt);
    }
    return next;
}

void ScriptedDevice::State::runBatch(Batch& batch, std::unique_lock<std::mutex>& lock) {
    if (batch.empty()) return;
    // Swapping hands the callbacks over and leaves the caller's batch empty for reuse.
    Batch running;
    running.swap(batch);
    // Completions run unlocked so they can submit or cancel on the same device without deadlocking
    // on this non-recursive mutex.
    lock.unlock();
    for (Finished& f : running) f.done(f.status, f.transferred);
    lock.lock();
    // Each returned completion lowers its session's counter; the notify wakes a closeSession
    // waiting for zero.
    for (const Finished& f : running) --sessions[f.session].completing;
    signal->cv.notify_all();
}

void ScriptedDevice::State::timerLoop() {
    std::unique_lock lock(signal->mutex);
    Batch batch;
    while (!stopping) {
        finishDue(batch);
        if (!batch.empty()) {
            runBatch(batch, lock);
            // Loops straight back because the callbacks may have changed pending or moved the
            // clock.
            continue;
        }
        const std::uint64_t seen = generation;
        const std::uint64_t due = nextDue();
        // Sleeps until the earliest due time, a clock notification, a change recorded by
        // `changed`, or shutdown.
        dk::clock::waitUntil(lock, signal->cv, due,
                             [&] { return stopping || generation != seen; });
    }
}

void ScriptedDevice::State::addSteps(std::span<const Step> added) {
    std::unique_lock lock(signal->mutex);
    for (const Step& step : added) {
        const bool out = step.kind_ == Kind::BulkOut;
        const bool in = step.kind_ == Kind::BulkIn || step.kind_ == Kind::InterruptIn;
        const bool control = step.kind_ == Kind::Control;
        const char* wrong = nullptr;
        // A rejected step is reported and skipped while the others in the same call are still
        // queued.
        if (step.answer_ == Step::Answer::TimeOut && !control) wrong = "timeOut() on a bulk pipe";
        if (step.answer_ == Step::Answer::PendForever && control) wrong = "pendForever() on control";
        if (step.acceptOnly_ && !out) wrong = "acceptOnly() on a pipe other than bulk-out";
        if (!step.data_.empty() && out) wrong = "data to send on bulk-out";
        if (step.expectData_ && in) wrong = "expected OUT data on an IN pipe";
        if (wrong) {
            ADD_FAILURE() << "script:" << name << ": " << kindName(step.kind_)
                          << " step not added: " << wrong;
            continue;
        }
        steps[indexOf(step.kind_)].push_back(step);
    }
    Batch batch;
    // Waiting reads take the new steps here; those due at once complete on this thread before
    // script returns.
    matchReads(batch);
    runBatch(batch, lock);
}

device::ControlResult ScriptedDevice::State::control(std::uint64_t session,
                                                     const SetupPacket& setup,
                                                     std::span<std::uint8_t> data,
                                                     std::uint32_t timeoutMs) {
    std::unique_lock lock(signal->mutex);
    const std::uint64_t start = dk::clock::now();
    const std::uint64_t deadline = dk::clock::deadlineAfter(timeoutMs);
    // Bytes of the data stage actually exchanged: wLength 80 with a 64-byte span gives 64.
    const std::size_t stage = std::min<std::size_t>(setup.wLength, data.size());

    Transfer entry;
    entry.kind = Kind::Control;
    entry.setup = setup;
    entry.length = setup.wLength;
    entry.at = start;
    // Only OUT data is recorded; IN transfers log an empty data vector.
    if (!setup.isIn()) entry.data.assign(data.data(), data.data() + stage);
    // Logged before any check, so even refused or stalled transfers appear in transfers().
    log.push_back(entry);
    const std::size_t logIndex = log.size() - 1;
    signal->cv.notify_all();

    // Writes by index because other threads may push to `log` during the wait below and reallocate
    // it.
    auto complete = [&](Status status, std::uint32_t transferred) {
        log[logIndex].completed = true;
        log[logIndex].status = status;
        log[logIndex].transferred = transferred;
        signal->cv.notify_all();
        return device::ControlResult{status, transferred};
    };
    auto gone = [&] { return sessions[session].dead; };
    if (gone()) return complete(Status::NoDevice, 0);

    const std::size_t number = stepsTaken[indexOf(Kind::Control)] + 1;
    const std::optional<Step> step = takeStep(Kind::Control);
    // No step left: the transfer stalls and stays unscripted, which allConsumed reports.
    if (!step) return complete(Status::Stalled, 0);
    log[logIndex].scripted = true;
    checkExpectations(*step, number, log[logIndex]);

    // The answer comes `delayMs_` after the request, or never; the transfer gives up at its bound.
    const std::uint64_t answerAt =
        step->answer_ == Step::Answer::TimeOut ? dk::clock::kForever : start + step->delayMs_;
    // Example: a step with after(500) and a 200 ms bound waits until start+200 and returns
    // TimedOut; with a 1000 ms bound it completes at start+500. A zero delay skips the wait.
    if (answerAt > dk::clock::now()) {
        const bool ended = dk::clock::waitUntil(
            lock, signal->cv, std::min(answerAt, deadline),
            [&] { return gone() || dk::clock::now() >= answerAt; });
        // An unplug during the wait is reported as NoDevice even if the bound also ran out.
        if (gone()) return complete(Status::NoDevice, 0);
        if (!ended) return complete(Status::TimedOut, 0);
    }
    if (step->answer_ == Step::Answer::Fail) return complete(step->failure_, 0);
    // An OUT transfer reports the whole data stage as taken, whatever data the step holds.
    if (!setup.isIn()) return complete(Status::Completed, static_cast<std::uint32_t>(stage));
    // An IN reply is clipped to the data stage: a 3-byte reply to wLength 1 returns 1 byte.
    const std::size_t n = std::min(stage, step->data_.size());
    std::copy_n(step->data_.begin(), n, data.begin());
    return complete(Status::Completed, static_cast<std::uint32_t>(n));
}

TransferId ScriptedDevice::State::submit(std::uint64_t session, device::Pipe pipe,
                                         std::span<std::uint8_t> buffer, Completion done) {
    std::unique_lock lock(signal->mutex);
    // Any pipe other than the two bulk pipes is treated as interrupt-in.
    const Kind kind = pipe == device::Pipe::BulkIn    ? Kind::BulkIn
                      : pipe == device::Pipe::BulkOut ? Kind::BulkOut
                                                      : Kind::InterruptIn;
    Transfer entry;
    entry.kind = kind;
    entry.length = static_cast<std::uint32_t>(buffer.size());
    entry.at = dk::clock::now();
    // Bulk-out bytes are copied at submit, so the log keeps them even if the caller reuses the
    // buffer.
    if (kind == Kind::BulkOut) entry.data.assign(buffer.begin(), buffer.end());
    log.push_back(entry);

    Pending transfer;
    transfer.session = session;
    transfer.id = nextTransfer++;
    transfer.logIndex = log.size() - 1;
    transfer.buffer = buffer;
    transfer.done = std::move(done);
    transfer.dueAt = entry.at;
    const TransferId id = transfer.id;
    pending.push_back(std::move(transfer));
    const auto it = std::prev(pending.end());

    Batch batch;
    if (sessions[session].dead) {
        // The completion runs before submit returns, with NoDevice and no bytes.
        finish(it, Status::NoDevice, batch);
    } else if (kind != Kind::BulkOut) {
        it->waitingForStep = true;
        matchReads(batch);
    } else {
        const std::size_t number = stepsTaken[indexOf(kind)] + 1;
        const std::optional<Step> step = takeStep(kind);
        // Without a step the write completes at once with every byte accepted, logged as
        // unscripted.
        it->count = entry.length;
        if (step) {
            log[it->logIndex].scripted = true;
            checkExpectations(*step, number, log[it->logIndex]);
            if (step->acceptOnly_) it->count = std::min(*step->acceptOnly_, entry.length);
            if (step->answer_ == Step::Answer::Fail) it->status = step->failure_;
            it->forever = step->answer_ == Step::Answer::PendForever;
            it->dueAt += step->delayMs_;
        }
        // With no delay the completion runs inside submit, before the caller has received the
        // returned id.
        if (!it->forever && it->dueAt <= dk::clock::now()) finish(it, it->status, batch);
        changed();
    }
    runBatch(batch, lock);
    return id;
}

void ScriptedDevice::State::cancel(std::uint64_t session, TransferId id) {
    std::unique_lock lock(signal->mutex);
    // Matching the session too means one session cannot cancel another's transfer.
    const auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) {
        return p.id == id && p.session == session;
    });
    // An id already completed, or never issued, is ignored.
    if (it == pending.end()) return;
    Batch batch;
    // A step already taken by this transfer stays spent.
    finish(it, Status::Cancelled, batch);
    changed();
    runBatch(batch, lock);
}

std::uint64_t ScriptedDevice::State::openSession() {
    std::lock_guard guard(signal->mutex);
    // Ids start at 1 and are never reused.
    const std::uint64_t id = nextSession++;
    sessions[id];
    return id;
}

void ScriptedDevice::State::closeSession(std::uint64_t session) {
    std::unique_lock lock(signal->mutex);
    Batch batch;
    for (auto it = pending.begin(); it != pending.end();) {
        const auto current = it++;
        if (current->session == session) finish(current, Status::Cancelled, batch);
    }
    changed();
    runBatch(batch, lock);
    // Completions other threads have taken out but not yet returned from.
    signal->cv.wait(lock, [&] { return sessions[session].completing == 0; });
    sessions.erase(session);
}

void ScriptedDevice::State::unplug() {
    std::unique_lock lock(signal->mutex);
    unplugged = true;
    // Only sessions existing now are marked; sessions opened after replug start alive.
    for (auto& entry : sessions) entry.second.dead = true;
    Batch batch;
    while (!pending.empty()) finish(pending.begin(), Status::NoDevice, batch);
    changed();
    runBatch(batch, lock);
}

// ----- sessions and the "script" backend -----------------------------------------------------

namespace {

// A session registers itself on construction and closes on destruction; its shared reference keeps
// State alive after the ScriptedDevice is destroyed.
class ScriptedSession final : public device::UsbDevice {
public:
    explicit ScriptedSession(std::shared_ptr<ScriptedDevice::State> state)
        : state_(std::move(state)), id_(state_->openSession()) {}
    ~ScriptedSession() override { state_->closeSession(id_); }

    device::ControlResult control(const SetupPacket& setup, std::span<std::uint8_t> data,
                                  std::uint32_t timeoutMs) override {
        return state_->control(id_, setup, data, timeoutMs);
    }
    TransferId submit(device::Pipe pipe, std::span<std::uint8_t> buffer,
                      Completion done) override {
        return state_->submit(id_, pipe, buffer, std::move(done));
    }
    void cancel(TransferId id) override { state_->cancel(id_, id); }

private:
    const std::shared_ptr<ScriptedDevice::State> state_;
    const std::uint64_t id_;
};

struct Devices {
    std::mutex mutex;
    // Weak references, so the registry alone never keeps a device alive; std::less<> allows lookup
    // by string_view without building a string.
    std::map<std::string, std::weak_ptr<ScriptedDevice::State>, std::less<>> byName;
};

Devices& devices() {
    // A function-local static, created on first use.
    static Devices d;
    return d;
}

std::unique_ptr<device::UsbDevice> openScripted(std::string_view name) {
    std::shared_ptr<ScriptedDevice::State> state;
    {
        Devices& d = devices();
        std::lock_guard guard(d.mutex);
        const auto found = d.byName.find(name);
        // A device already destroyed yields an empty pointer here and the open is refused.
        if (found != d.byName.end()) state = found->second.lock();
    }
    if (!state) return nullptr;
    {
        std::lock_guard guard(state->signal->mutex);
        // Checked under the device's own lock after the registry lock is released; an unplugged
        // device refuses new sessions.
        if (state->unplugged) return nullptr;
    }
    return std::make_unique<ScriptedSession>(std::move(state));
}

}  // namespace

// ----- ScriptedDevice ------------------------------------------------------------------------

ScriptedDevice::ScriptedDevice(std::string name)
    : path_("script:" + name), state_(std::make_shared<State>(name)) {
    static std::once_flag registered;
    // The backend is registered once per process, however many devices are made.
    std::call_once(registered, [] { device::registerBackend("script", openScripted); });
    Devices& d = devices();
    std::lock_guard guard(d.mutex);
    auto& slot = d.byName[name];
    // The new device still takes the slot after the failure is reported.
    if (!slot.expired()) ADD_FAILURE() << "a scripted device named " << name << " exists already";
    slot = state_;
}

ScriptedDevice::~ScriptedDevice() {
    Devices& d = devices();
    std::lock_guard guard(d.mutex);
    const auto found = d.byName.find(state_->name);
    // Erased only if the slot still names this device, so a later device that took over the name
    // stays registered.
    if (found != d.byName.end() && found->second.lock() == state_) d.byName.erase(found);
}

void ScriptedDevice::script(std::initializer_list<Step> steps) {
    state_->addSteps(std::span<const Step>(steps.begin(), steps.size()));
}

void ScriptedDevice::script(const std::vector<Step>& steps) { state_->addSteps(steps); }

::testing::AssertionResult ScriptedDevice::allConsumed() const {
    std::lock_guard guard(state_->signal->mutex);
    std::ostringstream problems;
    for (std::size_t k = 0; k < kKinds; ++k) {
        if (!state_->steps[k].empty()) {
            problems << "\n  " << state_->steps[k].size() << " " << kindName(static_cast<Kind>(k))
                     << " step(s) not taken";
        }
    }
    for (std::size_t i = 0; i < state_->log.size(); ++i) {
        const Transfer& t = state_->log[i];
        // IN reads are never flagged: without a step they stay pending instead of getting a
        // default answer.
        if (t.scripted || (t.kind != Kind::Control && t.kind != Kind::BulkOut)) continue;
        problems << "\n  transfer " << i << " (" << kindName(t.kind) << ", " << t.length
                 << " bytes";
        if (t.kind == Kind::Control) problems << ", setup " << describe(t.setup);
        problems << ") was not scripted";
    }
    const std::string text = problems.str();
    if (text.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path_ << ":" << text;
}

std::vector<Transfer> ScriptedDevice::transfers() const {
    std::lock_guard guard(state_->signal->mutex);
    // A copy taken under the lock, safe to inspect while transfers continue.
    return state_->log;
}

std::vector<Transfer> ScriptedDevice::transfers(Kind kind) const {
    std::lock_guard guard(state_->signal->mutex);
    std::vector<Transfer> selected;
    std::copy_if(state_->log.begin(), state_->log.end(), std::back_inserter(selected),
                 [kind](const Transfer& t) { return t.kind == kind; });
    return selected;
}

std::size_t ScriptedDevice::pending(Kind kind) const {
    std::lock_guard guard(state_->signal->mutex);
    // Counts from the log, so a control transfer still waiting for its answer counts too.
    return static_cast<std::size_t>(
        std::count_if(state_->log.begin(), state_->log.end(),
                      [kind](const Transfer& t) { return t.kind == kind && !t.completed; }));
}

bool ScriptedDevice::waitForTransfers(Kind kind, std::size_t count,
                                      std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->signal->mutex);
    // Real-time wait on the shared condition, which the log push in control and every finish or
    // change notifies.
    return state_->signal->cv.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(
                   std::count_if(state_->log.begin(), state_->log.end(),
                                 [kind](const Transfer& t) { return t.kind == kind; })) >= count;
    });
}

void ScriptedDevice::unplug() { state_->unplug(); }

void ScriptedDevice::replug() {
    std::lock_guard guard(state_->signal->mutex);
    // Only lets new sessions open; it needs no wake-up since nothing waits on this flag.
    state_->unplugged = false;
}

std::size_t ScriptedDevice::openSessions() const {
    std::lock_guard guard(state_->signal->mutex);
    // Sessions are removed only when closeSession completes, so dead sessions still open are
    // counted.
    return state_->sessions.size();
}

}  // namespace dk::test
