// The camera's handshake and pipe control requests and the DKUSBMessage exchanges, on top of the
// port routines.
#pragma once

#include <cstdint>

#include "transport/scan_port.h"

namespace dk {

// The connection's four negotiation values; the library never computes or changes them.
struct NegotiationData {
    std::uint32_t values[4] = {};
};

class UsbLink : public ScanPort {
public:
    NegotiationData m_negotiationData;

protected:
    UsbLink() = default;
    ~UsbLink() = default;
};

}  // namespace dk
