#include "device/usbip_backend.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "device/usbip_socket.h"
#include "device/usbip_wire.h"

namespace dk::device {
namespace {

using usbip::Connection;
using usbip::Io;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint16_t kConfigurationDescriptor = 0x0200;
constexpr std::size_t kMaxConfigurationLength = 4096;
constexpr std::uint32_t kSpeedHigh = 3;

// The endpoints of the device's first interface with a bulk pair (numbers without the direction
// bit; 0: the device has none) and the interrupt URBs' interval as Linux drivers fill it in.
struct Endpoints {
    std::uint32_t bulkIn = 0;
    std::uint32_t bulkOut = 0;
    std::uint32_t interruptIn = 0;
    std::uint32_t interval = 0;
};

// Walks a configuration descriptor (untrusted: every descriptor's length is checked against
// what is left). Nullopt when it is malformed or has no interface with both bulk pipes.
std::optional<Endpoints> findEndpoints(std::span<const std::uint8_t> configuration,
                                       std::uint32_t speed) {
    std::optional<Endpoints> found;
    Endpoints current;
    bool inAlternateZero = false;
    for (std::size_t at = 0; at + 2 <= configuration.size();) {
        const std::uint8_t length = configuration[at];
        const std::uint8_t type = configuration[at + 1];
        if (length < 2 || at + length > configuration.size()) return std::nullopt;
        if (type == 4 && length >= 9) {  // interface
            if (!found && current.bulkIn != 0 && current.bulkOut != 0) found = current;
            current = {};
            inAlternateZero = configuration[at + 3] == 0;
        } else if (type == 5 && length >= 7 && inAlternateZero) {  // endpoint
            const std::uint8_t address = configuration[at + 2];
            const std::uint8_t kind = configuration[at + 3] & 0x03;
            const std::uint32_t number = address & 0x0F;
            const bool in = (address & 0x80) != 0;
            if (kind == 2 && in && current.bulkIn == 0) current.bulkIn = number;
            if (kind == 2 && !in && current.bulkOut == 0) current.bulkOut = number;
            if (kind == 3 && in && current.interruptIn == 0) {
                current.interruptIn = number;
                // High speed counts 2^(bInterval-1) microframes, the slower speeds frames.
                const std::uint8_t interval = std::max<std::uint8_t>(configuration[at + 6], 1);
                current.interval =
                    speed >= kSpeedHigh ? 1u << std::min<std::uint8_t>(interval - 1, 15) : interval;
            }
        }
        at += length;
    }
    if (!found && current.bulkIn != 0 && current.bulkOut != 0) found = current;
    return found;
}

// Transfer ids are unique in the process, so that an id of one session never names a transfer
// of another.
TransferId nextTransferId() {
    static std::atomic<TransferId> next{1};
    return next++;
}

Status statusOf(std::int32_t urbStatus) {
    switch (urbStatus) {
        case usbip::urb_status::kOk: return Status::Completed;
        case usbip::urb_status::kStall: return Status::Stalled;
        case usbip::urb_status::kConnReset:
        case usbip::urb_status::kNoEntry: return Status::Cancelled;
        case usbip::urb_status::kShutdown:
        case usbip::urb_status::kNoDevice: return Status::NoDevice;
        case usbip::urb_status::kTimedOut: return Status::TimedOut;
        default: return Status::Error;
    }
}

std::array<std::uint8_t, 8> setupBytes(const SetupPacket& setup) {
    return {setup.bmRequestType,
            setup.bRequest,
            static_cast<std::uint8_t>(setup.wValue),
            static_cast<std::uint8_t>(setup.wValue >> 8),
            static_cast<std::uint8_t>(setup.wIndex),
            static_cast<std::uint8_t>(setup.wIndex >> 8),
            static_cast<std::uint8_t>(setup.wLength),
            static_cast<std::uint8_t>(setup.wLength >> 8)};
}

class UsbipDevice final : public UsbDevice {
public:
    UsbipDevice(Connection connection, std::uint32_t devid, std::uint32_t speed)
        : connection_(std::move(connection)), devid_(devid), speed_(speed) {
        clockSubscription_ = dk::clock::subscribe([this] {
            std::lock_guard guard(mutex_);
            changed_.notify_all();
        });
    }

    // Starts the receiver and the writer; false when the system has no thread to give.
    bool start() {
        try {
            receiver_ = std::thread([this] { receive(); });
            writer_ = std::thread([this] { write(); });
            return true;
        } catch (const std::system_error&) {
            return false;  // the destructor ends the one that started
        }
    }

    ~UsbipDevice() override {
        std::vector<Completion> cancelled;
        {
            std::lock_guard guard(mutex_);
            closing_ = true;
            for (auto& [seqnum, urb] : pending_) {
                if (urb.done) cancelled.push_back(std::move(urb.done));
            }
            pending_.clear();
            changed_.notify_all();
        }
        for (Completion& done : cancelled) done(Status::Cancelled, 0);
        // The receiver may be running a completion right now; joining waits for it.
        connection_.shutdown();
        if (receiver_.joinable()) receiver_.join();
        if (writer_.joinable()) writer_.join();
        dk::clock::unsubscribe(clockSubscription_);
    }

    // Reads the configuration and finds the endpoints, and selects the configuration when
    // `configure` (the server has not); false when the device has no bulk pair or does not
    // answer by `deadline`.
    bool discover(bool configure, std::uint64_t deadline) {
        std::array<std::uint8_t, 9> head{};
        if (control(getConfiguration(head.size()), head, timeLeft(deadline)).transferred < 4) {
            return false;
        }
        const std::size_t total =
            std::min<std::size_t>(head[2] | head[3] << 8, kMaxConfigurationLength);
        Bytes configuration(total);
        const ControlResult read = control(getConfiguration(static_cast<std::uint16_t>(total)),
                                           configuration, timeLeft(deadline));
        if (read.status != Status::Completed) return false;
        configuration.resize(read.transferred);
        if (configuration.size() < 9 || configuration[1] != 2) return false;
        const std::optional<Endpoints> endpoints = findEndpoints(configuration, speed_);
        if (!endpoints) return false;
        if (configure) {
            const SetupPacket set{0x00, kSetConfiguration, configuration[5], 0, 0};
            if (control(set, {}, timeLeft(deadline)).status != Status::Completed) return false;
        }
        std::lock_guard guard(mutex_);
        endpoints_ = *endpoints;
        return true;
    }

    ControlResult control(const SetupPacket& setup, std::span<std::uint8_t> data,
                          std::uint32_t timeoutMs) override {
        const std::uint64_t deadline = dk::clock::deadlineAfter(timeoutMs);
        const auto stage =
            static_cast<std::uint32_t>(std::min<std::size_t>(setup.wLength, data.size()));
        // Linux sends a control transfer without a data stage on the OUT pipe.
        const bool in = setup.isIn() && setup.wLength > 0;
        ControlWait wait{data.first(stage), std::nullopt};

        std::unique_lock lock(mutex_);
        if (dead_) return {Status::NoDevice, 0};
        if (!admitLocked(in ? 0 : stage)) return {Status::Error, 0};
        const std::uint32_t seqnum = nextSeqnumLocked();
        usbip::SubmitCommand command;
        command.seqnum = seqnum;
        command.devid = devid_;
        command.in = in;
        command.transferFlags = in ? usbip::kTransferFlagDirIn : 0;
        command.transferLength = stage;
        command.setup = setupBytes(setup);
        pending_.emplace(seqnum, Urb{0, in, stage, wait.data, {}, &wait});
        queueLocked(usbip::encodeSubmit(command, in ? std::span<const std::uint8_t>() : wait.data));

        if (dk::clock::waitUntil(lock, changed_, deadline,
                                 [&] { return wait.result.has_value(); })) {
            return *wait.result;
        }
        // The bound ran out: the answer, if it comes, is dropped.
        unlinkLocked(pending_.find(seqnum));
        return {Status::TimedOut, 0};
    }

    TransferId submit(Pipe pipe, std::span<std::uint8_t> buffer, Completion done) override {
        const TransferId id = nextTransferId();
        std::unique_lock lock(mutex_);
        const bool in = pipe != Pipe::BulkOut;
        const std::uint32_t ep = pipe == Pipe::BulkIn    ? endpoints_.bulkIn
                                 : pipe == Pipe::BulkOut ? endpoints_.bulkOut
                                                         : endpoints_.interruptIn;
        std::optional<Status> failure;
        if (dead_) {
            failure = Status::NoDevice;
        } else if (ep == 0 || buffer.size() > usbip::kMaxTransferLength ||
                   !admitLocked(in ? 0 : buffer.size())) {
            failure = Status::Error;
        }
        if (failure) {
            lock.unlock();
            done(*failure, 0);
            return id;
        }
        const std::uint32_t seqnum = nextSeqnumLocked();
        const auto length = static_cast<std::uint32_t>(buffer.size());
        usbip::SubmitCommand command;
        command.seqnum = seqnum;
        command.devid = devid_;
        command.in = in;
        command.ep = ep;
        command.transferFlags = in ? usbip::kTransferFlagDirIn : 0;
        command.transferLength = length;
        command.interval = pipe == Pipe::InterruptIn ? endpoints_.interval : 0;
        pending_.emplace(seqnum, Urb{id, in, length, buffer, std::move(done), nullptr});
        // The OUT data is copied: a cancelled transfer's buffer is the caller's again at once.
        queueLocked(usbip::encodeSubmit(command, in ? std::span<const std::uint8_t>() : buffer));
        return id;
    }

    void cancel(TransferId id) override {
        std::unique_lock lock(mutex_);
        const auto found = std::find_if(pending_.begin(), pending_.end(), [id](const auto& entry) {
            return entry.second.control == nullptr && entry.second.id == id;
        });
        if (found == pending_.end()) return;
        Completion done = std::move(found->second.done);
        unlinkLocked(found);
        lock.unlock();
        done(Status::Cancelled, 0);
    }

private:
    // A control transfer's caller waits on this.
    struct ControlWait {
        std::span<std::uint8_t> data;
        std::optional<ControlResult> result;
    };

    // A CMD_SUBMIT not yet answered (or cancelled).
    struct Urb {
        TransferId id = 0;
        bool in = false;
        std::uint32_t length = 0;
        std::span<std::uint8_t> buffer;  // IN data goes here
        Completion done;                 // pipe transfers
        ControlWait* control = nullptr;  // control transfers
    };

    // An URB unlinked and not yet fully answered: its RET_SUBMIT may still come (to be read
    // and dropped), its RET_UNLINK will.
    struct Unlinked {
        bool in = false;
        std::uint32_t length = 0;
        bool answered = false;  // its RET_SUBMIT came
    };

    static SetupPacket getConfiguration(std::size_t length) {
        return {0x80, kGetDescriptor, kConfigurationDescriptor, 0,
                static_cast<std::uint16_t>(length)};
    }

    static std::uint32_t timeLeft(std::uint64_t deadline) {
        const std::uint64_t now = dk::clock::now();
        return now >= deadline ? 0
                               : static_cast<std::uint32_t>(
                                     std::min<std::uint64_t>(deadline - now, 0xFFFFFFFE));
    }

    // ----- the receiver thread -----

    void receive() {
        Bytes staging;  // an IN answer's data, until its URB is known to still want it
        for (;;) {
            std::array<std::uint8_t, usbip::kUrbHeaderSize> header{};
            if (usbip::readExact(connection_.fd(), header, dk::clock::kForever) != Io::Ok) break;
            const auto answer = usbip::decodeAnswer(header);
            if (std::holds_alternative<usbip::Malformed>(answer)) break;
            if (!handle(std::get<usbip::Answer>(answer), staging)) break;
        }
        drop();
    }

    // Takes one answer; false when the connection must drop (a malformed answer, a device
    // reported gone).
    bool handle(const usbip::Answer& answer, Bytes& staging) {
        std::unique_lock lock(mutex_);
        if (answer.command == usbip::kRetUnlink) {
            const auto unlink = unlinks_.find(answer.seqnum);
            if (unlink == unlinks_.end()) return false;  // no such unlink
            unlinked_.erase(unlink->second);
            unlinks_.erase(unlink);
            return true;
        }
        bool in = false;
        std::uint32_t length = 0;
        if (const auto urb = pending_.find(answer.seqnum); urb != pending_.end()) {
            in = urb->second.in;
            length = urb->second.length;
        } else if (const auto victim = unlinked_.find(answer.seqnum);
                   victim != unlinked_.end() && !victim->second.answered) {
            victim->second.answered = true;
            in = victim->second.in;
            length = victim->second.length;
        } else {
            return false;  // an answer for no URB of ours
        }
        if (answer.actualLength > length) return false;
        lock.unlock();

        staging.resize(in ? answer.actualLength : 0);
        if (usbip::readExact(connection_.fd(), staging, dk::clock::kForever) != Io::Ok)
            return false;

        lock.lock();
        const auto urb = pending_.find(answer.seqnum);
        if (urb == pending_.end()) return true;  // cancelled or timed out meanwhile: dropped
        Urb taken = std::move(urb->second);
        pending_.erase(urb);
        Status status = statusOf(answer.status);
        // Each kind of transfer completes with the statuses the interface gives it.
        const bool control = taken.control != nullptr;
        if ((control && status == Status::Cancelled) || (!control && status == Status::TimedOut)) {
            status = Status::Error;
        }
        // The device is gone: so is every other transfer of the session, and every later call
        // fails, already while this completion runs.
        if (status == Status::NoDevice) dead_ = true;
        const std::uint32_t moved = status == Status::Completed ? answer.actualLength : 0;
        if (in) std::copy_n(staging.begin(), moved, taken.buffer.begin());
        if (control) {
            taken.control->result = ControlResult{status, moved};
            changed_.notify_all();
        } else {
            lock.unlock();
            taken.done(status, moved);
        }
        return status != Status::NoDevice;
    }

    // The connection is lost: every pending transfer completes with NoDevice, and every later
    // call fails so.
    void drop() {
        std::vector<Completion> failed;
        {
            std::lock_guard guard(mutex_);
            dead_ = true;
            for (auto& [seqnum, urb] : pending_) {
                if (urb.control != nullptr) {
                    urb.control->result = ControlResult{Status::NoDevice, 0};
                } else {
                    failed.push_back(std::move(urb.done));
                }
            }
            pending_.clear();
            unlinked_.clear();
            unlinks_.clear();
            changed_.notify_all();
        }
        connection_.shutdown();  // the writer stops too
        for (Completion& done : failed) done(Status::NoDevice, 0);
    }

    // ----- the writer thread -----

    void write() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return dead_ || closing_ || !outgoing_.empty(); });
            if (dead_ || closing_) return;
            const Bytes message = std::move(outgoing_.front());
            outgoing_.pop_front();
            lock.unlock();
            const Io io = usbip::writeAll(connection_.fd(), message);
            lock.lock();
            queuedBytes_ -= message.size();
            if (io != Io::Ok) {
                connection_.shutdown();  // the receiver drops the connection
                return;
            }
        }
    }

    // ----- with mutex_ held -----

    // Whether one more URB with `outBytes` of data fits the session's limits.
    bool admitLocked(std::size_t outBytes) const {
        return pending_.size() < kUsbipMaxPendingUrbs &&
               queuedBytes_ + usbip::kUrbHeaderSize + outBytes <= kUsbipMaxQueuedBytes;
    }

    // The next sequence number: never 0, never one still in use after the counter wrapped.
    std::uint32_t nextSeqnumLocked() {
        for (;;) {
            const std::uint32_t seqnum = nextSeqnum_++;
            if (seqnum != 0 && !pending_.contains(seqnum) && !unlinked_.contains(seqnum) &&
                !unlinks_.contains(seqnum)) {
                return seqnum;
            }
        }
    }

    void queueLocked(Bytes message) {
        queuedBytes_ += message.size();
        outgoing_.push_back(std::move(message));
        changed_.notify_all();
    }

    // Forgets a pending URB (its completion is the caller's to run) and asks the server to
    // unlink it.
    void unlinkLocked(std::map<std::uint32_t, Urb>::iterator urb) {
        const std::uint32_t victim = urb->first;
        unlinked_.emplace(victim, Unlinked{urb->second.in, urb->second.length, false});
        pending_.erase(urb);
        if (unlinks_.size() >= kUsbipMaxPendingUrbs) {
            connection_.shutdown();  // the server leaves its unlinks unanswered: drop it
            return;
        }
        const std::uint32_t seqnum = nextSeqnumLocked();
        unlinks_.emplace(seqnum, victim);
        const auto command = usbip::encodeUnlink(seqnum, devid_, victim);
        queuedBytes_ += command.size();
        outgoing_.emplace_back(command.begin(), command.end());
        changed_.notify_all();
    }

    Connection connection_;
    const std::uint32_t devid_;
    const std::uint32_t speed_;
    int clockSubscription_ = 0;
    std::thread receiver_;
    std::thread writer_;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    Endpoints endpoints_;
    std::map<std::uint32_t, Urb> pending_;            // by seqnum
    std::map<std::uint32_t, Unlinked> unlinked_;      // by the victim's seqnum
    std::map<std::uint32_t, std::uint32_t> unlinks_;  // CMD_UNLINK seqnum -> victim
    std::deque<Bytes> outgoing_;
    std::size_t queuedBytes_ = 0;
    std::uint32_t nextSeqnum_ = 1;
    bool dead_ = false;     // the connection is lost
    bool closing_ = false;  // the destructor has begun
};

// OP_REQ_IMPORT and its reply on a fresh connection.
std::optional<usbip::ImportedDevice> importDevice(const Connection& connection,
                                                  const std::string& busid,
                                                  std::uint64_t deadline) {
    const auto request = usbip::encodeImportRequest(busid);
    if (usbip::writeAll(connection.fd(), request) != Io::Ok) return std::nullopt;
    std::array<std::uint8_t, usbip::kOpHeaderSize> header{};
    if (usbip::readExact(connection.fd(), header, deadline) != Io::Ok) return std::nullopt;
    const auto status = usbip::decodeImportHeader(header);
    if (!std::holds_alternative<std::uint32_t>(status) || std::get<std::uint32_t>(status) != 0) {
        return std::nullopt;
    }
    std::array<std::uint8_t, usbip::kDeviceRecordSize> record{};
    if (usbip::readExact(connection.fd(), record, deadline) != Io::Ok) return std::nullopt;
    auto device = usbip::decodeDeviceRecord(record);
    if (!std::holds_alternative<usbip::ImportedDevice>(device)) return std::nullopt;
    // The attach tool refuses a reply for another device, and so do we.
    if (std::get<usbip::ImportedDevice>(device).busid != busid) return std::nullopt;
    return std::get<usbip::ImportedDevice>(std::move(device));
}

}  // namespace

std::optional<UsbipAddress> parseUsbipPath(std::string_view rest) {
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view hostPort = rest.substr(0, slash);
    const std::string_view busid = rest.substr(slash + 1);
    std::string_view host;
    std::string_view port;
    if (hostPort.starts_with('[')) {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos || hostPort.substr(close + 1, 1) != ":") {
            return std::nullopt;
        }
        host = hostPort.substr(1, close - 1);
        port = hostPort.substr(close + 2);
    } else {
        const auto colon = hostPort.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs []
    }
    if (host.empty() || port.empty() || port.size() > 5 || busid.empty() ||
        busid.size() >= usbip::kBusIdSize) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number == 0 || number > 0xFFFF) return std::nullopt;
    const auto printable = [](char c) { return c > ' ' && c <= '~'; };
    if (!std::all_of(host.begin(), host.end(), printable) ||
        !std::all_of(busid.begin(), busid.end(), printable)) {
        return std::nullopt;
    }
    return UsbipAddress{std::string(host), static_cast<std::uint16_t>(number), std::string(busid)};
}

std::unique_ptr<UsbDevice> openUsbipDevice(std::string_view rest) {
    const std::optional<UsbipAddress> address = parseUsbipPath(rest);
    if (!address) return nullptr;
    const std::uint64_t deadline = dk::clock::deadlineAfter(kUsbipOpenTimeoutMs);
    Connection connection = usbip::connectTo(address->host, address->port, deadline);
    if (!connection) return nullptr;
    const std::optional<usbip::ImportedDevice> device =
        importDevice(connection, address->busid, deadline);
    if (!device) return nullptr;
    auto session =
        std::make_unique<UsbipDevice>(std::move(connection), device->devid(), device->speed);
    // A device the server has not configured yet gets its first configuration.
    if (!session->start() || !session->discover(device->configurationValue == 0, deadline)) {
        return nullptr;
    }
    return session;
}

}  // namespace dk::device
