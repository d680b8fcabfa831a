// Folders of the host on Windows: not offered. A camera told to keep its storage in a folder gets
// a drive on which everything fails with the I/O error code, as for a folder that cannot be
// opened on Linux.
#include <time.h>

#include "sim/volume.h"

namespace dk::sim {
namespace {

class UnavailableFolder final : public Volume {
public:
    std::uint32_t stat(std::string_view, EntryInfo&) override { return kErrorIo; }
    std::uint32_t list(std::string_view, std::vector<EntryInfo>&) override { return kErrorIo; }
    std::uint32_t makeDirectory(std::string_view, std::uint32_t) override { return kErrorIo; }
    std::uint32_t removeDirectory(std::string_view) override { return kErrorIo; }
    std::uint32_t removeFile(std::string_view) override { return kErrorIo; }
    std::uint32_t open(std::string_view, std::shared_ptr<const ByteSource>&) override {
        return kErrorIo;
    }
    std::uint32_t writeAt(std::string_view, std::uint64_t, std::span<const std::uint8_t>, bool,
                          bool, std::uint32_t) override {
        return kErrorIo;
    }
    std::uint32_t setAttributes(std::string_view, std::uint32_t) override { return kErrorIo; }
    std::uint32_t setTime(std::string_view, std::uint32_t) override { return kErrorIo; }
    Space space() override { return {}; }
};

}  // namespace

std::unique_ptr<Volume> makeFolderVolume(const std::filesystem::path&) {
    return std::make_unique<UnavailableFolder>();
}

void useComponentWalk(bool) {}

std::int64_t hostZoneOffset() {
    static const std::int64_t offset = [] {
        ::_tzset();
        return static_cast<std::int64_t>(::_timezone);
    }();
    return offset;
}

}  // namespace dk::sim
