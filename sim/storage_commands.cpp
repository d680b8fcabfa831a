// Storage: the drive strings.
#include "sim/remote_api.h"

namespace dk::sim {
namespace {

// Each drive name with its NUL, then an empty string: "A:\0\0" for the one drive A:.
Answer getDriveStrings(CommandContext& camera, const Request&) {
    Bytes data;
    for (const std::string& drive : camera.state().drives) {
        data.insert(data.end(), drive.begin(), drive.end());
        data.push_back(0);
    }
    data.push_back(0);
    return Answer::ok(std::move(data));
}

constexpr Command kCommands[] = {
    {0x1100000A, Exchange::StreamIn, 0, 0, getDriveStrings},
};

}  // namespace

std::span<const Command> storageCommands() { return kCommands; }

}  // namespace dk::sim
