// Pictures on Windows: taken from the catalogue that the Linux build encoded, embedded in the
// module (sim/picture_catalogue.h).
#include <array>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include "sim/picture_catalogue.h"
#include "sim/wire.h"

#ifndef DKLINK_PICTURE_CATALOGUE
#error "DKLINK_PICTURE_CATALOGUE names the catalogue file to embed"
#endif

// The catalogue's bytes, put into the read-only data by the assembler.
extern "C" const std::uint8_t dkSimCatalogue[] __asm__("dk_sim_catalogue");
extern "C" const std::uint8_t dkSimCatalogueEnd[] __asm__("dk_sim_catalogue_end");
// Puts the catalogue file's bytes into the read-only .rdata section, 16-byte aligned, between the
// start and end labels, then switches back to .text.
__asm__(".section .rdata,\"dr\"\n"
        ".p2align 4\n"
        "dk_sim_catalogue:\n"
        ".incbin \"" DKLINK_PICTURE_CATALOGUE "\"\n"
        "dk_sim_catalogue_end:\n"
        ".text\n");

namespace dk::sim {
namespace {

// The end label follows the last included byte, so end minus start is the file's length.
std::span<const std::uint8_t> catalogueBytes() {
    return {dkSimCatalogue, static_cast<std::size_t>(dkSimCatalogueEnd - dkSimCatalogue)};
}

// Picture `index` of the catalogue; throws when the embedded file does not hold it.
std::span<const std::uint8_t> cataloguePicture(std::uint32_t index) {
    const auto file = catalogueBytes();
    // The file starts with a 4-byte little-endian count, then one 8-byte entry per picture
    // (offset, then size); index 2's entry starts at byte 4 + 16 = 20.
    const std::size_t entry = 4 + 8 * std::size_t{index};
    // The count must equal the camera's catalogue size, and the whole entry must lie inside the
    // file.
    if (file.size() < 4 || wire::load32(file, 0) != catalogueSize() || file.size() < entry + 8) {
        throw std::runtime_error("the embedded picture catalogue does not match the camera");
    }
    const std::size_t offset = wire::load32(file, entry);
    const std::size_t size = wire::load32(file, entry + 4);
    // Comparing size with the room left after offset, rather than adding offset and size, keeps
    // the check from overflowing.
    if (offset > file.size() || size > file.size() - offset) {
        throw std::runtime_error("the embedded picture catalogue is cut short");
    }
    return file.subspan(offset, size);
}

std::uint32_t indexOf(const PictureRecipe& recipe) {
    const auto index = catalogueIndex(recipe);
    if (!index) {
        throw std::runtime_error("no embedded picture of " + std::to_string(recipe.width) + "x" +
                                 std::to_string(recipe.height));
    }
    return *index;
}

}  // namespace

// Each call copies the embedded bytes into a new buffer.
Bytes makePicture(const PictureRecipe& recipe) {
    const auto picture = cataloguePicture(indexOf(recipe));
    return Bytes(picture.begin(), picture.end());
}

std::shared_ptr<const Bytes> sharedPicture(const PictureRecipe& recipe) {
    static std::mutex mutex;
    // One shared copy per index, made on first request under the mutex; an unknown recipe throws
    // in indexOf before the lock is taken.
    static std::array<std::shared_ptr<const Bytes>, catalogueSize()> made;
    const std::uint32_t index = indexOf(recipe);
    std::lock_guard guard(mutex);
    if (!made[index]) made[index] = std::make_shared<const Bytes>(makePicture(recipe));
    return made[index];
}

}  // namespace dk::sim
