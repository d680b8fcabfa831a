/*
 * Bare-device defaults: every control request stalls and every bulk-OUT byte is taken; the default
 * protocol is a CameraProtocol over storageFor(cameraName).
 */
#include "sim/protocol.h"

#include "sim/camera_protocol.h"

namespace dk::sim {

ControlReply Protocol::control(Endpoints&, const Setup&, std::span<const std::uint8_t>) {
    return ControlReply::stalled();
}

std::optional<std::uint32_t> Protocol::bulkOut(Endpoints&, std::span<const std::uint8_t> data) {
    return static_cast<std::uint32_t>(data.size());
}

std::unique_ptr<Protocol> makeDefaultProtocol(std::string_view cameraName) {
    return std::make_unique<CameraProtocol>(storageFor(cameraName));
}

}  // namespace dk::sim
