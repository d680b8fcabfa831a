// The notification reassembly: interrupt packets as the listener receives them (at most 64 bytes
// each, in a 64-byte buffer zeroed after each packet), put together into notifications and
// handed to the host's callback as the dispatcher does. Each record of the input is one packet.
#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notify/notification_assembler.h"
#include "notify/notifier.h"
#include "sim/control.h"
#include "sim/protocol_control.h"
#include "support/frames.h"
#include "support/tap_device.h"
#include "support/host_harness.h"
#include "util/memory_block.h"

namespace {

std::uint32_t DKLL_CALLBACK receive(std::uint32_t, const void* data, std::uint32_t length,
                                    std::uintptr_t) {
    // The payload the host is handed must be readable to its last byte.
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    volatile std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return 0;
}

class Host final : public dk::Notifier {};

// Waits (real time, bounded) until the listener has read `count` packets since the last take.
std::vector<dk::fuzz::Bytes> takePackets(std::size_t count) {
    std::vector<dk::fuzz::Bytes> packets;
    for (int i = 0; i < 500 && packets.size() < count; ++i) {
        for (dk::fuzz::Bytes& packet : dk::fuzz::takeTapped(dk::device::Pipe::InterruptIn)) {
            packets.push_back(std::move(packet));
        }
        if (packets.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return packets;
}

}  // namespace

// The camera's events, as the listener received them, in the packet shapes the camera can be
// made to send: whole, a short start, small pieces, garbled lengths.
extern "C" int dkFuzzRecordSeeds(const char* directory) {
    constexpr char kCamera[] = "fuzz-record-events";
    dk::fuzz::installTapDevice();
    dk::sim::CameraControl(kCamera).reset();
    dkLLCommObject* object = DKLL_GetObject();
    if (object == nullptr || object->openPort((std::string("tap:") + kCamera).c_str()) != dkOK ||
        object->connect(0, nullptr, 0) != dkOK) {
        return 1;
    }
    dk::sim::ProtocolControl camera(kCamera);
    struct Shape {
        const char* name;
        std::vector<std::uint32_t> packets;
        std::optional<dk::sim::EventGarble> garble;
    };
    const Shape shapes[] = {
        {"whole", {}, std::nullopt},
        {"short-start", {8, 64}, std::nullopt},
        {"pieces", {5, 7}, std::nullopt},
        {"zero-length", {}, dk::sim::EventGarble::ZeroLength},
        {"oversize", {}, dk::sim::EventGarble::Oversize},
    };
    int failures = 0;
    for (const Shape& shape : shapes) {
        camera.setEventPackets(shape.packets);
        const std::size_t before = camera.events().size();
        if (shape.garble) camera.garbleNextEvent(*shape.garble);
        std::uint32_t buzzer = 0;
        object->setCameraInfo(kInfoBuzzerSetting, &buzzer);
        object->setUILock(1);
        std::uint32_t shot[2] = {};
        object->releaseControlEx(2, 0, nullptr, sizeof shot, shot);
        object->resetUILock();
        std::size_t packets = 0;
        const std::vector<dk::sim::Bytes> events = camera.events();
        for (std::size_t i = before; i < events.size(); ++i) {
            const std::size_t size = events[i].size();
            if (shape.packets.empty()) {
                ++packets;
                continue;
            }
            for (std::size_t at = 0, k = 0; at < size; ++k) {
                at += shape.packets[std::min(k, shape.packets.size() - 1)];
                ++packets;
            }
        }
        dk::fuzz::Bytes input;
        for (const dk::fuzz::Bytes& packet : takePackets(packets)) dk::fuzz::appendRecord(input, 0, packet);
        if (!dk::fuzz::writeSeed(directory, shape.name, input)) ++failures;
    }
    object->disconnect();
    object->closePort();
    DKLL_DeleteObject(object);
    return failures == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Host host;
    host.setCallbackPair(receive, 0);
    dk::NotificationAssembler assembler{dk::BlockPtr{dk::DKUTL_AllocMemory(dk::kNotificationCapacity)}};
    std::array<std::uint8_t, dk::kNotificationCapacity> packet{};
    dk::fuzz::RecordReader reader({data, size});
    while (const auto record = reader.next()) {
        const std::size_t n = std::min(record->bytes.size(), packet.size());
        if (n == 0) continue;  // the listener takes no empty packet
        std::copy_n(record->bytes.begin(), n, packet.begin());
        void* message = nullptr;
        const auto outcome =
            assembler.take(packet.data(), static_cast<std::uint32_t>(n), nullptr, &message);
        if (outcome == dk::NotificationAssembler::Outcome::Complete) {
            const dk::BlockPtr owned{message};
            const std::uint32_t length = dk::DkUtl_GetMemorySize(message);
            if (length < dk::kNotificationHeaderSize || length > dk::kNotificationCapacity) {
                dk::fuzz::fail("a notification of impossible size");
            }
            dk::_DispatchNotification(&host, message, length);
        }
        std::memset(packet.data(), 0, n);
    }
    return 0;
}
