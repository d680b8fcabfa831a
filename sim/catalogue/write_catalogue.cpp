// Writes the picture catalogue of a Windows build (sim/picture_catalogue.h) to the file named by
// its one argument.
#include <cstdio>
#include <fstream>
#include <vector>

#include "sim/picture_catalogue.h"
#include "sim/wire.h"

// Returns 2 for a wrong argument count and 1 for a failed write, so a caller can tell the two
// apart.
int main(int argc, char** argv) {
    using namespace dk::sim;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CATALOGUE-FILE\n", argv[0]);
        return 2;
    }
    // Every picture is built before anything is written, because the index that comes first needs
    // each one's size.
    std::vector<Bytes> pictures;
    for (std::uint32_t i = 0; i < catalogueSize(); ++i) {
        pictures.push_back(makePicture(catalogueRecipe(i)));
    }
    Bytes file;
    wire::append32(file, catalogueSize());
    // The first picture starts after the u32 count and one 8-byte record (u32 offset, u32 size)
    // per picture. With 3 pictures it starts at 4 + 24 = 28, and each later offset adds the size
    // of the picture before it.
    std::size_t offset = 4 + 8 * pictures.size();
    for (const Bytes& picture : pictures) {
        wire::append32(file, static_cast<std::uint32_t>(offset));
        wire::append32(file, static_cast<std::uint32_t>(picture.size()));
        offset += picture.size();
    }
    for (const Bytes& picture : pictures) file.insert(file.end(), picture.begin(), picture.end());
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // Flushing reports a failed open as well as a failed write, since writing to an unopened
    // stream sets its fail state.
    if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
