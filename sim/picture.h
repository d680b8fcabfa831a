// Pictures the camera makes: real JPEG images of a pattern that differs from picture to picture
// (a seed) and, for viewfinder frames, from frame to frame (a moving bar and the frame counter
// drawn as a row of blocks). Encoding is done with the TurboJPEG library.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/usb.h"

namespace dk::sim {

struct PictureRecipe {
    std::uint32_t width = 640;
    std::uint32_t height = 480;
    std::uint32_t seed = 0;   // picks the colours and shapes; the frame counter of a frame
    std::uint32_t noise = 0;  // per-pixel grain, 0-64: grain makes large files
    int quality = 90;
    bool operator==(const PictureRecipe&) const = default;
};

// The picture drawn and encoded; throws std::runtime_error when the encoder fails.
Bytes makePicture(const PictureRecipe& recipe);

// The same, encoded once per process and shared: the default pictures of every camera.
std::shared_ptr<const Bytes> sharedPicture(const PictureRecipe& recipe);

}  // namespace dk::sim
