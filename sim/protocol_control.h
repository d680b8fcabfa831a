// Test control of a simulated camera's protocol: the state the camera keeps, the events it
// raised, and the faults a test injects into its answers. Internal to tests.
//
// Every call takes the camera's lock, as a hook runs. The camera must run its default protocol
// (CameraProtocol); on a camera whose protocol a test replaced every call throws
// std::logic_error. CameraControl::reset() clears all of it: a fresh protocol, factory state,
// no faults.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sim/camera_protocol.h"
#include "sim/control.h"

namespace dk::sim {

class ProtocolControl {
public:
    explicit ProtocolControl(std::string_view name);  // the registry's camera, made if new
    explicit ProtocolControl(Camera& camera);

    // ----- what the camera keeps -----
    bool connected() const;
    CameraState state() const;  // a copy
    void update(const std::function<void(CameraState&)>& change);
    // Every event raised since the protocol was made, whole (see CameraProtocol::events).
    std::vector<Bytes> events() const;
    // Raises an event as the camera does after a change (nothing while no host is connected).
    void raiseEvent(std::uint32_t id, std::span<const std::uint8_t> payload);

    // ----- faults -----
    // The wake-up is answered with `answer` and changes nothing: for `forMs` virtual
    // milliseconds from the first wake-up answered so, then as usual; without `forMs`, for good.
    void answerWakeUp(std::uint8_t answer, std::optional<std::uint32_t> forMs = std::nullopt);
    void setNegotiationStatus(std::uint32_t status);
    void setShutDownStatus(std::uint32_t status);
    void setResetBulkOutStatus(std::uint32_t status);
    // The next frame sent on bulk-in loses its last `bytes` bytes.
    void shortenNextFrame(std::uint32_t bytes);
    // The next frame sent on bulk-in carries `category`.
    void setNextFrameCategory(std::uint16_t category);
    // The next RemoteAPI reply carries `id` as its MessageId.
    void setNextReplyId(std::uint32_t id);
    // The next RemoteAPI request is refused with `errCode` (non-zero) without being carried out.
    void refuseNextRequest(std::uint32_t errCode);
    // The next event is garbled (each call garbles one more event, in order).
    void garbleNextEvent(EventGarble garble);
    // Events are cut into interrupt packets of these sizes, in order, the last size repeating
    // (which must not be 0); empty: one packet per event. {8, 64} is the short start.
    void setEventPackets(std::vector<std::uint32_t> sizes);

    // The next data phase (each call adds to the one fault that waits for it): its length
    // announced `delta` bytes off; `bytes` of it never sent; the pipe stalled once after
    // `afterBytes` bytes and the rest never sent; the data held back `ms`.
    void misannounceNextData(std::int64_t delta);
    void withholdNextData(std::uint32_t bytes);
    void stallNextData(std::uint64_t afterBytes);
    void delayNextData(std::uint32_t ms);
    // The next stream-out announcement is refused with `result` (non-zero); its data frame is
    // answered with `result` as errCode and nothing is stored. (A refused write: the data frame
    // of an accepted announcement refused by refuseNextRequest.)
    void refuseNextAnnouncement(std::uint32_t result);
    // The next release-control reply echoes `code` instead of the request's.
    void setNextReleaseEcho(std::uint32_t code);

    // ----- storage -----
    // Runs `use` on the camera's storage with the camera's lock held.
    void withStorage(const std::function<void(Storage&)>& use);
    // Adds (or replaces), with the directories it needs, a file of `size` bytes whose byte i is
    // generatedByte(seed, i), made as it is read. Only on a memory card: throws
    // std::logic_error for a path on a folder or on no drive.
    void addGeneratedFile(std::string_view path, std::uint64_t size, std::uint64_t seed);
    // The same for a file holding `content`.
    void addFile(std::string_view path, Bytes content, std::uint32_t attributes = 0x20);

private:
    void with(const std::function<void(CameraProtocol&, Endpoints&)>& use) const;
    void changeDataPhase(const std::function<void(ProtocolFaults::DataPhase&)>& change);
    void addToCard(std::string_view path, std::shared_ptr<const ByteSource> content,
                   std::uint32_t attributes);

    mutable CameraControl camera_;
};

}  // namespace dk::sim
