// The pictures a Windows build of the camera carries, encoded at build time by the Linux build
// (sim/catalogue/), since no JPEG encoder is built for Windows.
//
// A family is every recipe of one size, grain and quality; the catalogue holds the pictures of
// `count` seeds from `firstSeed`. A recipe of a family whose seed lies outside them gets the
// picture of seed firstSeed + (seed - firstSeed) mod count, so that consecutive viewfinder frames,
// shots and thumbnails still differ. A recipe of no family cannot be made there.
//
// The catalogue file: u32 picture count, then per picture its u32 offset from the start of the
// file and u32 size, then the pictures; families in the order below, seeds in ascending order;
// all little-endian.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/picture.h"

namespace dk::sim {

struct PictureFamily {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t noise;
    int quality;
    std::uint32_t firstSeed;
    std::uint32_t count;
};

// The default pictures of a card, the shots and their thumbnails at the default size, and the
// viewfinder frames at the default size.
inline constexpr PictureFamily kCatalogueFamilies[] = {
    {640, 480, 0, 90, 1, 1},       {1600, 1200, 6, 90, 2, 1}, {2592, 1944, 40, 95, 3, 1},
    {1600, 1200, 4, 90, 1001, 4},  {160, 120, 0, 80, 1001, 4}, {640, 480, 0, 75, 1, 8},
};

// The index of the picture that stands for `recipe` in the catalogue; none for a recipe of no
// family.
inline std::optional<std::uint32_t> catalogueIndex(const PictureRecipe& recipe) {
    std::uint32_t first = 0;
    for (const PictureFamily& family : kCatalogueFamilies) {
        if (family.width == recipe.width && family.height == recipe.height &&
            family.noise == recipe.noise && family.quality == recipe.quality) {
            return first + (recipe.seed - family.firstSeed) % family.count;
        }
        first += family.count;
    }
    return std::nullopt;
}

// The recipe of picture `index` of the catalogue (index below catalogueSize()).
inline PictureRecipe catalogueRecipe(std::uint32_t index) {
    for (const PictureFamily& family : kCatalogueFamilies) {
        if (index < family.count) {
            return {family.width, family.height, family.firstSeed + index, family.noise,
                    family.quality};
        }
        index -= family.count;
    }
    return {};
}

inline constexpr std::uint32_t catalogueSize() {
    std::uint32_t size = 0;
    for (const PictureFamily& family : kCatalogueFamilies) size += family.count;
    return size;
}

}  // namespace dk::sim
