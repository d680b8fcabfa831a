#include "sim/camera_state.h"

#include "base/clock.h"

namespace dk::sim {

CameraClock::CameraClock() : setAt_(dk::clock::now()) {}

std::uint32_t CameraClock::now() const {
    return value_ + static_cast<std::uint32_t>((dk::clock::now() - setAt_) / 1000);
}

void CameraClock::set(std::uint32_t value) {
    value_ = value;
    setAt_ = dk::clock::now();
}

std::uint32_t CameraState::transferBlockSize() const {
    if (capabilities.size() > kCapabilityBlockSize) {
        const std::uint32_t entry = capabilities[kCapabilityBlockSize];
        if ((entry & kCapabilityPresent) != 0 && (entry & 0x3FFFFFFF) != 0) {
            return entry & 0x3FFFFFFF;
        }
    }
    return kDefaultBlockSize;
}

std::vector<std::uint32_t> CameraState::defaultCapabilities() {
    std::vector<std::uint32_t> entries(kCapabilityFollowUp + 1, 0);
    entries[kCapabilityBlockSize] = kCapabilityPresent | 8192;
    entries[kCapabilityFollowUp] = kCapabilityPresent;
    return entries;
}

}  // namespace dk::sim
