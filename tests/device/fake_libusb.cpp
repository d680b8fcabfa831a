/*
 * Stands in for libusb behind the LibusbApi interface. Tests plug Device models, and the backend
 * lists, opens, claims and submits transfers against them as it would against hardware. All fake
 * state changes under mutex_. Each finished transfer passes through completeLocked into its
 * Context's done queue, and only handleEvents hands it to its callback, after dropping the lock.
 * IN transfers wait in per-endpoint queues until sendIn data or a queued stall reaches them
 * through serveLocked. OUT transfers, and control transfers the handler does not answer with
 * Never, complete inside submitTransfer. The opaque libusb pointers are these structs cast back,
 * and the sets of live contexts, handles and transfers let tests count what is left and flag
 * misuse.
 */
#include "fake_libusb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace dk::test {

// State shared by the test-facing calls and the LibusbApi calls; the maps are keyed by endpoint
// address, and all of it is touched with mutex_ held.
struct FakeLibusb::Device {
    DeviceModel model;
    bool plugged = true;
    bool claimed = false;
    ControlHandler control;
    std::vector<device::SetupPacket> setups;
    std::vector<libusb_transfer*> pendingControl;  // answered Never
    // Data queued by sendIn, one Bytes per device transfer; an entry read only in part keeps its
    // unread tail at the front.
    std::map<std::uint8_t, std::deque<Bytes>> sends;
    // IN transfers submitted and not yet answered, oldest first.
    std::map<std::uint8_t, std::deque<libusb_transfer*>> pendingIn;
    // The length of every IN transfer as submitted, kept after it completes, so tests can check
    // what buffer sizes the backend used.
    std::map<std::uint8_t, std::vector<int>> inLengths;
    // The bytes of each OUT transfer that completed, in order.
    std::map<std::uint8_t, std::vector<Bytes>> received;
    // Stalls queued by stallNext; each one fails one later transfer on that endpoint, then is used
    // up.
    std::map<std::uint8_t, int> stalls;

    // Searches every interface of the model; an address that no interface describes gives 0.
    std::uint16_t packetSize(std::uint8_t endpoint) const {
        for (const auto& interface : model.interfaces) {
            for (const EndpointDescription& e : interface) {
                if (e.address == endpoint) return e.packetSize;
            }
        }
        return 0;
    }
};

// done holds transfers already completed and waiting for a handleEvents call on this context;
// interrupted is set by interruptEventHandler and cleared by the next handleEvents.
struct FakeLibusb::Context {
    std::deque<libusb_transfer*> done;  // given back, for the next handleEvents
    bool interrupted = false;
};

// claimed marks the handle that holds the device's claim, so close and releaseInterface undo only
// their own; inFlight counts transfers submitted through this handle that handleEvents has not yet
// taken.
struct FakeLibusb::Handle {
    Device* device;
    Context* context;
    bool claimed = false;
    int inFlight = 0;
};

// Owns the storage the returned descriptor points into: each interface points at its setting, and
// each setting at its endpoint array.
struct FakeLibusb::Config {
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    std::vector<libusb_interface_descriptor> settings;
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
};

namespace {

// A libusb_device of a list: the device and the context that listed it.
struct Listed {
    FakeLibusb::Device* device;
    FakeLibusb::Context* context;
};

// The libusb_device pointers handed out by getDeviceList are Listed objects, so this cast takes
// them back.
Listed* listed(libusb_device* device) { return reinterpret_cast<Listed*>(device); }

}  // namespace

FakeLibusb::FakeLibusb() = default;

// Handles, contexts and transfers a test left alive are deleted here; devices and configs are
// freed by their unique_ptrs.
FakeLibusb::~FakeLibusb() {
    for (Handle* handle : handles_) delete handle;
    for (Context* context : contexts_) delete context;
    for (libusb_transfer* transfer : transfers_) delete transfer;
}

// The reference stays valid as long as the fake does, because devices_ holds unique_ptrs and
// nothing removes a device; unplug only clears its flag.
FakeLibusb::Device& FakeLibusb::plug(DeviceModel model) {
    std::lock_guard lock(mutex_);
    auto device = std::make_unique<Device>();
    device->model = std::move(model);
    devices_.push_back(std::move(device));
    return *devices_.back();
}

// Every waiting IN and control transfer is queued with NO_DEVICE for its context's next
// handleEvents. The queues are cleared after the loops, so a later cancel finds nothing, and
// plugged == false makes getDeviceList skip the device and open, claim and submit fail.
void FakeLibusb::unplug(Device& device) {
    std::lock_guard lock(mutex_);
    device.plugged = false;
    for (auto& [endpoint, pending] : device.pendingIn) {
        for (libusb_transfer* transfer : pending) {
            completeLocked(transfer, LIBUSB_TRANSFER_NO_DEVICE, 0);
        }
        pending.clear();
    }
    for (libusb_transfer* transfer : device.pendingControl) {
        completeLocked(transfer, LIBUSB_TRANSFER_NO_DEVICE, 0);
    }
    device.pendingControl.clear();
}

// The edit runs under the lock, so a backend thread never sees a model that is only partly
// changed.
void FakeLibusb::change(Device& device, const std::function<void(DeviceModel&)>& edit) {
    std::lock_guard lock(mutex_);
    edit(device.model);
}

void FakeLibusb::setControlHandler(Device& device, ControlHandler handler) {
    std::lock_guard lock(mutex_);
    device.control = std::move(handler);
}

void FakeLibusb::sendIn(Device& device, std::uint8_t endpoint, Bytes data) {
    std::lock_guard lock(mutex_);
    device.sends[endpoint].push_back(std::move(data));
    // A transfer that is already waiting takes the new data at once, without another submit.
    serveLocked(device, endpoint);
}

void FakeLibusb::stallNext(Device& device, std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    ++device.stalls[endpoint];
    // A waiting IN transfer takes the stall now; an OUT stall waits in stalls for the next OUT
    // submit.
    if (endpoint & LIBUSB_ENDPOINT_IN) serveLocked(device, endpoint);
}

void FakeLibusb::holdCancels(bool hold) {
    std::lock_guard lock(mutex_);
    // While set, cancelTransfer takes a transfer out of its queue but does not complete it, so it
    // stays in flight like a cancel the kernel has not yet finished.
    holdCancels_ = hold;
}

void FakeLibusb::releaseCancels() {
    std::lock_guard lock(mutex_);
    // Each held transfer is completed as CANCELLED and only then reaches its callback, through
    // handleEvents.
    for (libusb_transfer* transfer : heldCancels_) {
        completeLocked(transfer, LIBUSB_TRANSFER_CANCELLED, 0);
    }
    heldCancels_.clear();
}

std::vector<device::SetupPacket> FakeLibusb::setups(Device& device) {
    std::lock_guard lock(mutex_);
    // These getters return copies, so a test reads a snapshot while the backend keeps running.
    return device.setups;
}

std::vector<Bytes> FakeLibusb::received(Device& device, std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    return device.received[endpoint];
}

std::vector<int> FakeLibusb::inLengths(Device& device, std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    return device.inLengths[endpoint];
}

std::size_t FakeLibusb::pending(Device& device, std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    // Endpoint 0 counts control transfers answered Never; any other address counts IN transfers
    // still waiting for data.
    return endpoint == 0 ? device.pendingControl.size() : device.pendingIn[endpoint].size();
}

bool FakeLibusb::kernelDriverAttached(Device& device) {
    std::lock_guard lock(mutex_);
    return device.model.kernelDriver;
}

int FakeLibusb::overflows() {
    std::lock_guard lock(mutex_);
    return overflows_;
}

// These counters read what is still alive, so a test can expect them to reach zero after the
// backend shuts down.
int FakeLibusb::contexts() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(contexts_.size());
}

int FakeLibusb::handles() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(handles_.size());
}

int FakeLibusb::claims() {
    std::lock_guard lock(mutex_);
    return claims_;
}

int FakeLibusb::transfers() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(transfers_.size());
}

int FakeLibusb::submits() {
    std::lock_guard lock(mutex_);
    return submits_;
}

// ----- LibusbApi -----

int FakeLibusb::init(libusb_context** context) {
    std::lock_guard lock(mutex_);
    // The pointer handed back as libusb_context is the Context itself, recorded in contexts_ so
    // exit can tell it is one of the fake's own.
    auto* created = new Context;
    contexts_.insert(created);
    *context = reinterpret_cast<libusb_context*>(created);
    return 0;
}

void FakeLibusb::exit(libusb_context* context) {
    std::lock_guard lock(mutex_);
    auto* own = reinterpret_cast<Context*>(context);
    // Each misuse is reported as a non-fatal test failure, and the context is deleted afterwards
    // either way.
    if (contexts_.erase(own) == 0) ADD_FAILURE() << "libusb_exit on an unknown context";
    for (Handle* handle : handles_) {
        if (handle->context == own) ADD_FAILURE() << "libusb_exit with a device still open";
    }
    if (!own->done.empty()) ADD_FAILURE() << "libusb_exit with transfers not yet given back";
    delete own;
}

// A new Listed is allocated for each plugged device and carries the listing context, which open
// copies into the handle. The array ends with nullptr as libusb's does, and the count leaves the
// terminator out: two plugged devices give an array of three and a result of 2.
ssize_t FakeLibusb::getDeviceList(libusb_context* context, libusb_device*** list) {
    std::lock_guard lock(mutex_);
    std::vector<libusb_device*> out;
    for (const auto& device : devices_) {
        if (!device->plugged) continue;
        out.push_back(reinterpret_cast<libusb_device*>(
            new Listed{device.get(), reinterpret_cast<Context*>(context)}));
    }
    auto* array = new libusb_device*[out.size() + 1];
    std::copy(out.begin(), out.end(), array);
    array[out.size()] = nullptr;
    *list = array;
    return static_cast<ssize_t>(out.size());
}

void FakeLibusb::freeDeviceList(libusb_device** list) {
    // The walk stops at the terminator; each Listed is deleted here, so a libusb_device from this
    // list must not be used after the list is freed.
    for (libusb_device** entry = list; *entry != nullptr; ++entry) delete listed(*entry);
    delete[] list;
}

// Only the vendor and product come from the model; USB 2.0 and a single configuration are fixed,
// and every other field is zero.
int FakeLibusb::getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* out) {
    const DeviceModel& model = listed(device)->device->model;
    *out = libusb_device_descriptor{};
    out->bLength = LIBUSB_DT_DEVICE_SIZE;
    out->bDescriptorType = LIBUSB_DT_DEVICE;
    out->bcdUSB = 0x0200;
    out->idVendor = model.vendor;
    out->idProduct = model.product;
    out->bNumConfigurations = 1;
    return 0;
}

std::uint8_t FakeLibusb::getBusNumber(libusb_device* device) {
    return listed(device)->device->model.bus;
}

std::uint8_t FakeLibusb::getDeviceAddress(libusb_device* device) {
    return listed(device)->device->model.address;
}

int FakeLibusb::getPortNumbers(libusb_device* device, std::uint8_t* ports, int length) {
    const auto& own = listed(device)->device->model.ports;
    // With ports {1, 4} and length 1 the result is LIBUSB_ERROR_OVERFLOW and nothing is copied;
    // otherwise the result is the number of ports copied.
    if (static_cast<int>(own.size()) > length) return LIBUSB_ERROR_OVERFLOW;
    std::copy(own.begin(), own.end(), ports);
    return static_cast<int>(own.size());
}

// Each model interface becomes interface i with one vendor-class alternate setting that lists its
// endpoints in model order.
int FakeLibusb::getActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** out) {
    const DeviceModel& model = listed(device)->device->model;
    auto config = std::make_unique<Config>();
    const std::size_t count = model.interfaces.size();
    // All three vectors are sized before any pointer into them is taken; later growth would move
    // their elements and leave the descriptor pointing at freed storage.
    config->interfaces.resize(count);
    config->settings.resize(count);
    config->endpoints.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        for (const EndpointDescription& e : model.interfaces[i]) {
            libusb_endpoint_descriptor endpoint{};
            endpoint.bLength = LIBUSB_DT_ENDPOINT_SIZE;
            endpoint.bDescriptorType = LIBUSB_DT_ENDPOINT;
            endpoint.bEndpointAddress = e.address;
            endpoint.bmAttributes = e.type;
            endpoint.wMaxPacketSize = e.packetSize;
            config->endpoints[i].push_back(endpoint);
        }
        libusb_interface_descriptor& setting = config->settings[i];
        setting.bLength = LIBUSB_DT_INTERFACE_SIZE;
        setting.bDescriptorType = LIBUSB_DT_INTERFACE;
        setting.bInterfaceNumber = static_cast<std::uint8_t>(i);
        setting.bNumEndpoints = static_cast<std::uint8_t>(config->endpoints[i].size());
        setting.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
        // endpoints[i] is complete at this point and never grows again, so data() stays valid.
        setting.endpoint = config->endpoints[i].data();
        config->interfaces[i].altsetting = &setting;
        config->interfaces[i].num_altsetting = 1;
    }
    config->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    config->config.bDescriptorType = LIBUSB_DT_CONFIG;
    config->config.bNumInterfaces = static_cast<std::uint8_t>(count);
    config->config.bConfigurationValue = 1;
    config->config.interface = config->interfaces.data();
    *out = &config->config;
    // The Config is stored under the pointer handed out, and freeConfigDescriptor erases it by
    // that same key.
    std::lock_guard lock(mutex_);
    configs_.emplace(*out, std::move(config));
    return 0;
}

void FakeLibusb::freeConfigDescriptor(libusb_config_descriptor* config) {
    std::lock_guard lock(mutex_);
    if (configs_.erase(config) == 0) ADD_FAILURE() << "freed an unknown configuration";
}

int FakeLibusb::open(libusb_device* device, libusb_device_handle** handle) {
    std::lock_guard lock(mutex_);
    const Listed& entry = *listed(device);
    // An unplugged device is refused before the injected openError is checked.
    if (!entry.device->plugged) return LIBUSB_ERROR_NO_DEVICE;
    if (entry.device->model.openError != 0) return entry.device->model.openError;
    // The handle takes the context of the list the device came from, so its completions land in
    // that context's done queue.
    auto* opened = new Handle{entry.device, entry.context};
    handles_.insert(opened);
    *handle = reinterpret_cast<libusb_device_handle*>(opened);
    return 0;
}

void FakeLibusb::close(libusb_device_handle* handle) {
    std::lock_guard lock(mutex_);
    auto* own = reinterpret_cast<Handle*>(handle);
    if (handles_.erase(own) == 0) ADD_FAILURE() << "closed an unknown handle";
    if (own->inFlight != 0) ADD_FAILURE() << "closed a handle with transfers in flight";
    // A claim held by this handle is dropped, so the device can be claimed again and claims()
    // falls.
    if (own->claimed) {
        --claims_;
        own->device->claimed = false;
    }
    delete own;
}

int FakeLibusb::kernelDriverActive(libusb_device_handle* handle, int) {
    std::lock_guard lock(mutex_);
    // The interface argument is ignored: there is one kernel-driver flag for the whole device.
    return reinterpret_cast<Handle*>(handle)->device->model.kernelDriver ? 1 : 0;
}

int FakeLibusb::detachKernelDriver(libusb_device_handle* handle, int) {
    std::lock_guard lock(mutex_);
    Device& device = *reinterpret_cast<Handle*>(handle)->device;
    // With no driver attached there is nothing to detach, hence NOT_FOUND.
    if (!device.model.kernelDriver) return LIBUSB_ERROR_NOT_FOUND;
    device.model.kernelDriver = false;
    return 0;
}

int FakeLibusb::attachKernelDriver(libusb_device_handle* handle, int) {
    std::lock_guard lock(mutex_);
    Device& device = *reinterpret_cast<Handle*>(handle)->device;
    // The driver cannot come back while any handle holds the claim.
    if (device.claimed) return LIBUSB_ERROR_BUSY;
    device.model.kernelDriver = true;
    return 0;
}

// Checks run in order: unplugged, then the injected claimError, then BUSY when another claim or
// the kernel driver holds the device. The interface number is ignored, so a device has at most one
// claim.
int FakeLibusb::claimInterface(libusb_device_handle* handle, int) {
    std::lock_guard lock(mutex_);
    Handle& own = *reinterpret_cast<Handle*>(handle);
    if (!own.device->plugged) return LIBUSB_ERROR_NO_DEVICE;
    if (own.device->model.claimError != 0) return own.device->model.claimError;
    if (own.device->claimed || own.device->model.kernelDriver) return LIBUSB_ERROR_BUSY;
    own.claimed = own.device->claimed = true;
    ++claims_;
    return 0;
}

int FakeLibusb::releaseInterface(libusb_device_handle* handle, int) {
    std::lock_guard lock(mutex_);
    Handle& own = *reinterpret_cast<Handle*>(handle);
    if (!own.claimed) return LIBUSB_ERROR_NOT_FOUND;
    own.claimed = own.device->claimed = false;
    --claims_;
    // The claim is dropped even for an unplugged device, but the caller is told NO_DEVICE.
    return own.device->plugged ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

libusb_transfer* FakeLibusb::allocTransfer() {
    std::lock_guard lock(mutex_);
    // The transfer is value-initialized, so every field is zero until the caller fills it;
    // transfers_ lets submit and free reject pointers the fake did not allocate.
    auto* transfer = new libusb_transfer{};
    transfers_.insert(transfer);
    return transfer;
}

void FakeLibusb::freeTransfer(libusb_transfer* transfer) {
    std::lock_guard lock(mutex_);
    if (transfers_.erase(transfer) == 0) {
        ADD_FAILURE() << "freed an unknown transfer";
        return;
    }
    if (inFlight_.count(transfer) != 0) ADD_FAILURE() << "freed a transfer in flight";
    delete transfer;
}

FakeLibusb::Device& FakeLibusb::deviceOf(libusb_transfer* transfer) {
    return *reinterpret_cast<Handle*>(transfer->dev_handle)->device;
}

int FakeLibusb::submitTransfer(libusb_transfer* transfer) {
    std::lock_guard lock(mutex_);
    if (transfers_.count(transfer) == 0) return LIBUSB_ERROR_INVALID_PARAM;
    Handle& handle = *reinterpret_cast<Handle*>(transfer->dev_handle);
    Device& device = *handle.device;
    if (!device.plugged) return LIBUSB_ERROR_NO_DEVICE;
    // Control transfers need no claimed interface; bulk and interrupt transfers do.
    if (transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL && !handle.claimed) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // The counters change only after every check passes, so a refused submit is neither counted
    // nor in flight.
    ++submits_;
    ++handle.inFlight;
    inFlight_.insert(transfer);
    const std::uint8_t endpoint = transfer->endpoint;
    if (transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        // The setup packet is the first eight bytes of the buffer, with wValue, wIndex and wLength
        // little-endian.
        const libusb_control_setup* raw = libusb_control_transfer_get_setup(transfer);
        const device::SetupPacket setup{raw->bmRequestType, raw->bRequest,
                                        libusb_le16_to_cpu(raw->wValue),
                                        libusb_le16_to_cpu(raw->wIndex),
                                        libusb_le16_to_cpu(raw->wLength)};
        device.setups.push_back(setup);
        std::uint8_t* stage = libusb_control_transfer_get_data(transfer);
        // For an OUT request the data stage is the wLength bytes after the setup; an IN request
        // hands the handler no data.
        const Bytes out = setup.isIn() ? Bytes{} : Bytes(stage, stage + setup.wLength);
        const ControlAnswer answer =
            device.control ? device.control(setup, out)
                           : ControlAnswer{ControlAnswer::Kind::Stall, {}};
        switch (answer.kind) {
            case ControlAnswer::Kind::Data: {
                // IN copies at most wLength bytes of the answer: an answer of 3 bytes to wLength 2
                // gives 2 bytes and actual_length 2. OUT reports the full wLength as sent.
                const std::size_t n =
                    setup.isIn() ? std::min<std::size_t>(answer.data.size(), setup.wLength)
                                 : setup.wLength;
                if (setup.isIn()) std::copy_n(answer.data.begin(), n, stage);
                completeLocked(transfer, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(n));
                break;
            }
            case ControlAnswer::Kind::Stall:
                completeLocked(transfer, LIBUSB_TRANSFER_STALL, 0);
                break;
            case ControlAnswer::Kind::Never:
                // The transfer waits here until cancelTransfer or unplug completes it.
                device.pendingControl.push_back(transfer);
                break;
        }
    } else if (endpoint & LIBUSB_ENDPOINT_IN) {
        // The length is recorded now, even if the transfer later stalls or overflows.
        device.pendingIn[endpoint].push_back(transfer);
        device.inLengths[endpoint].push_back(transfer->length);
        serveLocked(device, endpoint);
    } else if (device.stalls[endpoint] > 0) {
        // One queued stall fails this OUT transfer and is used up.
        --device.stalls[endpoint];
        completeLocked(transfer, LIBUSB_TRANSFER_STALL, 0);
    } else {
        // The OUT endpoint takes every byte of the buffer and reports the full length.
        device.received[endpoint].emplace_back(transfer->buffer,
                                               transfer->buffer + transfer->length);
        completeLocked(transfer, LIBUSB_TRANSFER_COMPLETED, transfer->length);
    }
    // Success means only that the transfer was accepted; its callback comes later, from
    // handleEvents, even when it has already completed.
    return 0;
}

int FakeLibusb::cancelTransfer(libusb_transfer* transfer) {
    std::lock_guard lock(mutex_);
    Device& device = deviceOf(transfer);
    // The short-circuit stops erasing after the first match; a transfer waits in at most one
    // queue. A transfer that has already completed is not in any queue, so it gets NOT_FOUND.
    bool found = std::erase(device.pendingControl, transfer) > 0;
    for (auto& [endpoint, pending] : device.pendingIn) {
        found = found || std::erase(pending, transfer) > 0;
    }
    if (!found) return LIBUSB_ERROR_NOT_FOUND;
    if (holdCancels_) {
        // The transfer stays in inFlight_ and in its handle's count until releaseCancels completes
        // it.
        heldCancels_.insert(transfer);
    } else {
        completeLocked(transfer, LIBUSB_TRANSFER_CANCELLED, 0);
    }
    return 0;
}

int FakeLibusb::handleEvents(libusb_context* context) {
    auto* own = reinterpret_cast<Context*>(context);
    std::deque<libusb_transfer*> done;
    {
        std::unique_lock lock(mutex_);
        // Waits at most 200 ms for a completion or an interrupt; when the wait times out, done is
        // empty, no callbacks run and the result is still 0.
        events_.wait_for(lock, std::chrono::milliseconds(200),
                         [&] { return !own->done.empty() || own->interrupted; });
        // Cleared here, so one interruptEventHandler wakes only the next wait.
        own->interrupted = false;
        // The whole done queue is taken at once; transfers completed while callbacks run wait for
        // the next call.
        done.swap(own->done);
        for (libusb_transfer* transfer : done) {
            // In-flight counts fall before any callback runs, so a callback may free its transfer
            // or close its handle without tripping the checks in freeTransfer and close.
            --reinterpret_cast<Handle*>(transfer->dev_handle)->inFlight;
            inFlight_.erase(transfer);
        }
    }
    // As libusb: callbacks run with no lock held, and may free their transfer.
    for (libusb_transfer* transfer : done) transfer->callback(transfer);
    return 0;
}

void FakeLibusb::interruptEventHandler(libusb_context* context) {
    std::lock_guard lock(mutex_);
    // Without the notify, a handleEvents already waiting would sleep out its 200 ms.
    reinterpret_cast<Context*>(context)->interrupted = true;
    events_.notify_all();
}

void FakeLibusb::completeLocked(libusb_transfer* transfer, libusb_transfer_status status,
                                int actual) {
    // The caller holds mutex_; this only records the result and queues the transfer for its
    // handle's context.
    transfer->status = status;
    transfer->actual_length = actual;
    reinterpret_cast<Handle*>(transfer->dev_handle)->context->done.push_back(transfer);
    events_.notify_all();
}

// Gives the device's queued IN data to the transfers waiting on `endpoint`, packet rules kept.
void FakeLibusb::serveLocked(Device& device, std::uint8_t endpoint) {
    auto& pending = device.pendingIn[endpoint];
    auto& sends = device.sends[endpoint];
    // A transfer whose length is a whole number of packets may stop inside a device transfer; any
    // other length must take all of it.
    const std::size_t packet = device.packetSize(endpoint);
    while (!pending.empty()) {
        libusb_transfer* transfer = pending.front();
        // A queued stall goes to the oldest waiting transfer before any data does.
        if (device.stalls[endpoint] > 0) {
            --device.stalls[endpoint];
            pending.pop_front();
            completeLocked(transfer, LIBUSB_TRANSFER_STALL, 0);
            continue;
        }
        // With no data queued the transfers keep waiting; a later sendIn serves them.
        if (sends.empty()) return;
        Bytes& send = sends.front();
        const auto length = static_cast<std::size_t>(transfer->length);
        pending.pop_front();
        // With 512-byte packets and a 600-byte send, a 100-byte transfer overflows: 100 % 512 !=
        // 0, so it completes as OVERFLOW with actual_length 0, and the first 100 bytes are
        // dropped, leaving 500. A 512-byte transfer takes 512 and leaves 88 for the next one.
        if (send.size() > length && length % packet != 0) {
            // A full packet met a shorter buffer: what arrived is undefined.
            ++overflows_;
            send.erase(send.begin(), send.begin() + static_cast<std::ptrdiff_t>(length));
            completeLocked(transfer, LIBUSB_TRANSFER_OVERFLOW, 0);
            continue;
        }
        // A send shorter than the buffer completes the transfer short: 600 bytes into a 1024-byte
        // transfer moves 600.
        const std::size_t moved = std::min(send.size(), length);
        std::copy_n(send.begin(), moved, transfer->buffer);
        send.erase(send.begin(), send.begin() + static_cast<std::ptrdiff_t>(moved));
        // The send is removed only when fully taken, so its tail is served before the next send.
        if (send.empty()) sends.pop_front();
        completeLocked(transfer, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(moved));
    }
}

}  // namespace dk::test
