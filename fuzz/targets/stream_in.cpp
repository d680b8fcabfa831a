// The stream-in commands' length handling: the data length the camera announces (any u32), the
// host's reads of the phase in pieces of its choosing, data that stops short, stalls or runs on,
// and the phase's end (by reaching the length, by a failed read, or by abortTransfer).
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "support/host_harness.h"

namespace {

using dk::fuzz::Arguments;
using dk::fuzz::HostHarness;

// Runs an operation that opens a read phase, then reads it as the arguments say. A phase opened
// must have been announced by a dkOK with a non-zero length; none is left otherwise.
template <typename Open>
void openAndRead(HostHarness& host, Arguments& arguments, Open open) {
    const auto length = std::make_unique<std::uint32_t>(0);
    const std::uint32_t result = open(length.get());
    if (result != dkOK || *length == 0) {
        if (host.phasePending()) dk::fuzz::fail("a phase without a successful announcement");
        return;
    }
    host.readPhase(*length, arguments);
}

constexpr char kPicture[] = "A:\\DCIM\\100TOVIK\\IMG_0001.JPG";

const HostHarness::Operation kOperations[] = {
    [](HostHarness& host, Arguments arguments) {
        openAndRead(host, arguments,
                    [&](std::uint32_t* length) { return host.object().getFile(kPicture, length); });
    },
    [](HostHarness& host, Arguments arguments) {
        static const char subtrees[] = "\0A:\\DCIM\0\0";
        openAndRead(host, arguments, [&](std::uint32_t* length) {
            return host.object().getDir(subtrees, length);
        });
    },
    [](HostHarness& host, Arguments arguments) {
        const std::uint32_t handle = arguments.u32();
        const std::uint32_t size = arguments.u32();
        openAndRead(host, arguments, [&](std::uint32_t* length) {
            return host.object().readFile(handle, size, length);
        });
    },
    [](HostHarness& host, Arguments arguments) {
        openAndRead(host, arguments, [&](std::uint32_t* length) {
            return host.object().getJpegParsingHeader(kPicture, length);
        });
    },
    [](HostHarness& host, Arguments arguments) {
        openAndRead(host, arguments, [&](std::uint32_t* length) {
            return host.object().releaseControlGetViewFinderData(length);
        });
    },
    [](HostHarness& host, Arguments arguments) {
        const std::uint32_t first = arguments.u32();
        const std::uint32_t second = arguments.u32();
        openAndRead(host, arguments, [&](std::uint32_t* length) {
            return host.object().releaseControlGetReleaseData(first, second, length);
        });
    },
    [](HostHarness& host, Arguments arguments) {
        openAndRead(host, arguments,
                    [&](std::uint32_t* length) { return host.object().getPrintData(length); });
    },
    [](HostHarness& host, Arguments arguments) {
        const std::uint32_t id = arguments.u8();
        openAndRead(host, arguments, [&](std::uint32_t* length) {
            return host.object().getCustomizeData(id, length);
        });
    },
    // A raw stream-in message: its phase does not keep the access mutex, and a length of 0
    // leaves reads that are not counted. Arguments: the number of reads, their sizes, the message.
    [](HostHarness& host, Arguments arguments) {
        std::uint16_t pieces[3] = {};
        const std::uint32_t reads = arguments.u8() % 4;
        for (std::uint32_t i = 0; i < reads; ++i) pieces[i] = arguments.u16();
        const std::span<const std::uint8_t> message = arguments.rest();
        const auto length = std::make_unique<std::uint32_t>(0);
        if (host.object().usbMessagaTx(message.data(), static_cast<std::uint32_t>(message.size()),
                                       length.get()) != dkOK) {
            return;
        }
        for (std::uint32_t i = 0; i < reads; ++i) {
            const auto data = std::make_unique<std::uint8_t[]>(pieces[i]);
            host.object().usbReadData(data.get(), pieces[i]);
        }
    },
    // A read outside any counted phase (refused, or uncounted after a raw message).
    [](HostHarness& host, Arguments arguments) {
        const std::uint32_t piece = arguments.u16();
        const auto data = std::make_unique<std::uint8_t[]>(piece);
        host.object().usbReadData(data.get(), piece);
    },
    [](HostHarness& host, Arguments) {
        const auto handle = std::make_unique<std::uint32_t>();
        host.object().openFile(kPicture, handle.get());
    },
};

using dk::fuzz::le16;
using dk::fuzz::le32;

// usbMessagaTx's arguments: two reads of 100 and 200 bytes, and a read of the whole picture in
// blocks of 8,192.
dk::fuzz::Bytes rawFileRead() {
    dk::fuzz::Bytes arguments = {2, 100, 0, 200, 0};
    dk::fuzz::Bytes message = le32({2, 0x11000001, 0, 2, 0, 8192});
    message.insert(message.end(), kPicture, kPicture + sizeof kPicture);
    message[8] = static_cast<std::uint8_t>(message.size());
    arguments.insert(arguments.end(), message.begin(), message.end());
    return arguments;
}

// Pictures are read in a few pieces, then given up: seeds stay small.
const HostHarness::Seed kSeeds[] = {
    {"file-pieces", {{0, le16({64, 1000, 5000})}}},
    {"listing", {{1, {}}}},
    {"open-read-file", {{10, {}}, {2, le32({1, 300})}}},
    {"viewfinder", {{4, le16({4096})}}},
    {"jpeg-header", {{3, le16({512})}}},
    {"print-data", {{6, {}}}},
    {"customize-item", {{7, {1}}}},
    {"raw-message", {{8, rawFileRead()}}},
    {"read-without-phase", {{9, le16({16})}}},
};

}  // namespace

DK_FUZZ_HOST_TARGET(kOperations, kSeeds)
