// The simulated camera's side of the wire: control transfers (the handshake's requests and the
// request frames of request 16, whose RemoteAPI requests the camera's command tables decode) and
// bulk-out transfers (the stream-out data frame), as a host sends them. The camera is woken up
// first, as every host does.
//
// Records: tag 0 a control transfer (8 setup bytes, then an OUT transfer's data stage), tag 1 a
// bulk-out transfer. What the camera sends is taken and dropped; a data phase is produced up to
// a bound, so the camera's data sources are read too.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dklink/dklink.h"
#include "sim/camera_protocol.h"
#include "sim/control.h"
#include "support/host_harness.h"
#include "support/frames.h"

namespace {

using dk::sim::Bytes;

// Bounds how many bytes Drain pulls from one producer, so a data source announcing a huge or
// endless phase cannot hold up a single input.
constexpr std::size_t kLargestPhaseRead = 256 * 1024;

// Stands in for the USB side of the camera and consumes everything the camera sends as soon as it
// is sent, adding only its size to sent_.
class Drain final : public dk::sim::Endpoints {
public:
    void sendBulkIn(Bytes transfer, std::uint32_t) override { sent_ += transfer.size(); }
    void sendBulkIn(std::unique_ptr<dk::sim::TransferProducer> producer, std::uint32_t) override {
        std::size_t read = 0;
        // The loop stops once the total reaches the bound, so the last transfer can overshoot it.
        // For example, with 100 KiB transfers, three are read (300 KiB) before the loop stops. The
        // loop also stops early when the producer yields no transfer.
        while (read < kLargestPhaseRead && producer->remainingTransfers() > 0) {
            const std::optional<Bytes> transfer = producer->next();
            if (!transfer) break;
            read += transfer->size();
        }
        sent_ += read;
    }
    void raiseInterrupt(Bytes packet, std::uint32_t) override { sent_ += packet.size(); }
    // Drain consumes each transfer as it is handed over and holds nothing back, so there is
    // nothing to discard.
    void discardBulkIn() override {}

private:
    std::size_t sent_ = 0;
};

// Short input is padded with zeros, and the 16-bit fields are little-endian. For example, the
// bytes {0x40, 0x10, 0x34, 0x12} give value 0x1234 with index and length 0.
dk::sim::Setup setupOf(std::span<const std::uint8_t> bytes) {
    std::uint8_t raw[8] = {};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 8), raw);
    return {raw[0], raw[1], static_cast<std::uint16_t>(raw[2] | raw[3] << 8),
            static_cast<std::uint16_t>(raw[4] | raw[5] << 8),
            static_cast<std::uint16_t>(raw[6] | raw[7] << 8)};
}

// What the camera received during a host's session, as records.
dk::fuzz::Bytes received(const std::string& name) {
    dk::fuzz::Bytes input;
    // Each received transfer becomes one record in the order the camera got it. Control and
    // bulk-out are the only endpoints kept, matching the two tags that LLVMFuzzerTestOneInput
    // replays.
    for (const dk::sim::Received& transfer : dk::sim::CameraControl(name).takeReceived()) {
        if (transfer.endpoint == dk::sim::Endpoint::Control) {
            const dk::sim::Setup& setup = transfer.setup;
            // The setup is written in the same little-endian order that setupOf reads, so a
            // recorded seed replays as the same setup.
            dk::fuzz::Bytes bytes = {setup.requestType,
                                     setup.request,
                                     static_cast<std::uint8_t>(setup.value),
                                     static_cast<std::uint8_t>(setup.value >> 8),
                                     static_cast<std::uint8_t>(setup.index),
                                     static_cast<std::uint8_t>(setup.index >> 8),
                                     static_cast<std::uint8_t>(setup.length),
                                     static_cast<std::uint8_t>(setup.length >> 8)};
            // The data stage follows the eight setup bytes. On replay it is trimmed to wLength,
            // and dropped for an IN transfer.
            bytes.insert(bytes.end(), transfer.data.begin(), transfer.data.end());
            dk::fuzz::appendRecord(input, 0, bytes);
        } else if (transfer.endpoint == dk::sim::Endpoint::BulkOut) {
            dk::fuzz::appendRecord(input, 1, transfer.data);
        }
    }
    return input;
}

// Reads a phase whole, or gives it up after 64 KiB.
void readSome(dkLLCommObject& object, std::uint32_t length) {
    // Caps the read at 64 KiB. For example, with a length of 100000, 65536 bytes are read and the
    // rest of the phase is aborted, so the session can go on with its next request.
    std::vector<std::uint8_t> data(std::min<std::uint32_t>(length, 65536));
    // A zero length has no phase to read, so nothing is read or aborted.
    if (length == 0) return;
    object.usbReadData(data.data(), static_cast<std::uint32_t>(data.size()));
    if (data.size() < length) object.abortTransfer(1);
}

}  // namespace

// Sessions of a host with the camera, one seed each: every request the library makes.
extern "C" int dkFuzzRecordSeeds(const char* directory) {
    constexpr char kCamera[] = "fuzz-record-requests";
    const std::string path = std::string("sim:") + kCamera;
    using Session = void (*)(dkLLCommObject&);
    // Each entry is a seed name and the requests made after connecting. The "connect" session
    // makes no requests, so its seed holds only what the open, connect and teardown send.
    const std::pair<const char*, Session> sessions[] = {
        {"connect", [](dkLLCommObject&) {}},
        {"storage", [](dkLLCommObject& object) {
             std::uint8_t record[4 + 13 * 2] = {};
             std::uint16_t count = 2;
             object.getDriveList(reinterpret_cast<DriveList*>(record), &count);
             std::uint32_t length = 0;
             static const char subtrees[] = "\x41" "A:\\DCIM\0*.JPG\0\0";
             if (object.getDir(subtrees, &length) == dkOK) readSome(object, length);
             object.createDir("A:\\NEW");
             const std::uint8_t data[32] = {1, 2, 3};
             object.putFile("A:\\NEW\\F.BIN", sizeof data, 0, data);
             object.putFileEx("A:\\NEW\\F.BIN", sizeof data, 3, 0, data);
             if (object.getFile("A:\\NEW\\F.BIN", &length) == dkOK) readSome(object, length);
             std::uint32_t handle = 0;
             object.openFile("A:\\NEW\\F.BIN", &handle);
             object.seekFile(handle, 4, 0);
             if (object.readFile(handle, 8, &length) == dkOK) readSome(object, length);
             object.closeFile(handle);
             object.setFileAttributes("A:\\NEW\\F.BIN\0", 0x21);
             object.setFileTimes("A:\\NEW\\F.BIN\0", 1100000000);
             object.deleteFiles("A:\\NEW\\F.BIN\0");
             object.removeDir("A:\\NEW");
         }},
        {"settings", [](dkLLCommObject& object) {
             std::uint32_t value = 0;
             object.setCameraInfo(kInfoBuzzerSetting, &value);
             char owner[32] = "Owner";
             object.setCameraInfo(kInfoOwnerName, owner);
             std::int32_t time = 1100000000;
             object.setCameraInfo(kInfoCameraTime, &time);
             std::uint8_t prefix[12] = {'D', 'K', 'L'};
             object.setCameraInfo(kInfoFileNamePrefix, prefix);
             std::uint8_t info[816] = {};
             // Every kind shares one buffer, large enough for the biggest reply the info calls
             // here are given (816 bytes).
             for (const std::uint32_t kind : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u}) object.getCameraInfo(kind, info);
             ModelDescrip model{};
             object.getModelDescrip(&model);
             object.sendPathRecord("A:\\DCIM", 0, 0);
         }},
        {"shooting", [](dkLLCommObject& object) {
             object.setUILock(1);
             std::uint32_t reply[4] = {};
             object.releaseControlEx(1, 0, nullptr, 4, reply);
             object.releaseControlEx(2, 0, nullptr, 8, reply);
             std::uint32_t length = 0;
             // The first word of the shoot reply is passed on to fetch the release data.
             if (object.releaseControlGetReleaseData(reply[0], 0, &length) == dkOK) readSome(object, length);
             if (object.releaseControlGetViewFinderData(&length) == dkOK) readSome(object, length);
             const std::uint8_t parameters[8] = {1, 2};
             object.setDevelopParamSetting(sizeof parameters, parameters);
             std::uint8_t back[8] = {};
             object.getDevelopParamSetting(sizeof back, back);
             object.resetUILock();
         }},
        {"print-customize", [](dkLLCommObject& object) {
             object.sendPrintCommand1002();
             object.sendPrintValue1006(2);
             object.sendPrintValue1007(1);
             const std::uint8_t data[4] = {'D', 'P', 'O', 'F'};
             object.putPrintData(sizeof data, data);
             std::uint32_t length = 0;
             if (object.getPrintData(&length) == dkOK) readSome(object, length);
             object.sendPrintCommand1005();
             object.sendPrintCommand1003();
             std::uint8_t header[20] = {};
             std::uint8_t entries[32] = {};
             object.getCustomizeDataInfo(header, 2, entries);
             const std::uint8_t item[16] = {7};
             object.setCustomizeData(0, 5, sizeof item, 1, item);
             if (object.getCustomizeData(5, &length) == dkOK) readSome(object, length);
         }},
    };
    int failures = 0;
    for (const auto& [name, session] : sessions) {
        // The camera is reset and recording is turned on for each session, so each seed starts
        // from the same camera state and holds that session's transfers.
        dk::sim::CameraControl camera(kCamera);
        camera.reset();
        camera.setRecording(true);
        dkLLCommObject* object = DKLL_GetObject();
        // The session's requests run only when both openPort and connect succeed. The seed is
        // still written either way, with whatever the camera received.
        if (object != nullptr && object->openPort(path.c_str()) == dkOK &&
            object->connect(0, nullptr, 0) == dkOK) {
            session(*object);
        }
        // Teardown comes before received() is called, so the seed also holds the disconnect's
        // transfers.
        if (object != nullptr) {
            object->disconnect();
            object->closePort();
            DKLL_DeleteObject(object);
        }
        // A seed that cannot be written is counted, but the remaining sessions still run. The
        // result is 1 if any write failed.
        if (!dk::fuzz::writeSeed(directory, name, received(kCamera))) ++failures;
    }
    return failures == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh protocol is built for every input, so no camera state carries over from one input to
    // the next.
    dk::sim::CameraProtocol camera;
    Drain endpoints;
    // The wake-up is sent before any record, so the records reach a camera in the state a host
    // leaves it in.
    camera.control(endpoints, {0xC0, 0x0C, 85, 0, 1}, {});
    dk::fuzz::RecordReader reader({data, size});
    while (const auto record = reader.next()) {
        // Only the tag's parity matters: tag 3 replays as a bulk-out transfer and tag 4 as a
        // control transfer.
        if (record->tag % 2 == 0) {
            const dk::sim::Setup setup = setupOf(record->bytes);
            // The USB model hands the protocol at most wLength bytes of an OUT data stage, and
            // none for an IN transfer.
            std::span<const std::uint8_t> stage =
                record->bytes.size() > 8 ? record->bytes.subspan(8) : std::span<const std::uint8_t>();
            // For example, an OUT setup with wLength 4 followed by 20 bytes passes on just the
            // first 4.
            stage = setup.isIn() ? stage.first(0) : stage.first(std::min<std::size_t>(stage.size(), setup.length));
            camera.control(endpoints, setup, stage);
        } else {
            camera.bulkOut(endpoints, record->bytes);
        }
    }
    return 0;
}
