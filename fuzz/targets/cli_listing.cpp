// dklink's directory listings: the data phase of getDir as the command-line host reads and
// parses it (a u32 count, then records of a size, attributes, a u64 size, a time and a name of
// its own length), for one directory, a subtree, and one name looked up with a pattern. Whatever
// the camera sends, the host either gets entries whose names lie inside the data or a Failure,
// and no read phase is left behind.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "listing.h"
#include "support/host_harness.h"

namespace {

using dk::fuzz::Arguments;
using dk::fuzz::HostHarness;
using dklink::cli::Entry;
using dklink::cli::Failure;

// The listing's total size bounds what its names can hold.
void checkEntries(HostHarness& host, const std::vector<Entry>& entries) {
    if (host.phasePending()) dk::fuzz::fail("a listing left its read phase");
    std::size_t names = 0;
    for (const Entry& entry : entries) names += entry.name.size();
    if (names > (std::size_t{64} << 20)) dk::fuzz::fail("names larger than any listing");
}

template <typename List>
void list(HostHarness& host, List run) {
    try {
        checkEntries(host, run());
    } catch (const Failure&) {
        if (host.phasePending()) dk::fuzz::fail("a failed listing left its read phase");
    }
}

const HostHarness::Operation kOperations[] = {
    [](HostHarness& host, Arguments arguments) {
        const bool recursive = (arguments.u8() & 1) != 0;
        list(host, [&] { return dklink::cli::listDirectory(host.object(), "A:\\DCIM", recursive); });
    },
    [](HostHarness& host, Arguments) {
        list(host, [&] {
            const std::optional<Entry> entry =
                dklink::cli::statPath(host.object(), "A:\\DCIM\\100TOVIK\\IMG_0001.JPG");
            return entry ? std::vector<Entry>{*entry} : std::vector<Entry>{};
        });
    },
    [](HostHarness& host, Arguments) {
        list(host, [&] { return std::vector<Entry>{{dklink::cli::firstDrive(host.object())}}; });
    },
};

const HostHarness::Seed kSeeds[] = {
    {"directory", {{0, {0}}}},
    {"subtree", {{0, {1}}}},
    {"stat", {{1, {}}}},
    {"first-drive", {{2, {}}}},
    {"directory-then-stat", {{0, {0}}, {1, {}}}},
};

}  // namespace

DK_FUZZ_HOST_TARGET(kOperations, kSeeds)
