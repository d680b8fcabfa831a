#include "sim/usbip/urb_session.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "sim/control.h"
#include "sim/usbip/messages.h"

namespace dk::sim::usbip {
namespace {

std::int32_t urbStatusOf(Status status) {
    switch (status) {
        case Status::Ok: return urb_status::kOk;
        case Status::Stalled: return urb_status::kStall;
        case Status::Cancelled: return urb_status::kConnReset;
        case Status::NoDevice: return urb_status::kShutdown;
        case Status::TimedOut: return urb_status::kTimedOut;
    }
    return urb_status::kStall;
}

// An URB between its CMD_SUBMIT and the end of its transfer on the camera.
struct Urb {
    Endpoint endpoint = Endpoint::Control;
    bool in = false;  // data comes back in RET_SUBMIT
    Setup setup;
    Bytes buffer;                               // IN: receives the data; OUT: holds it
    std::optional<std::uint64_t> transfer;      // the camera's id of a pipe transfer
    bool unlinked = false;                      // no RET_SUBMIT goes out for it any more
    std::optional<std::uint32_t> unlinkAnswer;  // the RET_UNLINK to send when it ends
};

Bytes retUnlink(std::uint32_t seqnum, std::int32_t status) {
    const auto header = encodeRetUnlink(seqnum, status);
    return Bytes(header.begin(), header.end());
}

class Session {
public:
    Session(const Socket& socket, ExportedCamera& camera, std::unique_ptr<Port> port,
            const Log& log)
        : socket_(socket), camera_(camera), port_(std::move(port)), log_(log) {}

    void serve() {
        try {
            controlThread_ = std::thread([this] { runControls(); });
            writerThread_ = std::thread([this] { runWriter(); });
            readCommands();
        } catch (const std::system_error&) {
            log_("no thread for the session");
        }
        {
            std::lock_guard guard(mutex_);
            closeLocked({});
        }
        // A control transfer running on the camera ends within its bound; then closing the
        // port cancels the pipe transfers and waits for their completions, which drop their
        // outcomes now that the session is closing.
        if (controlThread_.joinable()) controlThread_.join();
        port_.reset();
        if (writerThread_.joinable()) writerThread_.join();
    }

private:
    void readCommands() {
        while (readCommand()) {
        }
    }

    // Reads and carries out one command; false when the session ends.
    bool readCommand() {
        std::array<std::uint8_t, kUrbHeaderSize> header{};
        // Idle between commands for as long as the client likes; a command once begun must
        // arrive whole in time.
        const Io first = readExact(socket_.fd(), std::span(header).first(1), dk::clock::kForever);
        if (first != Io::Ok) return ended(first);
        const Io rest = readExact(socket_.fd(), std::span(header).subspan(1), messageDeadline());
        if (rest != Io::Ok) return ended(rest);

        const auto command = decodeUrbCommand(header);
        if (const auto* bad = std::get_if<Malformed>(&command)) return malformed(bad->reason);
        if (const auto* unlink = std::get_if<UnlinkCommand>(&command)) {
            if (unlink->devid != camera_.devid()) return malformed("device id of an unlink");
            return handleUnlink(*unlink);
        }
        return handleSubmit(std::get<SubmitCommand>(command));
    }

    bool handleSubmit(const SubmitCommand& command) {
        if (command.devid != camera_.devid()) return malformed("device id of a submit");
        const bool headerIn = command.direction == kDirIn;
        const std::optional<Endpoint> endpoint = ExportedCamera::endpointFor(command.ep, headerIn);
        if (!endpoint) return malformed("no endpoint " + std::to_string(command.ep));

        Urb urb;
        urb.endpoint = *endpoint;
        urb.setup = command.setup;
        std::size_t bufferSize = command.transferLength;
        if (*endpoint == Endpoint::Control) {
            // The data stage goes the way the setup packet says; the header must agree when
            // there is one.
            urb.in = command.setup.isIn() && command.setup.length > 0;
            if (command.transferLength > 0 && (command.setup.length == 0 || urb.in != headerIn)) {
                return malformed("control direction");
            }
            if (urb.in) bufferSize = std::min<std::size_t>(bufferSize, command.setup.length);
        } else {
            urb.in = headerIn;
        }
        {
            std::lock_guard guard(mutex_);
            if (urbs_.contains(command.seqnum)) return malformedLocked("sequence number in use");
            if (!admitLocked(bufferSize, urbs_.size() + 1)) return false;
            bytesHeld_ += bufferSize;
        }
        urb.buffer.resize(bufferSize);
        if (!urb.in && bufferSize > 0) {
            const Io io = readExact(socket_.fd(), urb.buffer, messageDeadline());
            if (io != Io::Ok) return ended(io);
        }

        const std::uint32_t seqnum = command.seqnum;
        std::unique_lock lock(mutex_);
        if (closing_) return false;
        Urb& stored = urbs_.emplace(seqnum, std::move(urb)).first->second;
        if (stored.endpoint == Endpoint::Control) {
            controls_.push_back(seqnum);
            changed_.notify_all();
            return true;
        }
        // The map's nodes stay put, so the camera may hold the buffer until it completes.
        const std::span<std::uint8_t> buffer(stored.buffer);
        const Endpoint pipe = stored.endpoint;
        lock.unlock();
        const std::uint64_t id = port_->submit(
            pipe, buffer,
            [this, seqnum](Status status, std::uint32_t n) { finish(seqnum, status, n); });
        lock.lock();
        if (const auto found = urbs_.find(seqnum); found != urbs_.end())
            found->second.transfer = id;
        return true;
    }

    bool handleUnlink(const UnlinkCommand& command) {
        std::optional<std::uint64_t> cancel;
        {
            std::lock_guard guard(mutex_);
            if (!admitLocked(kUrbHeaderSize, urbs_.size())) return false;
            const auto found = urbs_.find(command.victim);
            if (found == urbs_.end() || found->second.unlinked) {
                // Already answered: its RET_SUBMIT went out first.
                queueLocked(retUnlink(command.seqnum, urb_status::kOk));
                return true;
            }
            Urb& victim = found->second;
            victim.unlinked = true;
            const auto queued = std::find(controls_.begin(), controls_.end(), command.victim);
            if (queued != controls_.end()) {
                controls_.erase(queued);
                eraseLocked(found);
                queueLocked(retUnlink(command.seqnum, urb_status::kConnReset));
            } else if (victim.endpoint == Endpoint::Control) {
                // The camera cannot abandon a control transfer it is answering; the client may
                // forget it now, and its outcome is dropped.
                queueLocked(retUnlink(command.seqnum, urb_status::kConnReset));
            } else {
                // Answered when the camera has let go of the transfer, with its final status.
                victim.unlinkAnswer = command.seqnum;
                cancel = victim.transfer;
            }
        }
        if (cancel) port_->cancel(*cancel);
        return true;
    }

    // The camera finished an URB's transfer (any thread, no camera lock held).
    void finish(std::uint32_t seqnum, Status status, std::uint32_t transferred) {
        std::lock_guard guard(mutex_);
        const auto found = urbs_.find(seqnum);
        if (found == urbs_.end()) return;
        const Urb& urb = found->second;
        if (closing_) {
            // Nobody is told any more.
        } else if (status == Status::NoDevice) {
            closeLocked("the camera is gone");
        } else if (urb.unlinkAnswer) {
            // As the Linux server: RET_UNLINK alone, with the transfer's final status (0 when it
            // had completed; its data is then lost).
            queueLocked(retUnlink(*urb.unlinkAnswer, urbStatusOf(status)));
        } else if (!urb.unlinked) {
            std::uint32_t actual = status == Status::Ok ? transferred : 0;
            std::span<const std::uint8_t> data;
            if (urb.in) {
                actual = std::min(actual, static_cast<std::uint32_t>(urb.buffer.size()));
                data = std::span(urb.buffer).first(actual);
            }
            queueLocked(encodeRetSubmit(seqnum, urbStatusOf(status), actual, data));
        }
        eraseLocked(found);
    }

    void runControls() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return closing_ || !controls_.empty(); });
            if (closing_) return;
            const std::uint32_t seqnum = controls_.front();
            controls_.pop_front();
            Urb& urb = urbs_.at(seqnum);
            const Setup setup = urb.setup;
            const std::span<std::uint8_t> buffer(urb.buffer);
            lock.unlock();
            const ControlOutcome outcome = answerControl(setup, buffer);
            finish(seqnum, outcome.status, outcome.transferred);
        }
    }

    // Standard requests are the server's (see exported_camera.h); the others go to the camera.
    ControlOutcome answerControl(const Setup& setup, std::span<std::uint8_t> buffer) {
        std::optional<ControlReply> reply = camera_.standardRequest(setup);
        if (!reply) return port_->control(setup, buffer, kControlBoundMs);
        if (!CameraControl(camera_.camera()).plugged()) return {Status::NoDevice, 0};
        if (reply->stall) return {Status::Stalled, 0};
        if (!setup.isIn()) return {Status::Ok, 0};
        const std::size_t n = std::min(reply->data.size(), buffer.size());
        std::copy_n(reply->data.begin(), n, buffer.begin());
        return {Status::Ok, static_cast<std::uint32_t>(n)};
    }

    void runWriter() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return closing_ || !outgoing_.empty(); });
            if (closing_) return;
            const Bytes message = std::move(outgoing_.front());
            outgoing_.pop_front();
            lock.unlock();
            const Io io = writeAll(socket_.fd(), message);
            lock.lock();
            bytesHeld_ -= message.size();
            if (io != Io::Ok) closeLocked("the client stopped reading");
        }
    }

    // ----- with mutex_ held -----

    // Whether the connection may hold `bytes` more with `urbs` URBs; closes it when not.
    bool admitLocked(std::size_t bytes, std::size_t urbs) {
        if (urbs <= kMaxUrbsInFlight && bytesHeld_ + bytes <= kMaxBytesHeld) return true;
        closeLocked("the client exceeds its limits (" + std::to_string(urbs) + " URBs, " +
                    std::to_string(bytesHeld_ + bytes) + " bytes)");
        return false;
    }

    void eraseLocked(std::map<std::uint32_t, Urb>::iterator urb) {
        bytesHeld_ -= urb->second.buffer.size();
        urbs_.erase(urb);
    }

    void queueLocked(Bytes message) {
        bytesHeld_ += message.size();
        outgoing_.push_back(std::move(message));
        changed_.notify_all();
    }

    // Ends the session: the threads stop, the socket's reads and writes return. An empty
    // reason logs nothing (the reader has said why already).
    void closeLocked(const std::string& reason) {
        if (closing_) return;
        closing_ = true;
        if (!reason.empty()) log_(reason);
        socket_.shutdown();
        changed_.notify_all();
    }

    // ----- reader helpers -----

    static std::uint64_t messageDeadline() { return dk::clock::deadlineAfter(kMessageTimeoutMs); }

    // The session ends: the reads stopped with `io`. Returns false, for the reader.
    bool ended(Io io) {
        std::lock_guard guard(mutex_);
        switch (io) {
            case Io::Closed: closeLocked("the connection was closed"); break;
            case Io::TimedOut: closeLocked("the client stopped in the middle of a command"); break;
            default: closeLocked("the connection failed"); break;
        }
        return false;
    }

    bool malformed(const std::string& reason) {
        std::lock_guard guard(mutex_);
        return malformedLocked(reason);
    }

    bool malformedLocked(const std::string& reason) {
        closeLocked("malformed command: " + reason);
        return false;
    }

    const Socket& socket_;
    ExportedCamera& camera_;
    std::unique_ptr<Port> port_;
    const Log& log_;
    std::thread controlThread_;
    std::thread writerThread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    std::map<std::uint32_t, Urb> urbs_;   // by seqnum
    std::deque<std::uint32_t> controls_;  // control URBs not yet begun, in order
    std::deque<Bytes> outgoing_;          // answers not yet sent, in order
    std::size_t bytesHeld_ = 0;           // URB buffers and answers not yet sent
    bool closing_ = false;
};

}  // namespace

void serveUrbs(const Socket& socket, ExportedCamera& camera, std::unique_ptr<Port> port,
               const Log& log) {
    Session(socket, camera, std::move(port), log).serve();
}

}  // namespace dk::sim::usbip
