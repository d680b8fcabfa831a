// The libusb calls of the usb: backend, behind one table, so that tests can put a model of libusb
// and the kernel in its place (tests/device/fake_libusb.h).
//
// Each method is the libusb function of the same name, with the same arguments, results and
// threading rules; the backend relies on these of them:
// - A transfer's callback runs on a thread inside handleEvents, with no lock of libusb held, so
//   it may submit, cancel and free transfers.
// - cancelTransfer only asks: the transfer's callback still runs once, later, with
//   LIBUSB_TRANSFER_CANCELLED (or with its own status, had it finished meanwhile).
// - When the device goes away, every transfer in flight calls back with LIBUSB_TRANSFER_NO_DEVICE
//   and later submits fail with LIBUSB_ERROR_NO_DEVICE.
// - interruptEventHandler makes a handleEvents running now, or the next one, return early.
#pragma once

#include <libusb.h>
#include <sys/types.h>

#include <cstdint>

namespace dk::device {

class LibusbApi {
public:
    virtual ~LibusbApi() = default;

    virtual int init(libusb_context** context) = 0;
    virtual void exit(libusb_context* context) = 0;

    virtual ssize_t getDeviceList(libusb_context* context, libusb_device*** list) = 0;
    virtual void freeDeviceList(libusb_device** list) = 0;  // unreferences the devices
    virtual int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* out) = 0;
    virtual std::uint8_t getBusNumber(libusb_device* device) = 0;
    virtual std::uint8_t getDeviceAddress(libusb_device* device) = 0;
    virtual int getPortNumbers(libusb_device* device, std::uint8_t* ports, int length) = 0;
    virtual int getActiveConfigDescriptor(libusb_device* device,
                                          libusb_config_descriptor** out) = 0;
    virtual void freeConfigDescriptor(libusb_config_descriptor* config) = 0;

    virtual int open(libusb_device* device, libusb_device_handle** handle) = 0;
    virtual void close(libusb_device_handle* handle) = 0;
    virtual int kernelDriverActive(libusb_device_handle* handle, int interface) = 0;
    virtual int detachKernelDriver(libusb_device_handle* handle, int interface) = 0;
    virtual int attachKernelDriver(libusb_device_handle* handle, int interface) = 0;
    virtual int claimInterface(libusb_device_handle* handle, int interface) = 0;
    virtual int releaseInterface(libusb_device_handle* handle, int interface) = 0;

    virtual libusb_transfer* allocTransfer() = 0;
    virtual void freeTransfer(libusb_transfer* transfer) = 0;
    virtual int submitTransfer(libusb_transfer* transfer) = 0;
    virtual int cancelTransfer(libusb_transfer* transfer) = 0;

    // libusb_handle_events_timeout_completed with a bound of a second and no completion flag.
    virtual int handleEvents(libusb_context* context) = 0;
    virtual void interruptEventHandler(libusb_context* context) = 0;
};

// The system's libusb-1.0.
LibusbApi& systemLibusb();

}  // namespace dk::device
