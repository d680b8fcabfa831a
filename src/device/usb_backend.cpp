// The "usb:" backend (usb_backend.h): sessions on cameras through libusb-1.0.
//
// Objects and locks:
// - UsbBackend::State: the libusb context, its event thread and the open devices. `openMutex`
//   serialises opening and closing devices and starting and stopping the context, so that a
//   second close racing the first, or an open racing the last close, sees one consistent state.
// - Device: one libusb handle and interface claim, shared by the sessions on it. Its `mutex_`
//   guards its transfers, pipes and `gone_`. Lock order: openMutex, then a device's mutex. The
//   event thread takes only device mutexes, so a thread holding openMutex may join it.
// - Transfer: one caller's transfer, owned by its device from submit until its completion has
//   returned (or, for one given up on, until libusb gives it back).
//
// libusb functions that wait for the event thread (close, exit) are called with no device mutex
// held; completions run with no lock of this backend held.
#include "device/usb_backend.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "device/usb_backend_libusb.h"

namespace dk::device {
namespace {

// ----- paths -----

constexpr unsigned kMaxDeviceIndex = 1000;
constexpr std::size_t kMaxPortDepth = 7;  // USB allows five hubs below the root hub's port

template <typename T>
std::optional<T> parseNumber(std::string_view text, int base, std::size_t maxDigits,
                             unsigned lowest, unsigned highest) {
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (error != std::errc() || stop != end || value < lowest || value > highest) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

std::optional<UsbPath> parseIdPath(std::string_view text) {
    const auto colon = text.find(':');
    const auto hash = text.find('#', colon);
    const auto vendor = parseNumber<std::uint16_t>(text.substr(0, colon), 16, 4, 0, 0xFFFF);
    const auto product =
        parseNumber<std::uint16_t>(text.substr(colon + 1, hash - colon - 1), 16, 4, 0, 0xFFFF);
    if (!vendor || !product) return std::nullopt;
    UsbIdPath path{*vendor, *product, 1};
    if (hash != std::string_view::npos) {
        const auto index = parseNumber<unsigned>(text.substr(hash + 1), 10, 4, 1, kMaxDeviceIndex);
        if (!index) return std::nullopt;
        path.index = *index;
    }
    return path;
}

std::optional<UsbPath> parsePortPath(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto bus = parseNumber<std::uint8_t>(text.substr(0, dash), 10, 3, 1, 255);
    if (!bus) return std::nullopt;
    UsbPortPath path{*bus, {}};
    std::string_view ports = text.substr(dash + 1);
    for (;;) {
        const auto dot = ports.find('.');
        const auto port = parseNumber<std::uint8_t>(ports.substr(0, dot), 10, 3, 1, 255);
        if (!port || path.ports.size() == kMaxPortDepth) return std::nullopt;
        path.ports.push_back(*port);
        if (dot == std::string_view::npos) return path;
        ports = ports.substr(dot + 1);
    }
}

// "1-1.2"
std::string portName(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
    std::string name = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) name += '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

std::string idName(std::uint16_t vendor, std::uint16_t product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

std::string nodeName(std::uint8_t bus, std::uint8_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", bus, address);
    return text;
}

std::string errorName(int error) { return libusb_error_name(error); }

// ----- results -----

Status statusOf(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return Status::Completed;
        case LIBUSB_TRANSFER_STALL: return Status::Stalled;
        case LIBUSB_TRANSFER_CANCELLED: return Status::Cancelled;
        case LIBUSB_TRANSFER_NO_DEVICE: return Status::NoDevice;
        default: return Status::Error;  // an error, an overflow, a libusb time-out (none is set)
    }
}

// A libusb call's error as a transfer's result.
Status statusOfError(int error) {
    switch (error) {
        case LIBUSB_ERROR_NO_DEVICE: return Status::NoDevice;
        case LIBUSB_ERROR_PIPE: return Status::Stalled;
        default: return Status::Error;
    }
}

// ----- the camera's interface -----

struct Endpoint {
    std::uint8_t address = 0;
    std::uint16_t packetSize = 0;  // wMaxPacketSize without the high-bandwidth bits
};

struct CameraInterface {
    int number = -1;
    Endpoint bulkIn, bulkOut, interruptIn;
};

// The first interface whose first alternate setting has a bulk-IN, a bulk-OUT and an
// interrupt-IN endpoint (the first of each).
std::optional<CameraInterface> findCameraInterface(const libusb_config_descriptor& config) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        if (interface.num_altsetting < 1) continue;
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        CameraInterface found;
        found.number = setting.bInterfaceNumber;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            const Endpoint entry{endpoint.bEndpointAddress,
                                 static_cast<std::uint16_t>(endpoint.wMaxPacketSize & 0x7FF)};
            const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
            const auto type = endpoint.bmAttributes & 0x03;
            Endpoint* slot = nullptr;
            if (type == LIBUSB_TRANSFER_TYPE_BULK) slot = in ? &found.bulkIn : &found.bulkOut;
            if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) slot = &found.interruptIn;
            if (slot != nullptr && slot->address == 0 && entry.packetSize > 0) *slot = entry;
        }
        if (found.bulkIn.address != 0 && found.bulkOut.address != 0 &&
            found.interruptIn.address != 0) {
            return found;
        }
    }
    return std::nullopt;
}

// ----- transfers -----

enum class Kind { BulkIn, BulkOut, InterruptIn, Control };

class Device;

struct Transfer {
    enum class State {
        Waiting,     // a read queued behind another read of its pipe
        Submitted,   // libusb has it
        Completing,  // its completion is due or running
        Finished,    // a control transfer libusb gave back; its caller takes the result
        Orphaned,    // given up on after a cancel: libusb still has it, nobody waits for it
    };

    Device* device = nullptr;
    const void* session = nullptr;  // the owning session; null for control transfers and orphans
    TransferId id = 0;
    Kind kind = Kind::Control;
    State state = State::Waiting;
    libusb_transfer* usb = nullptr;  // freed with the transfer
    std::vector<std::uint8_t> data;  // what libusb reads into or sends from (never the caller's)
    std::span<std::uint8_t> caller;
    Completion done;
    bool cancelAsked = false;
    Status status = Status::Error;
    std::uint32_t transferred = 0;
};

// Transfers whose completions are to run once the device's lock is let go, in order.
using Ready = std::vector<Transfer*>;

// An IN pipe: its reads, one at a time in libusb, and what the last read brought beyond its
// caller's buffer.
struct InPipe {
    Endpoint endpoint;
    std::deque<Transfer*> waiting;
    Transfer* active = nullptr;
    std::vector<std::uint8_t> surplus;
    const void* surplusOwner = nullptr;  // the session whose read brought it
    TransferId surplusFrom = 0;          // and that read

    void dropSurplus() {
        surplus.clear();
        surplusOwner = nullptr;
    }
};

void LIBUSB_CALL transferDone(libusb_transfer* usb);

class Device {
public:
    Device(LibusbApi& api, std::uint32_t cancelBoundMs, libusb_device_handle* opened,
           const CameraInterface& interface, std::uint8_t busNumber, std::uint8_t deviceAddress,
           bool detached)
        : bus(busNumber),
          address(deviceAddress),
          interfaceNumber(interface.number),
          driverDetached(detached),
          handle(opened),
          api_(api),
          cancelBoundMs_(cancelBoundMs),
          bulkOut_(interface.bulkOut) {
        bulkIn_.endpoint = interface.bulkIn;
        interruptIn_.endpoint = interface.interruptIn;
    }

    // Only transfers the kernel never gave back are left, when a backend ends without them.
    ~Device() {
        for (auto& [key, transfer] : transfers_) {
            if (transfer->usb != nullptr) api_.freeTransfer(transfer->usb);
        }
    }

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::uint8_t bus;
    const std::uint8_t address;
    const int interfaceNumber;
    const bool driverDetached;  // a kernel driver held the interface: it is given back at close
    libusb_device_handle* const handle;

    bool gone() {
        std::lock_guard lock(mutex_);
        return gone_;
    }

    // Nothing of any session is left with libusb or the completions.
    bool idle() {
        std::lock_guard lock(mutex_);
        return transfers_.empty();
    }

    ControlResult control(const SetupPacket& setup, std::span<std::uint8_t> data,
                          std::uint32_t timeoutMs) {
        Ready ready;
        const ControlResult result = controlLocked(setup, data, timeoutMs, ready);
        runCompletions(ready);
        return result;
    }

    void submit(const void* session, TransferId id, Pipe pipe, std::span<std::uint8_t> buffer,
                Completion done) {
        Ready ready;
        {
            std::lock_guard lock(mutex_);
            Transfer& transfer = add(session, id, kindOf(pipe), buffer, std::move(done));
            if (gone_) {
                ready.push_back(&settle(transfer, Status::NoDevice, 0));
            } else if (pipe == Pipe::BulkOut) {
                transfer.data.assign(buffer.begin(), buffer.end());
                startLocked(transfer, bulkOut_, ready);
            } else {
                InPipe& in = inPipe(transfer.kind);
                in.waiting.push_back(&transfer);
                pumpLocked(in, ready);
            }
        }
        runCompletions(ready);
    }

    void cancel(const void* session, TransferId id) {
        Ready ready;
        {
            std::lock_guard lock(mutex_);
            // A read that finished before its cancel came leaves no surplus either.
            for (InPipe* in : {&bulkIn_, &interruptIn_}) {
                if (in->surplusOwner == session && in->surplusFrom == id) in->dropSurplus();
            }
            for (auto& [key, transfer] : transfers_) {
                if (transfer->session == session && transfer->id == id) {
                    cancelLocked(*transfer, ready);
                    break;
                }
            }
        }
        runCompletions(ready);
    }

    // Cancels the session's transfers and waits for their completions: a transfer the kernel
    // does not give back within the bound completes as Cancelled here, and is freed when it
    // comes back. Completions running on other threads are always waited for.
    void closeSession(const void* session) {
        Ready ready;
        std::unique_lock lock(mutex_);
        for (auto& [key, transfer] : transfers_) {
            if (transfer->session == session) cancelLocked(*transfer, ready);
        }
        for (InPipe* in : {&bulkIn_, &interruptIn_}) {
            if (in->surplusOwner == session) in->dropSurplus();
        }
        lock.unlock();
        runCompletions(ready);
        lock.lock();
        const auto settledFor = [&] {
            return std::none_of(transfers_.begin(), transfers_.end(), [&](const auto& entry) {
                return entry.second->session == session;
            });
        };
        if (dk::clock::waitUntil(lock, settled_, dk::clock::deadlineAfter(cancelBoundMs_),
                                 settledFor)) {
            return;
        }
        std::vector<Completion> abandoned;
        for (auto& [key, transfer] : transfers_) {
            if (transfer->session != session || transfer->state != Transfer::State::Submitted) {
                continue;
            }
            transfer->state = Transfer::State::Orphaned;
            transfer->session = nullptr;
            transfer->caller = {};
            abandoned.push_back(std::move(transfer->done));
        }
        lock.unlock();
        for (Completion& done : abandoned) done(Status::Cancelled, 0);
        abandoned.clear();
        lock.lock();
        dk::clock::waitUntil(lock, settled_, dk::clock::kForever, settledFor);
    }

    // libusb gave `transfer` back (on the event thread).
    void finish(Transfer& transfer) {
        Ready ready;
        {
            std::lock_guard lock(mutex_);
            const libusb_transfer& usb = *transfer.usb;
            const Status status = statusOf(usb.status);
            const auto actual = static_cast<std::uint32_t>(std::max(usb.actual_length, 0));
            if (status == Status::NoDevice) markGoneLocked(ready);
            InPipe* in = transfer.kind == Kind::BulkIn || transfer.kind == Kind::InterruptIn
                             ? &inPipe(transfer.kind)
                             : nullptr;
            if (in != nullptr && in->active == &transfer) in->active = nullptr;
            if (transfer.state == Transfer::State::Orphaned) {
                eraseLocked(transfer);
            } else if (transfer.kind == Kind::Control) {
                transfer.state = Transfer::State::Finished;
                transfer.status = status;
                transfer.transferred = actual;
            } else if (in != nullptr) {
                std::uint32_t moved = 0;
                if (status == Status::Completed) {
                    moved = std::min<std::uint32_t>(actual, transfer.caller.size());
                    std::copy_n(transfer.data.begin(), moved, transfer.caller.begin());
                    if (actual > moved) {
                        in->surplus.assign(transfer.data.begin() + moved,
                                           transfer.data.begin() + actual);
                        in->surplusOwner = transfer.session;
                        in->surplusFrom = transfer.id;
                    }
                }
                ready.push_back(&settle(transfer, status, moved));
            } else {
                ready.push_back(&settle(transfer, status, status == Status::Completed ? actual : 0));
            }
            if (in != nullptr) pumpLocked(*in, ready);
            settled_.notify_all();
        }
        runCompletions(ready);
    }

private:
    static Kind kindOf(Pipe pipe) {
        switch (pipe) {
            case Pipe::BulkIn: return Kind::BulkIn;
            case Pipe::BulkOut: return Kind::BulkOut;
            case Pipe::InterruptIn: return Kind::InterruptIn;
        }
        return Kind::BulkOut;
    }

    InPipe& inPipe(Kind kind) { return kind == Kind::InterruptIn ? interruptIn_ : bulkIn_; }

    Transfer& add(const void* session, TransferId id, Kind kind, std::span<std::uint8_t> caller,
                  Completion done) {
        auto transfer = std::make_unique<Transfer>();
        transfer->device = this;
        transfer->session = session;
        transfer->id = id;
        transfer->kind = kind;
        transfer->caller = caller;
        transfer->done = std::move(done);
        Transfer& added = *transfer;
        transfers_.emplace(&added, std::move(transfer));
        return added;
    }

    void eraseLocked(Transfer& transfer) {
        if (transfer.usb != nullptr) api_.freeTransfer(transfer.usb);
        transfers_.erase(&transfer);
    }

    static Transfer& settle(Transfer& transfer, Status status, std::uint32_t transferred) {
        transfer.state = Transfer::State::Completing;
        transfer.status = status;
        transfer.transferred = status == Status::Completed ? transferred : 0;
        return transfer;
    }

    // Hands `transfer` (its data filled, its length final) to libusb; false when that failed and
    // the transfer is settled with the error.
    bool startLocked(Transfer& transfer, const Endpoint& endpoint, Ready& ready) {
        transfer.usb = api_.allocTransfer();
        if (transfer.usb == nullptr || transfer.data.size() > std::numeric_limits<int>::max()) {
            ready.push_back(&settle(transfer, Status::Error, 0));
            return false;
        }
        const auto length = static_cast<int>(transfer.data.size());
        if (transfer.kind == Kind::InterruptIn) {
            libusb_fill_interrupt_transfer(transfer.usb, handle, endpoint.address,
                                           transfer.data.data(), length, transferDone, &transfer,
                                           0);
        } else {
            libusb_fill_bulk_transfer(transfer.usb, handle, endpoint.address,
                                      transfer.data.data(), length, transferDone, &transfer, 0);
        }
        const int error = api_.submitTransfer(transfer.usb);
        if (error != 0) {
            if (error == LIBUSB_ERROR_NO_DEVICE) markGoneLocked(ready);
            ready.push_back(&settle(transfer, statusOfError(error), 0));
            return false;
        }
        transfer.state = Transfer::State::Submitted;
        return true;
    }

    // Serves the pipe's waiting reads: from the surplus while there is one, otherwise by handing
    // the oldest to libusb, asking for whole packets.
    void pumpLocked(InPipe& in, Ready& ready) {
        while (in.active == nullptr && !in.waiting.empty()) {
            Transfer& read = *in.waiting.front();
            in.waiting.pop_front();
            if (!in.surplus.empty()) {
                const std::size_t moved = std::min(read.caller.size(), in.surplus.size());
                std::copy_n(in.surplus.begin(), moved, read.caller.begin());
                in.surplus.erase(in.surplus.begin(),
                                 in.surplus.begin() + static_cast<std::ptrdiff_t>(moved));
                // What is left follows this read, so its cancel drops it as the first's did.
                in.surplusOwner = in.surplus.empty() ? nullptr : read.session;
                in.surplusFrom = read.id;
                ready.push_back(&settle(read, Status::Completed, static_cast<std::uint32_t>(moved)));
                continue;
            }
            if (gone_) {
                ready.push_back(&settle(read, Status::NoDevice, 0));
                continue;
            }
            const std::size_t packet = in.endpoint.packetSize;
            const std::size_t asked = std::max<std::size_t>(read.caller.size(), 1);
            read.data.resize((asked + packet - 1) / packet * packet);
            if (startLocked(read, in.endpoint, ready)) in.active = &read;
        }
    }

    void cancelLocked(Transfer& transfer, Ready& ready) {
        const bool in = transfer.kind == Kind::BulkIn || transfer.kind == Kind::InterruptIn;
        if (transfer.state == Transfer::State::Waiting) {
            InPipe& pipe = inPipe(transfer.kind);
            std::erase(pipe.waiting, &transfer);
            pipe.dropSurplus();
            ready.push_back(&settle(transfer, Status::Cancelled, 0));
        } else if (transfer.state == Transfer::State::Submitted && !transfer.cancelAsked) {
            transfer.cancelAsked = true;
            if (in) inPipe(transfer.kind).dropSurplus();
            // Its callback comes whatever this returns (also when it finished meanwhile).
            api_.cancelTransfer(transfer.usb);
        }
    }

    // The device is gone: reads not yet in libusb fail now; libusb fails those it has.
    void markGoneLocked(Ready& ready) {
        gone_ = true;
        for (InPipe* in : {&bulkIn_, &interruptIn_}) {
            in->dropSurplus();
            for (Transfer* read : in->waiting) ready.push_back(&settle(*read, Status::NoDevice, 0));
            in->waiting.clear();
        }
    }

    ControlResult controlLocked(const SetupPacket& setup, std::span<std::uint8_t> data,
                                std::uint32_t timeoutMs, Ready& ready) {
        std::unique_lock lock(mutex_);
        if (gone_) return {Status::NoDevice, 0};
        bulkIn_.dropSurplus();
        Transfer& transfer = add(nullptr, 0, Kind::Control, data, {});
        transfer.state = Transfer::State::Submitted;
        transfer.data.assign(LIBUSB_CONTROL_SETUP_SIZE + setup.wLength, 0);
        libusb_fill_control_setup(transfer.data.data(), setup.bmRequestType, setup.bRequest,
                                  setup.wValue, setup.wIndex, setup.wLength);
        const std::size_t stage = std::min<std::size_t>(setup.wLength, data.size());
        if (!setup.isIn()) {
            std::copy_n(data.begin(), stage, transfer.data.begin() + LIBUSB_CONTROL_SETUP_SIZE);
        }
        transfer.usb = api_.allocTransfer();
        if (transfer.usb == nullptr) {
            eraseLocked(transfer);
            return {Status::Error, 0};
        }
        libusb_fill_control_transfer(transfer.usb, handle, transfer.data.data(), transferDone,
                                     &transfer, 0);
        if (const int error = api_.submitTransfer(transfer.usb); error != 0) {
            eraseLocked(transfer);
            if (error == LIBUSB_ERROR_NO_DEVICE) markGoneLocked(ready);
            return {statusOfError(error), 0};
        }
        const auto finished = [&] { return transfer.state == Transfer::State::Finished; };
        if (!dk::clock::waitUntil(lock, settled_, dk::clock::deadlineAfter(timeoutMs), finished)) {
            api_.cancelTransfer(transfer.usb);
            if (dk::clock::waitUntil(lock, settled_, dk::clock::deadlineAfter(cancelBoundMs_),
                                     finished)) {
                eraseLocked(transfer);
            } else {
                transfer.state = Transfer::State::Orphaned;  // freed when libusb gives it back
            }
            return {Status::TimedOut, 0};
        }
        ControlResult result{transfer.status, 0};
        if (result.status == Status::Completed) {
            result.transferred =
                setup.isIn() ? std::min<std::uint32_t>(transfer.transferred,
                                                       static_cast<std::uint32_t>(stage))
                             : transfer.transferred;
            if (setup.isIn()) {
                std::copy_n(transfer.data.begin() + LIBUSB_CONTROL_SETUP_SIZE,
                            result.transferred, data.begin());
            }
        }
        eraseLocked(transfer);
        return result;
    }

    // Runs the completions of `ready`, then lets their transfers go.
    void runCompletions(Ready& ready) {
        for (Transfer* transfer : ready) {
            Completion done = std::move(transfer->done);
            if (done) done(transfer->status, transfer->transferred);
            done = nullptr;
            std::lock_guard lock(mutex_);
            eraseLocked(*transfer);
            settled_.notify_all();
        }
        ready.clear();
    }

    LibusbApi& api_;
    const std::uint32_t cancelBoundMs_;
    std::mutex mutex_;
    std::condition_variable settled_;  // a transfer finished or went
    // Every transfer from submit until its completion has returned; guarded by mutex_.
    std::map<const Transfer*, std::unique_ptr<Transfer>> transfers_;
    InPipe bulkIn_, interruptIn_;  // guarded by mutex_
    const Endpoint bulkOut_;
    bool gone_ = false;  // guarded by mutex_
};

void LIBUSB_CALL transferDone(libusb_transfer* usb) {
    auto* transfer = static_cast<Transfer*>(usb->user_data);
    transfer->device->finish(*transfer);
}

void reportOnStandardError(const std::string& message) {
    std::fprintf(stderr, "dklink: %s\n", message.c_str());
}

}  // namespace

// ----- the backend -----

struct UsbBackend::State {
    State(LibusbApi& libusb, Options given) : api(libusb), options(std::move(given)) {
        if (!options.report) options.report = reportOnStandardError;
    }

    struct OpenDevice {
        std::shared_ptr<Device> device;
        int sessions = 0;
    };

    // A device a path chose, from libusb's list.
    struct Candidate {
        libusb_device* device;
        std::uint16_t vendor, product;
        std::uint8_t bus, address;
        std::vector<std::uint8_t> ports;
    };

    LibusbApi& api;
    Options options;
    std::mutex openMutex;
    libusb_context* context = nullptr;   // guarded by openMutex; set while a device is open
    std::thread events;                  // guarded by openMutex; runs while `context` is set
    std::atomic<bool> stopEvents{false};
    std::vector<OpenDevice> devices;     // guarded by openMutex

    std::shared_ptr<Device> openLocked(const UsbPath& path, const std::string& name,
                                       std::string& problem);
    std::shared_ptr<Device> claimLocked(const Candidate& candidate, const std::string& name,
                                        std::string& problem);
    void release(const Device& device);
    void reapLocked();
    void closeLocked(Device& device);
    int startLocked();
    void stopLocked();
};

namespace {

// One session: the device's transfers it submitted, and its share of the device.
class Session final : public UsbDevice {
public:
    Session(std::shared_ptr<UsbBackend::State> backend, std::shared_ptr<Device> device)
        : backend_(std::move(backend)), device_(std::move(device)) {}

    ~Session() override {
        device_->closeSession(this);
        backend_->release(*device_);
    }

    ControlResult control(const SetupPacket& setup, std::span<std::uint8_t> data,
                          std::uint32_t timeoutMs) override {
        return device_->control(setup, data, timeoutMs);
    }

    TransferId submit(Pipe pipe, std::span<std::uint8_t> buffer, Completion done) override {
        const TransferId id = nextId_++;
        device_->submit(this, id, pipe, buffer, std::move(done));
        return id;
    }

    void cancel(TransferId id) override { device_->cancel(this, id); }

private:
    const std::shared_ptr<UsbBackend::State> backend_;
    const std::shared_ptr<Device> device_;
    std::atomic<TransferId> nextId_{1};
};

}  // namespace

int UsbBackend::State::startLocked() {
    if (const int error = api.init(&context); error != 0) {
        context = nullptr;
        return error;
    }
    stopEvents = false;
    try {
        events = std::thread([this, running = context] {
            while (!stopEvents.load()) api.handleEvents(running);
        });
    } catch (const std::system_error&) {
        api.exit(context);
        context = nullptr;
        return LIBUSB_ERROR_NO_MEM;
    }
    return 0;
}

void UsbBackend::State::stopLocked() {
    stopEvents = true;
    api.interruptEventHandler(context);
    events.join();
    api.exit(context);
    context = nullptr;
}

void UsbBackend::State::closeLocked(Device& device) {
    api.releaseInterface(device.handle, device.interfaceNumber);
    if (device.driverDetached) api.attachKernelDriver(device.handle, device.interfaceNumber);
    api.close(device.handle);
}

// Closes the devices no session uses once the kernel has given back all their transfers, and
// the context with the last of them.
void UsbBackend::State::reapLocked() {
    std::erase_if(devices, [this](OpenDevice& open) {
        if (open.sessions > 0 || !open.device->idle()) return false;
        closeLocked(*open.device);
        return true;
    });
    if (devices.empty() && context != nullptr) stopLocked();
}

void UsbBackend::State::release(const Device& device) {
    std::lock_guard lock(openMutex);
    for (OpenDevice& open : devices) {
        if (open.device.get() == &device) --open.sessions;
    }
    reapLocked();
}

std::shared_ptr<Device> UsbBackend::State::openLocked(const UsbPath& path,
                                                      const std::string& name,
                                                      std::string& problem) {
    libusb_device** list = nullptr;
    const ssize_t count = api.getDeviceList(context, &list);
    if (count < 0) {
        problem = name + ": cannot list the USB devices: " + errorName(static_cast<int>(count));
        return nullptr;
    }
    const std::unique_ptr<libusb_device*, std::function<void(libusb_device**)>> owned(
        list, [this](libusb_device** listed) { api.freeDeviceList(listed); });

    std::vector<Candidate> candidates;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (api.getDeviceDescriptor(list[i], &descriptor) != 0) continue;
        std::uint8_t ports[kMaxPortDepth];
        const int depth = api.getPortNumbers(list[i], ports, static_cast<int>(std::size(ports)));
        if (depth <= 0) continue;  // a root hub
        candidates.push_back({list[i], descriptor.idVendor, descriptor.idProduct,
                              api.getBusNumber(list[i]), api.getDeviceAddress(list[i]),
                              std::vector<std::uint8_t>(ports, ports + depth)});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.bus, a.ports) < std::tie(b.bus, b.ports);
    });

    const Candidate* chosen = nullptr;
    if (const auto* byId = std::get_if<UsbIdPath>(&path)) {
        unsigned seen = 0;
        for (const Candidate& candidate : candidates) {
            if (candidate.vendor != byId->vendor || candidate.product != byId->product) continue;
            if (++seen == byId->index) chosen = &candidate;
        }
        if (chosen == nullptr) {
            const std::string ids = idName(byId->vendor, byId->product);
            problem = name + ": no such device: " +
                      (seen == 0 ? "no USB device " + ids + " is connected"
                                 : std::to_string(seen) + " USB device" + (seen > 1 ? "s " : " ") +
                                       ids + (seen > 1 ? " are" : " is") + " connected");
            return nullptr;
        }
    } else {
        const auto& byPort = std::get<UsbPortPath>(path);
        for (const Candidate& candidate : candidates) {
            if (candidate.bus == byPort.bus && candidate.ports == byPort.ports) chosen = &candidate;
        }
        if (chosen == nullptr) {
            problem = name + ": no such device: nothing is connected to USB port " +
                      portName(byPort.bus, byPort.ports);
            return nullptr;
        }
    }

    // One handle and one claim per device in this process: a session more shares them.
    for (OpenDevice& open : devices) {
        if (open.device->bus == chosen->bus && open.device->address == chosen->address &&
            !open.device->gone()) {
            ++open.sessions;
            return open.device;
        }
    }
    auto device = claimLocked(*chosen, name, problem);
    if (device) devices.push_back({device, 1});
    return device;
}

std::shared_ptr<Device> UsbBackend::State::claimLocked(const Candidate& candidate,
                                                       const std::string& name,
                                                       std::string& problem) {
    const std::string node = nodeName(candidate.bus, candidate.address);
    const std::string what = idName(candidate.vendor, candidate.product) + " on USB port " +
                             portName(candidate.bus, candidate.ports) + " (" + node + ")";
    libusb_config_descriptor* config = nullptr;
    if (const int error = api.getActiveConfigDescriptor(candidate.device, &config); error != 0) {
        problem = name + ": cannot read the configuration of " + what + ": " + errorName(error);
        return nullptr;
    }
    const std::optional<CameraInterface> interface = findCameraInterface(*config);
    api.freeConfigDescriptor(config);
    if (!interface) {
        problem = name + ": " + what +
                  " is not a camera: no interface has bulk-in, bulk-out and interrupt-in endpoints";
        return nullptr;
    }

    libusb_device_handle* handle = nullptr;
    if (const int error = api.open(candidate.device, &handle); error != 0) {
        switch (error) {
            case LIBUSB_ERROR_ACCESS:
                problem = name + ": permission denied: this user may not open " + node +
                          " (camera " + idName(candidate.vendor, candidate.product) +
                          "). Install the udev rule 60-dklink.rules (tools/udev/ in the dklink "
                          "sources) in /etc/udev/rules.d and plug the camera in again";
                break;
            case LIBUSB_ERROR_NO_DEVICE:
            case LIBUSB_ERROR_NOT_FOUND:
                problem = name + ": no such device: " + what + " went away";
                break;
            default:
                problem = name + ": cannot open " + what + ": " + errorName(error);
        }
        return nullptr;
    }
    const int number = interface->number;
    const std::string interfaceName = "interface " + std::to_string(number) + " of " + what;
    bool detached = false;
    if (api.kernelDriverActive(handle, number) == 1) {
        if (const int error = api.detachKernelDriver(handle, number); error != 0) {
            problem = name + ": cannot detach the kernel driver that holds " + interfaceName +
                      ": " + errorName(error);
            api.close(handle);
            return nullptr;
        }
        detached = true;
    }
    if (const int error = api.claimInterface(handle, number); error != 0) {
        problem = name + ": " +
                  (error == LIBUSB_ERROR_BUSY
                       ? interfaceName + " is busy: another program is using the camera"
                       : "cannot claim " + interfaceName + ": " + errorName(error));
        if (detached) api.attachKernelDriver(handle, number);
        api.close(handle);
        return nullptr;
    }
    return std::make_shared<Device>(api, options.cancelBoundMs, handle, *interface, candidate.bus,
                                    candidate.address, detached);
}

// ----- the interface -----

std::optional<UsbPath> parseUsbPath(std::string_view text) {
    if (text.find(':') != std::string_view::npos) return parseIdPath(text);
    return parsePortPath(text);
}

UsbBackend::UsbBackend(LibusbApi& api, Options options)
    : state_(std::make_shared<State>(api, std::move(options))) {}

UsbBackend::~UsbBackend() {
    State& state = *state_;
    std::lock_guard lock(state.openMutex);
    state.reapLocked();
    if (state.devices.empty()) return;
    // Devices whose cancelled transfers the kernel never gave back: nothing will wait for them.
    state.stopEvents = true;
    state.api.interruptEventHandler(state.context);
    state.events.join();
    for (State::OpenDevice& open : state.devices) state.closeLocked(*open.device);
    state.devices.clear();
    state.api.exit(state.context);
    state.context = nullptr;
}

std::unique_ptr<UsbDevice> UsbBackend::open(std::string_view path) {
    State& state = *state_;
    const std::string name = "usb:" + std::string(path);
    const std::optional<UsbPath> parsed = parseUsbPath(path);
    if (!parsed) {
        state.options.report(name +
                             ": not a USB device path (usb:VID:PID, usb:VID:PID#N or "
                             "usb:BUS-PORTS)");
        return nullptr;
    }
    std::string problem;
    {
        std::lock_guard lock(state.openMutex);
        state.reapLocked();
        if (state.context == nullptr) {
            if (const int error = state.startLocked(); error != 0) {
                problem = name + ": cannot start libusb: " + errorName(error);
            }
        }
        if (state.context != nullptr) {
            if (auto device = state.openLocked(*parsed, name, problem)) {
                return std::make_unique<Session>(state_, std::move(device));
            }
            if (state.devices.empty()) state.stopLocked();
        }
    }
    state.options.report(problem);
    return nullptr;
}

std::unique_ptr<UsbDevice> openUsbDevice(std::string_view path) {
    // Never destroyed: sessions a host leaves open at exit keep their devices.
    static UsbBackend& backend = *new UsbBackend(systemLibusb(), {});
    return backend.open(path);
}

}  // namespace dk::device
