// Decoding the camera's pictures in tests, with libjpeg-turbo: what a host would do with them.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace dk::test {

struct DecodedJpeg {
    bool valid = false;  // the whole image decoded
    int width = 0;
    int height = 0;
};

inline DecodedJpeg decodeJpeg(const std::vector<std::uint8_t>& data) {
    DecodedJpeg out;
    tjhandle decoder = tjInitDecompress();
    if (decoder == nullptr) return out;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(decoder, data.data(), static_cast<unsigned long>(data.size()),
                            &out.width, &out.height, &subsampling, &colorspace) == 0 &&
        out.width > 0 && out.height > 0) {
        std::vector<unsigned char> pixels(static_cast<std::size_t>(out.width) * out.height * 3);
        out.valid = tjDecompress2(decoder, data.data(), static_cast<unsigned long>(data.size()),
                                  pixels.data(), out.width, 0, out.height, TJPF_RGB, 0) == 0;
    }
    tjDestroy(decoder);
    return out;
}

}  // namespace dk::test
