// The usb: backend's libusb calls on the system's libusb-1.0.
#include "device/usb_backend_libusb.h"

#include <sys/time.h>

namespace dk::device {
namespace {

// Each override forwards its arguments and result unchanged to the libusb-1.0 call of the same
// role, so the object holds no state of its own.
class SystemLibusb final : public LibusbApi {
public:
    int init(libusb_context** context) override { return libusb_init(context); }
    void exit(libusb_context* context) override { libusb_exit(context); }

    ssize_t getDeviceList(libusb_context* context, libusb_device*** list) override {
        return libusb_get_device_list(context, list);
    }
    // Passing 1 unreferences every device in the list as it is freed, so a libusb_device taken
    // from the list stays valid afterwards only while another reference holds it, such as the
    // handle libusb_open made.
    void freeDeviceList(libusb_device** list) override { libusb_free_device_list(list, 1); }
    int getDeviceDescriptor(libusb_device* device, libusb_device_descriptor* out) override {
        return libusb_get_device_descriptor(device, out);
    }
    std::uint8_t getBusNumber(libusb_device* device) override {
        return libusb_get_bus_number(device);
    }
    std::uint8_t getDeviceAddress(libusb_device* device) override {
        return libusb_get_device_address(device);
    }
    // Returns the number of port numbers written, from the root hub down, or a negative libusb
    // error such as LIBUSB_ERROR_OVERFLOW when `length` is too small.
    int getPortNumbers(libusb_device* device, std::uint8_t* ports, int length) override {
        return libusb_get_port_numbers(device, ports, length);
    }
    int getActiveConfigDescriptor(libusb_device* device, libusb_config_descriptor** out) override {
        return libusb_get_active_config_descriptor(device, out);
    }
    void freeConfigDescriptor(libusb_config_descriptor* config) override {
        libusb_free_config_descriptor(config);
    }

    int open(libusb_device* device, libusb_device_handle** handle) override {
        return libusb_open(device, handle);
    }
    void close(libusb_device_handle* handle) override { libusb_close(handle); }
    int kernelDriverActive(libusb_device_handle* handle, int interface) override {
        return libusb_kernel_driver_active(handle, interface);
    }
    int detachKernelDriver(libusb_device_handle* handle, int interface) override {
        return libusb_detach_kernel_driver(handle, interface);
    }
    int attachKernelDriver(libusb_device_handle* handle, int interface) override {
        return libusb_attach_kernel_driver(handle, interface);
    }
    int claimInterface(libusb_device_handle* handle, int interface) override {
        return libusb_claim_interface(handle, interface);
    }
    int releaseInterface(libusb_device_handle* handle, int interface) override {
        return libusb_release_interface(handle, interface);
    }

    // Zero isochronous packet descriptors: bulk, interrupt and control transfers use none.
    libusb_transfer* allocTransfer() override { return libusb_alloc_transfer(0); }
    void freeTransfer(libusb_transfer* transfer) override { libusb_free_transfer(transfer); }
    int submitTransfer(libusb_transfer* transfer) override {
        return libusb_submit_transfer(transfer);
    }
    int cancelTransfer(libusb_transfer* transfer) override {
        return libusb_cancel_transfer(transfer);
    }

    // Blocks for at most one second even when no event arrives; with no completion flag it returns
    // once any pending events have been handled, giving 0 or a negative libusb error.
    int handleEvents(libusb_context* context) override {
        timeval bound{1, 0};
        return libusb_handle_events_timeout_completed(context, &bound, nullptr);
    }
    // Wakes a handleEvents call blocked on another thread so that it returns early.
    void interruptEventHandler(libusb_context* context) override {
        libusb_interrupt_event_handler(context);
    }
};

}  // namespace

// The function-local static is built once, on the first call, with initialisation safe across
// threads, and every caller shares it until the program exits.
LibusbApi& systemLibusb() {
    static SystemLibusb api;
    return api;
}

}  // namespace dk::device
