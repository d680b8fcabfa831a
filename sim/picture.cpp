/*
 * Draws a seeded RGB test pattern in memory and encodes it as a JPEG with TurboJPEG. draw fills a
 * packed width × height × 3 buffer in passes (gradient, discs, bar, seed blocks, grain), each
 * later pass painting over the earlier, all derived from the recipe, so equal recipes give equal
 * bytes. makePicture checks the size, draws, and hands the buffer to the encoder. sharedPicture
 * keeps each encoded result keyed by its recipe behind one mutex, so a recipe is encoded at most
 * once per process.
 */
#include "sim/picture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace dk::sim {
namespace {

constexpr std::uint32_t kCounterBits = 16;

// A 32-bit xorshift generator: each next() mixes the state with three shift-xors and returns it; a
// zero state would stay zero.
struct Rng {
    std::uint32_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// A gradient whose colours come from the seed, a few discs, a bar that moves with the seed, the
// seed's low bits as a row of black and white blocks along the top, and optional grain. Drawn
// in rows and spans: a default picture of five million pixels is made under the sanitizers too.
Bytes draw(const PictureRecipe& recipe) {
    const std::size_t w = recipe.width;
    const std::size_t h = recipe.height;
    Rng rng{recipe.seed * 2654435761u + 0x9E3779B9u};
    // Different bytes of this one value offset the three colour channels, so each seed tints the
    // gradient differently.
    const std::uint32_t base = rng.next();
    Bytes rgb(w * h * 3);
    auto fill = [&](std::size_t y, std::size_t x0, std::size_t x1, const std::uint8_t* colour) {
        std::uint8_t* p = rgb.data() + (y * w + x0) * 3;
        for (std::size_t x = x0; x < x1; ++x, p += 3) std::copy_n(colour, 3, p);
    };

    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* p = rgb.data() + y * w * 3;
        // Each channel rises across the picture and wraps at 256 once base is added, since the sum
        // is cut to 8 bits.
        const auto g = static_cast<std::uint8_t>(y * 255 / h + (base >> 8));
        for (std::size_t x = 0; x < w; ++x, p += 3) {
            p[0] = static_cast<std::uint8_t>(x * 255 / w + base);
            p[1] = g;
            p[2] = static_cast<std::uint8_t>((x + y) * 255 / (w + h) + (base >> 16));
        }
    }
    // Three to six discs, each with a random centre and colour and a radius of at least 4,
    // otherwise below a third of the height.
    const std::uint32_t discs = 3 + rng.next() % 4;
    for (std::uint32_t i = 0; i < discs; ++i) {
        const auto cx = static_cast<std::int64_t>(rng.next() % w);
        const auto cy = static_cast<std::int64_t>(rng.next() % h);
        const std::int64_t r =
            std::max<std::int64_t>(4, rng.next() % std::max<std::size_t>(1, h / 3));
        const std::uint32_t c = rng.next();
        const std::uint8_t colour[3] = {static_cast<std::uint8_t>(c),
                                        static_cast<std::uint8_t>(c >> 8),
                                        static_cast<std::uint8_t>(c >> 16)};
        for (std::int64_t y = std::max<std::int64_t>(0, cy - r);
             y <= std::min<std::int64_t>(static_cast<std::int64_t>(h) - 1, cy + r); ++y) {
            std::int64_t half = 0;
            while ((half + 1) * (half + 1) + (y - cy) * (y - cy) <= r * r) ++half;
            const std::int64_t x0 = std::max<std::int64_t>(0, cx - half);
            const std::int64_t x1 =
                std::min<std::int64_t>(static_cast<std::int64_t>(w), cx + half + 1);
            if (x0 < x1) {
                fill(static_cast<std::size_t>(y), static_cast<std::size_t>(x0),
                     static_cast<std::size_t>(x1), colour);
            }
        }
    }
    const std::uint8_t white[3] = {255, 255, 255};
    const std::uint8_t black[3] = {0, 0, 0};
    const std::size_t barWidth = std::max<std::size_t>(1, w / 16);
    // The bar moves 8 pixels per unit of seed and wraps at the width, so consecutive frame
    // counters shift it visibly.
    const std::size_t barX = (static_cast<std::size_t>(recipe.seed) * 8) % w;
    // At 640 pixels across, each block is 20 pixels wide and tall and the 16 blocks cover the left
    // 320 pixels; the most significant of the seed's low 16 bits is leftmost, so seed 5 lights the
    // 14th and 16th blocks.
    const std::size_t block = std::max<std::size_t>(1, w / (2 * kCounterBits));
    for (std::size_t y = 0; y < h; ++y) fill(y, barX, std::min(w, barX + barWidth), white);
    for (std::size_t y = 0; y < std::min(h, block); ++y) {
        for (std::uint32_t bit = 0; bit < kCounterBits; ++bit) {
            const bool set = (recipe.seed >> (kCounterBits - 1 - bit) & 1) != 0;
            fill(y, bit * block, std::min(w, (bit + 1) * block), set ? white : black);
        }
    }
    if (recipe.noise != 0) {
        // Grain has its own generator, so the pattern above is the same with or without it; each
        // pixel gets one offset added to all three channels and clamped, e.g. noise 4 gives
        // offsets from -4 to 4.
        Rng grain{recipe.seed + 1};
        const int span = static_cast<int>(2 * recipe.noise + 1);
        for (std::size_t i = 0; i < rgb.size(); i += 3) {
            const int n = static_cast<int>(grain.next() % static_cast<std::uint32_t>(span)) -
                          static_cast<int>(recipe.noise);
            for (std::size_t c = i; c < i + 3; ++c) {
                rgb[c] = static_cast<std::uint8_t>(std::clamp(rgb[c] + n, 0, 255));
            }
        }
    }
    return rgb;
}

}  // namespace

Bytes makePicture(const PictureRecipe& recipe) {
    // A zero side would make draw divide by zero, so it is refused before drawing.
    if (recipe.width == 0 || recipe.height == 0) throw std::invalid_argument("an empty picture");
    const Bytes rgb = draw(recipe);
    // The handle is destroyed on every return path, including the throws below.
    const std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
    if (!encoder) throw std::runtime_error("the JPEG encoder cannot start");
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // A pitch of 0 tells TurboJPEG the rows are packed, width × 3 bytes each; 4:2:0 subsampling
    // and the fast DCT trade some fidelity for speed.
    const int failed = tjCompress2(encoder.get(), rgb.data(), static_cast<int>(recipe.width), 0,
                                   static_cast<int>(recipe.height), TJPF_RGB, &jpeg, &size,
                                   TJSAMP_420, recipe.quality, TJFLAG_FASTDCT);
    // Taken before the error check so a buffer TurboJPEG allocated is freed even when compression
    // failed; the result is copied out before it is freed.
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
    if (failed != 0) throw std::runtime_error(tjGetErrorStr2(encoder.get()));
    return Bytes(jpeg, jpeg + size);
}

// Pictures are held until the process ends and looked up linearly; encoding happens under the
// lock, so a caller for a different recipe waits for an encode in progress.
std::shared_ptr<const Bytes> sharedPicture(const PictureRecipe& recipe) {
    static std::mutex mutex;
    static std::vector<std::pair<PictureRecipe, std::shared_ptr<const Bytes>>> made;
    std::lock_guard guard(mutex);
    for (const auto& [key, bytes] : made) {
        if (key == recipe) return bytes;
    }
    auto bytes = std::make_shared<const Bytes>(makePicture(recipe));
    made.emplace_back(recipe, bytes);
    return bytes;
}

}  // namespace dk::sim
