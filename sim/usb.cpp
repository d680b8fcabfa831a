/*
 * Gives Endpoint and Status values short readable names. Each switch lists every enumerator and
 * returns from it, so only a value cast from outside the enumeration reaches the trailing
 * "unknown".
 */
#include "sim/usb.h"

namespace dk::sim {

const char* endpointName(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::Control: return "control";
        case Endpoint::BulkIn: return "bulk-in";
        case Endpoint::BulkOut: return "bulk-out";
        case Endpoint::InterruptIn: return "interrupt-in";
    }
    return "unknown";
}

const char* statusName(Status status) {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::Stalled: return "stalled";
        case Status::Cancelled: return "cancelled";
        case Status::NoDevice: return "no device";
        case Status::TimedOut: return "timed out";
    }
    return "unknown";
}

}  // namespace dk::sim
