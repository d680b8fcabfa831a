// The replies of the non-stream and stream-out commands: the reply frame's size and category,
// then the RemoteAPI reply's size, errCode, MessageId and (release control) echoed code, and
// the data copied to the host from it.
#include <cstdint>
#include <memory>
#include <span>

#include "support/host_harness.h"

namespace {

using dk::fuzz::Arguments;
using dk::fuzz::HostHarness;

// A host buffer of exactly `size` bytes.
std::unique_ptr<std::uint8_t[]> buffer(std::size_t size) {
    // make_unique on an array value-initializes it, so the block starts zeroed. Its size is
    // exactly what the host is told, so a read or write past that size falls outside the
    // allocation. A size of 0 is allowed.
    return std::make_unique<std::uint8_t[]>(size);
}

// Each caller gives the buffer size for its kind. The buffer is freed on return, and the result
// code is returned unchanged.
std::uint32_t getInfo(HostHarness& host, std::uint32_t kind, std::size_t size) {
    const auto out = buffer(size);
    return host.object().getCameraInfo(kind, out.get());
}

// Seeds name operations by their position here. For example, 10 is releaseControlEx and 19 is
// seekFile, so reordering this table changes what every seed runs.
const HostHarness::Operation kOperations[] = {
    [](HostHarness& host, Arguments) { getInfo(host, kInfoBuzzerSetting, 4); },
    [](HostHarness& host, Arguments) { getInfo(host, kInfoOwnerName, 32); },
    [](HostHarness& host, Arguments) { getInfo(host, kInfoCameraTime, 4); },
    [](HostHarness& host, Arguments) { getInfo(host, kInfoFileNamePrefix, 12); },
    [](HostHarness& host, Arguments) { getInfo(host, kInfoFirmwareVersion, 33); },
    [](HostHarness& host, Arguments) { getInfo(host, kInfoBatteryStatus, 4); },
    [](HostHarness& host, Arguments) { getInfo(host, kInfoBodyID, 4); },
    [](HostHarness& host, Arguments) { getInfo(host, kInfoFunctionInfo, 816); },
    [](HostHarness& host, Arguments) {
        // A heap object of exactly the struct's size, for the same reason as buffer.
        const auto model = std::make_unique<ModelDescrip>();
        host.object().getModelDescrip(model.get());
    },
    [](HostHarness& host, Arguments) {
        const auto flags = std::make_unique<std::uint32_t>();
        host.object().getCameraPropertyFlags(flags.get());
    },
    [](HostHarness& host, Arguments arguments) {
        const std::uint32_t code = arguments.u32();
        // Any u16 is reduced below 512, so 600 becomes a 88-byte reply buffer. The parameters are
        // whatever bytes remain after the code and size.
        const std::uint32_t replySize = arguments.u16() % 512;
        const std::span<const std::uint8_t> parameters = arguments.rest();
        const auto reply = buffer(replySize);
        host.object().releaseControlEx(code, static_cast<std::uint32_t>(parameters.size()),
                                       parameters.data(), replySize, reply.get());
    },
    [](HostHarness& host, Arguments arguments) {
        // Block lengths run from 0 to 1023.
        const std::uint32_t length = arguments.u16() % 1024;
        const auto block = buffer(length);
        host.object().getDevelopParamSetting(length, block.get());
    },
    [](HostHarness& host, Arguments arguments) {
        // The message is passed raw, so its whole content comes from the input. The reply buffer
        // runs from 0 to 2047 bytes.
        const std::uint32_t replySize = arguments.u16() % 2048;
        const std::span<const std::uint8_t> message = arguments.rest();
        const auto reply = buffer(replySize);
        host.object().usbMessageTxRx(message.data(), static_cast<std::uint32_t>(message.size()),
                                     reply.get(), replySize);
    },
    [](HostHarness& host, Arguments arguments) {
        // Up to 15 entries of 16 bytes each, next to a fixed 20-byte header.
        const std::uint32_t count = arguments.u8() % 16;
        const auto header = buffer(20);
        const auto entries = buffer(16 * count);
        host.object().getCustomizeDataInfo(header.get(), count, entries.get());
    },
    [](HostHarness& host, Arguments) {
        const auto handle = std::make_unique<std::uint32_t>();
        host.object().openFile("A:\\DCIM\\100TOVIK\\IMG_0001.JPG", handle.get());
    },
    [](HostHarness& host, Arguments arguments) {
        // Only the lowest bit is kept, so the buzzer value is 0 or 1.
        std::uint32_t buzzer = arguments.u8() & 1;
        host.object().setCameraInfo(kInfoBuzzerSetting, &buzzer);
    },
    [](HostHarness& host, Arguments arguments) {
        const std::span<const std::uint8_t> data = arguments.rest();
        host.object().putFile("A:\\F.BIN", static_cast<std::uint32_t>(data.size()), 0,
                              data.data());
    },
    [](HostHarness& host, Arguments arguments) {
        const std::uint32_t id = arguments.u8();
        const std::span<const std::uint8_t> data = arguments.rest();
        host.object().setCustomizeData(0, id, static_cast<std::uint32_t>(data.size()), 0,
                                       data.data());
    },
    [](HostHarness& host, Arguments) { host.object().createDir("A:\\NEW"); },
    [](HostHarness& host, Arguments arguments) {
        // The seek origin is limited to 0, 1 or 2.
        host.object().seekFile(arguments.u32(), arguments.u32(), arguments.u8() % 3);
    },
};

using dk::fuzz::le16;
using dk::fuzz::le32;

// Every operation as a host calls it on the simulated camera; one seed runs them all in turn.
const HostHarness::Seed kSeeds[] = {
    {"info", {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}, {7, {}}}},
    {"model-and-flags", {{8, {}}, {9, {}}}},
    {"release-focus", {{10, le32({1, 12})}}},
    {"release-shoot", {{10, le32({2, 16})}}},
    {"develop-parameters", {{11, le16({64})}}},
    {"raw-property", {{12, [] {
        // The leading u16 becomes the reply size (92 % 2048 = 92). The four words after it are
        // sent as the raw message.
        dk::fuzz::Bytes message = le16({92});
        const dk::fuzz::Bytes request = le32({2, 0x12000001, 16, 1});
        message.insert(message.end(), request.begin(), request.end());
        return message;
    }()}}},
    {"customize-info", {{13, {3}}}},
    {"open-and-seek", {{14, {}}, {19, le32({1, 100, 0})}}},
    {"set-buzzer", {{15, {0}}, {15, {1}}}},
    {"put-file", {{16, {1, 2, 3, 4, 5, 6, 7, 8}}}},
    {"set-customize", {{17, {5, 9, 9, 9, 9}}}},
    {"create-directory", {{18, {}}}},
};

}  // namespace

DK_FUZZ_HOST_TARGET(kOperations, kSeeds)
