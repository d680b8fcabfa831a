/*
 * Serves each test call by taking the camera's lock through CameraControl::withProtocol and
 * downcasting the running protocol to CameraProtocol. A protocol of any other type throws
 * std::logic_error before the call's callback runs. Readers copy what they need into locals inside
 * the lock and return it afterwards. Fault setters only store a value in CameraProtocol::faults()
 * for the protocol to act on later. File additions resolve the path to a drive, require a memory
 * volume, and create the parent directories before the file, stamping both with the camera's
 * clock.
 */
#include "sim/protocol_control.h"

#include <stdexcept>
#include <utility>

namespace dk::sim {

ProtocolControl::ProtocolControl(std::string_view name) : camera_(name) {}

ProtocolControl::ProtocolControl(Camera& camera) : camera_(camera) {}

// `use` runs only while withProtocol holds the camera's lock, so the protocol and Endpoints
// references it gets must not be kept past the call.
void ProtocolControl::with(const std::function<void(CameraProtocol&, Endpoints&)>& use) const {
    camera_.withProtocol([&](Protocol& protocol, Endpoints& endpoints) {
        auto* const camera = dynamic_cast<CameraProtocol*>(&protocol);
        if (camera == nullptr) {
            throw std::logic_error("the camera does not run its default protocol");
        }
        use(*camera, endpoints);
    });
}

bool ProtocolControl::connected() const {
    // The value is copied out inside the lock and returned after it, so the caller never holds a
    // reference into the protocol.
    bool connected = false;
    with([&](CameraProtocol& camera, Endpoints&) { connected = camera.connected(); });
    return connected;
}

CameraState ProtocolControl::state() const {
    CameraState state;
    with([&](CameraProtocol& camera, Endpoints&) { state = camera.state(); });
    return state;
}

// `change` edits the live state in place under the lock, unlike state(), which hands back a copy.
void ProtocolControl::update(const std::function<void(CameraState&)>& change) {
    with([&](CameraProtocol& camera, Endpoints&) { change(camera.state()); });
}

std::vector<Bytes> ProtocolControl::events() const {
    std::vector<Bytes> events;
    with([&](CameraProtocol& camera, Endpoints&) { events = camera.events(); });
    return events;
}

void ProtocolControl::raiseEvent(std::uint32_t id, std::span<const std::uint8_t> payload) {
    with([&](CameraProtocol& camera, Endpoints& endpoints) {
        camera.raiseEvent(endpoints, id, payload);
    });
}

// Each call replaces any earlier wake-up fault whole, with its third member reset to nullopt.
void ProtocolControl::answerWakeUp(std::uint8_t answer, std::optional<std::uint32_t> forMs) {
    with([&](CameraProtocol& camera, Endpoints&) {
        camera.faults().wakeUp = ProtocolFaults::WakeUp{answer, forMs, std::nullopt};
    });
}

void ProtocolControl::setNegotiationStatus(std::uint32_t status) {
    with([&](CameraProtocol& camera, Endpoints&) { camera.faults().negotiationStatus = status; });
}

void ProtocolControl::setShutDownStatus(std::uint32_t status) {
    with([&](CameraProtocol& camera, Endpoints&) { camera.faults().shutDownStatus = status; });
}

void ProtocolControl::setResetBulkOutStatus(std::uint32_t status) {
    with([&](CameraProtocol& camera, Endpoints&) { camera.faults().resetBulkOutStatus = status; });
}

void ProtocolControl::shortenNextFrame(std::uint32_t bytes) {
    with([&](CameraProtocol& camera, Endpoints&) { camera.faults().shortenFrame = bytes; });
}

void ProtocolControl::setNextFrameCategory(std::uint16_t category) {
    with([&](CameraProtocol& camera, Endpoints&) { camera.faults().frameCategory = category; });
}

void ProtocolControl::setNextReplyId(std::uint32_t id) {
    with([&](CameraProtocol& camera, Endpoints&) { camera.faults().replyId = id; });
}

void ProtocolControl::refuseNextRequest(std::uint32_t errCode) {
    // Checked before taking the lock; an errCode of 0 would read as no refusal, as dispatch treats
    // a refuseWith of 0 as none.
    if (errCode == 0) throw std::invalid_argument("a refusal carries a non-zero errCode");
    with([&](CameraProtocol& camera, Endpoints&) { camera.faults().replyError = errCode; });
}

// Each call appends, so successive events are garbled in the order the calls were made.
void ProtocolControl::garbleNextEvent(EventGarble garble) {
    with([&](CameraProtocol& camera, Endpoints&) {
        camera.faults().eventGarbles.push_back(garble);
    });
}

// Only the last size repeats, so it alone must be non-zero; with {8, 64}, for example, a 200-byte
// event goes out as packets of 8, 64, 64 and 64 bytes.
void ProtocolControl::setEventPackets(std::vector<std::uint32_t> sizes) {
    if (!sizes.empty() && sizes.back() == 0) {
        throw std::invalid_argument("the repeating packet size must not be 0");
    }
    with([&](CameraProtocol& camera, Endpoints&) {
        camera.faults().eventPackets = std::move(sizes);
    });
}

// Creates an empty DataPhase only when none waits, then edits it, so misannounce, withhold, stall
// and delay calls made before one data phase combine, while repeating one call overwrites its own
// field.
void ProtocolControl::changeDataPhase(
    const std::function<void(ProtocolFaults::DataPhase&)>& change) {
    with([&](CameraProtocol& camera, Endpoints&) {
        std::optional<ProtocolFaults::DataPhase>& fault = camera.faults().dataPhase;
        if (!fault) fault = ProtocolFaults::DataPhase{};
        change(*fault);
    });
}

void ProtocolControl::misannounceNextData(std::int64_t delta) {
    changeDataPhase([&](ProtocolFaults::DataPhase& fault) { fault.announceDelta = delta; });
}

void ProtocolControl::withholdNextData(std::uint32_t bytes) {
    changeDataPhase([&](ProtocolFaults::DataPhase& fault) { fault.withhold = bytes; });
}

void ProtocolControl::stallNextData(std::uint64_t afterBytes) {
    changeDataPhase([&](ProtocolFaults::DataPhase& fault) { fault.stallAfter = afterBytes; });
}

void ProtocolControl::delayNextData(std::uint32_t ms) {
    changeDataPhase([&](ProtocolFaults::DataPhase& fault) { fault.delayMs = ms; });
}

void ProtocolControl::refuseNextAnnouncement(std::uint32_t result) {
    // Zero is rejected before the lock for the same reason as refuseNextRequest's errCode.
    if (result == 0) throw std::invalid_argument("a refusal carries a non-zero result");
    with([&](CameraProtocol& camera, Endpoints&) {
        camera.faults().announcementRefusal = result;
    });
}

void ProtocolControl::setNextReleaseEcho(std::uint32_t code) {
    with([&](CameraProtocol& camera, Endpoints&) { camera.faults().releaseEcho = code; });
}

void ProtocolControl::withStorage(const std::function<void(Storage&)>& use) {
    with([&](CameraProtocol& camera, Endpoints&) { use(camera.storage()); });
}

// Each throw inside the callback leaves the card unchanged except for directories already added;
// the clock is read once so the directories and the file share one timestamp.
void ProtocolControl::addToCard(std::string_view path, std::shared_ptr<const ByteSource> content,
                                std::uint32_t attributes) {
    with([&](CameraProtocol& camera, Endpoints&) {
        Storage& storage = camera.storage();
        std::size_t drive = 0;
        std::string onDrive;
        if (storage.locate(path, drive, onDrive) != 0) {
            throw std::logic_error("the path names no drive of the camera");
        }
        MemoryVolume* const card = storage.memory(drive);
        if (card == nullptr) throw std::logic_error("the drive is a host folder");
        std::string_view parent;
        std::string_view leaf;
        // splitLeaf separates the parent directories from the file name; a path with no file part
        // fails here, before anything is created.
        if (splitLeaf(onDrive, parent, leaf) != 0) throw std::logic_error("the path names no file");
        const std::uint32_t now = camera.state().clock.now();
        // Only addFile's result is checked; it creates or replaces the file under the now-existing
        // parent.
        card->addDirectories(parent, now);
        if (card->addFile(onDrive, std::move(content), attributes, now) != 0) {
            throw std::logic_error("the file cannot be added there");
        }
    });
}

// The content is a GeneratedSource whose bytes are made as they are read, so a large size takes no
// memory up front; the file always gets kAttributeArchive.
void ProtocolControl::addGeneratedFile(std::string_view path, std::uint64_t size,
                                       std::uint64_t seed) {
    addToCard(path, std::make_shared<GeneratedSource>(size, seed), kAttributeArchive);
}

void ProtocolControl::addFile(std::string_view path, Bytes content, std::uint32_t attributes) {
    addToCard(path, sourceOf(std::move(content)), attributes);
}

}  // namespace dk::sim
