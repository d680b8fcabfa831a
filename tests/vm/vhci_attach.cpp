// Attaches a camera that a USB/IP server (dklink-camd) exports to this machine's USB stack through
// vhci-hcd, as `usbip attach` does, and leaves it attached when it exits: the kernel holds the
// connection from then on. Prints the camera's usb:BUS-PORTS device path. It needs root and the
// vhci-hcd module (scripts/vm-test.sh runs it inside its virtual machine).
//
//   vhci_attach HOST PORT BUSID
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "support/vhci_attachment.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: vhci_attach HOST PORT BUSID\n";
        return 2;
    }
    const std::string_view portText = argv[2];
    std::uint16_t port = 0;
    const char* const last = portText.data() + portText.size();
    const auto [end, parsed] = std::from_chars(portText.data(), last, port);
    if (parsed != std::errc() || end != last || port == 0) {
        std::cerr << "vhci_attach: " << portText << " is not a port number\n";
        return 2;
    }
    std::string error;
    const auto attachment = dk::test::VhciAttachment::attach(argv[1], port, argv[3], error);
    if (!attachment) {
        std::cerr << "vhci_attach: " << error << "\n";
        return 1;
    }
    attachment->keep();
    std::cout << "usb:" << attachment->name() << "\n";
    return 0;
}
