// A model of libusb and the kernel below it, in place of the system's libusb for the usb:
// backend's tests: plugged devices with descriptors, ports and permissions, endpoints that move
// data in USB packets, and every transfer given back through handleEvents on the caller's event
// thread, as libusb does.
//
// Device side, for the tests:
// - An IN endpoint sends what the test queues with sendIn, one device transfer at a time. A
//   transfer of libusb takes at most its length: it completes when it is full, or with the end
//   of the device's transfer (a short packet). A device transfer that goes on past a length that
//   is not a whole number of packets overflows it (LIBUSB_TRANSFER_OVERFLOW), as on a real bus.
// - An OUT endpoint takes every byte, unless a stall is queued for it.
// - Control transfers are answered by the device's handler: a data stage, a stall, or nothing
//   (the transfer stays until it is cancelled).
// - holdCancels makes cancelled transfers stay with the "kernel" until releaseCancels.
// - unplug gives every transfer back with LIBUSB_TRANSFER_NO_DEVICE and fails later calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "device/usb_backend_libusb.h"
#include "device/usb_device.h"

namespace dk::test {

using Bytes = std::vector<std::uint8_t>;

class FakeLibusb final : public device::LibusbApi {
public:
    struct EndpointDescription {
        std::uint8_t address;
        std::uint8_t type;  // LIBUSB_TRANSFER_TYPE_BULK or _INTERRUPT
        std::uint16_t packetSize;
    };

    struct DeviceModel {
        std::uint16_t vendor = 0x1209;
        std::uint16_t product = 0x0001;
        std::uint8_t bus = 1;
        std::vector<std::uint8_t> ports{1};
        std::uint8_t address = 2;
        // Interface i's first alternate setting; by default one camera interface.
        std::vector<std::vector<EndpointDescription>> interfaces{{{0x81, LIBUSB_TRANSFER_TYPE_BULK, 512},
                                                           {0x02, LIBUSB_TRANSFER_TYPE_BULK, 512},
                                                           {0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT,
                                                            64}}};
        int openError = 0;   // libusb_open fails with it (LIBUSB_ERROR_ACCESS: no permission)
        int claimError = 0;  // libusb_claim_interface fails with it (LIBUSB_ERROR_BUSY)
        bool kernelDriver = false;
    };

    // A control transfer's answer: a data stage (OUT transfers: empty), a stall, or none.
    struct ControlAnswer {
        enum class Kind { Data, Stall, Never } kind = Kind::Data;
        Bytes data;
    };
    using ControlHandler = std::function<ControlAnswer(const device::SetupPacket&, const Bytes&)>;

    struct Device;

    FakeLibusb();
    ~FakeLibusb() override;

    Device& plug(DeviceModel model);
    void unplug(Device& device);

    void change(Device& device, const std::function<void(DeviceModel&)>& edit);
    void setControlHandler(Device& device, ControlHandler handler);
    void sendIn(Device& device, std::uint8_t endpoint, Bytes data);
    void stallNext(Device& device, std::uint8_t endpoint);
    void holdCancels(bool hold);
    void releaseCancels();  // held cancels complete now

    // What the device saw.
    std::vector<device::SetupPacket> setups(Device& device);
    std::vector<Bytes> received(Device& device, std::uint8_t endpoint);
    std::vector<int> inLengths(Device& device, std::uint8_t endpoint);  // each IN transfer's length
    std::size_t pending(Device& device, std::uint8_t endpoint);
    bool kernelDriverAttached(Device& device);
    int overflows();

    // What is left: contexts, handles, claims and transfers alive.
    int contexts();
    int handles();
    int claims();
    int transfers();
    int submits();

    // LibusbApi
    int init(libusb_context** context) override;
    void exit(libusb_context* context) override;
    ssize_t getDeviceList(libusb_context* context, libusb_device*** list) override;
    void freeDeviceList(libusb_device** list) override;
    int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* out) override;
    std::uint8_t getBusNumber(libusb_device* device) override;
    std::uint8_t getDeviceAddress(libusb_device* device) override;
    int getPortNumbers(libusb_device* device, std::uint8_t* ports, int length) override;
    int getActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** out) override;
    void freeConfigDescriptor(libusb_config_descriptor* config) override;
    int open(libusb_device* device, libusb_device_handle** handle) override;
    void close(libusb_device_handle* handle) override;
    int kernelDriverActive(libusb_device_handle* handle, int interface) override;
    int detachKernelDriver(libusb_device_handle* handle, int interface) override;
    int attachKernelDriver(libusb_device_handle* handle, int interface) override;
    int claimInterface(libusb_device_handle* handle, int interface) override;
    int releaseInterface(libusb_device_handle* handle, int interface) override;
    libusb_transfer* allocTransfer() override;
    void freeTransfer(libusb_transfer* transfer) override;
    int submitTransfer(libusb_transfer* transfer) override;
    int cancelTransfer(libusb_transfer* transfer) override;
    int handleEvents(libusb_context* context) override;
    void interruptEventHandler(libusb_context* context) override;

    struct Context;
    struct Handle;
    struct Config;

private:
    void completeLocked(libusb_transfer* transfer, libusb_transfer_status status, int actual);
    void serveLocked(Device& device, std::uint8_t endpoint);
    Device& deviceOf(libusb_transfer* transfer);

    std::mutex mutex_;
    std::condition_variable events_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::set<Context*> contexts_;
    std::set<Handle*> handles_;
    std::map<libusb_config_descriptor*, std::unique_ptr<Config>> configs_;
    std::set<libusb_transfer*> transfers_;
    std::set<libusb_transfer*> inFlight_;  // submitted and not yet given to its callback
    std::set<libusb_transfer*> heldCancels_;
    bool holdCancels_ = false;
    int claims_ = 0;
    int submits_ = 0;
    int overflows_ = 0;
};

}  // namespace dk::test
