// The drive list: the drive strings' data phase (its announced length, the strings without or
// with NULs where they should be) and the query of each drive the strings name, written into a
// host record with room for as many entries as the host said.
#include <cstdint>
#include <memory>

#include "support/host_harness.h"

namespace {

using dk::fuzz::Arguments;
using dk::fuzz::HostHarness;

const HostHarness::Operation kOperations[] = {
    [](HostHarness& host, Arguments arguments) {
        const std::uint16_t room = arguments.u8() % 32;
        // The record: a u32 count and `room` packed 13-byte entries, nothing more.
        const std::size_t size = 4 + std::size_t{13} * room;
        const auto record = std::make_unique<std::uint8_t[]>(size);
        const auto count = std::make_unique<std::uint16_t>(room);
        const std::uint32_t result =
            host.object().getDriveList(reinterpret_cast<DriveList*>(record.get()), count.get());
        if (result == dkOK) {
            const std::uint32_t filled = record[0] | record[1] << 8 | record[2] << 16 |
                                         static_cast<std::uint32_t>(record[3]) << 24;
            if (filled > room || filled > *count) dk::fuzz::fail("more entries than room");
        }
        if (host.phasePending()) dk::fuzz::fail("getDriveList left a read phase");
    },
};

const HostHarness::Seed kSeeds[] = {
    {"one-drive", {{0, {4}}}},
    {"no-room", {{0, {0}}}},
};

}  // namespace

DK_FUZZ_HOST_TARGET(kOperations, kSeeds)
