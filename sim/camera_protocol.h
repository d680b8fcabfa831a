// The simulated camera's protocol, from the camera's side of the wire: the connection handshake
// on the control pipe, RemoteAPI requests in 64-byte-header frames written with request 16,
// replies and data phases on bulk-in, the stream-out data frame on bulk-out, and events on the
// interrupt pipe; plus the faults a test can inject into them (ProtocolControl). sim/README.md
// documents every decision the camera makes.
//
// Like every Protocol, it runs with the camera's lock held and keeps no lock of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/camera_state.h"
#include "sim/protocol.h"
#include "sim/remote_api.h"
#include "sim/storage.h"

namespace dk::sim {

// How a test garbles the next event.
enum class EventGarble {
    ZeroLength,  // MessageLength 0
    Oversize,    // padded with zeros to kOversizeEvent bytes, MessageLength saying so
};
inline constexpr std::uint32_t kOversizeEvent = 80;

// Faults a test injects. The "next" ones are used once, by the first frame, reply, request or
// event they apply to.
struct ProtocolFaults {
    struct WakeUp {
        std::uint8_t answer = 0;
        std::optional<std::uint32_t> forMs;  // none: for good
        std::optional<std::uint64_t> until;  // set by the first wake-up answered so
    };
    // The wake-up is answered with this byte and changes no state.
    std::optional<WakeUp> wakeUp;
    // Non-zero statuses refuse: negotiation (the camera drops back to idle), shutdown (it stays
    // connected), reset bulk-out (the data frame being received is kept).
    std::uint32_t negotiationStatus = 0;
    std::uint32_t shutDownStatus = 0;
    std::uint32_t resetBulkOutStatus = 0;
    // The next frame sent on bulk-in (any category; raw data is no frame): its category
    // replaced, its last bytes cut off.
    std::optional<std::uint16_t> frameCategory;
    std::uint32_t shortenFrame = 0;
    // The next RemoteAPI reply carries this MessageId.
    std::optional<std::uint32_t> replyId;
    // The next RemoteAPI request is refused with this errCode (0: none) without being carried
    // out.
    std::uint32_t replyError = 0;
    // The next events, garbled in this order.
    std::deque<EventGarble> eventGarbles;
    // The next data phase of a stream-in request: its length announced `announceDelta` bytes
    // off (clamped to 0..0xFFFFFFFF), `withhold` bytes of it never sent, the pipe stalled once
    // after `stallAfter` bytes (the rest never sent), the data held back `delayMs`.
    struct DataPhase {
        std::int64_t announceDelta = 0;
        std::uint32_t withhold = 0;
        std::optional<std::uint64_t> stallAfter;
        std::uint32_t delayMs = 0;
    };
    std::optional<DataPhase> dataPhase;
    // The next stream-out announcement is answered with this result (0: none); its data frame is
    // still taken, and answered with a reply carrying it as errCode.
    std::uint32_t announcementRefusal = 0;
    // The next release-control reply echoes this code instead of the request's.
    std::optional<std::uint32_t> releaseEcho;
    // Sizes of the interrupt packets an event is cut into, in order, the last one repeating;
    // empty: one packet. {8, 64} is the short start: an 8-byte packet, then one that begins
    // with the MessageLength.
    std::vector<std::uint32_t> eventPackets;
};

class CameraProtocol final : public Protocol {
public:
    explicit CameraProtocol(const StorageOptions& storage = {});

    ControlReply control(Endpoints& endpoints, const Setup& setup,
                         std::span<const std::uint8_t> data) override;
    std::optional<std::uint32_t> bulkOut(Endpoints& endpoints,
                                         std::span<const std::uint8_t> data) override;
    void unplugged() override;

    bool connected() const { return connected_; }
    CameraState& state() { return state_; }
    Storage& storage() { return storage_; }
    ProtocolFaults& faults() { return faults_; }
    // Every event raised, whole, as it went out (after garbling, before cutting into packets).
    const std::vector<Bytes>& events() const { return events_; }

    // Raises the event `id` with `payload`; nothing while no host is connected.
    void raiseEvent(Endpoints& endpoints, std::uint32_t id, std::span<const std::uint8_t> payload);

private:
    class Hook;

    // The stream-out data frame announced and the part of it received. A frame whose
    // announcement was refused is taken all the same, keeping only its headers.
    struct DataFrame {
        std::uint32_t size = 0;
        std::uint32_t taken = 0;
        Bytes received;
        std::uint32_t refusal = 0;
    };

    ControlReply answerControl(Endpoints& endpoints, const Setup& setup,
                               std::span<const std::uint8_t> data);
    ControlReply wakeUp();
    ControlReply setNegotiation(Endpoints& endpoints, std::span<const std::uint8_t> frame);
    ControlReply shutDown(Endpoints& endpoints);
    ControlReply resetBulkOut();
    ControlReply message(Endpoints& endpoints, std::span<const std::uint8_t> frame);
    void answerNonStream(Endpoints& endpoints, std::span<const std::uint8_t> request);
    void answerStreamIn(Endpoints& endpoints, std::span<const std::uint8_t> request);
    void announceStreamOut(Endpoints& endpoints, std::uint32_t frameSize);
    void answerDataFrame(Endpoints& endpoints, std::span<const std::uint8_t> frame,
                         std::uint32_t refusal);
    void endConnection();
    void keepSettings();
    Outcome dispatch(Endpoints& endpoints, Exchange exchange,
                     std::span<const std::uint8_t> request);
    void sendFrame(Endpoints& endpoints, std::uint16_t category, std::uint32_t streamParam,
                   std::span<const std::uint8_t> payload = {});
    void sendReply(Endpoints& endpoints, std::uint16_t category, Bytes reply);

    RemoteApi api_;
    CameraState state_;
    Storage storage_;  // after state_: it names its drives from it
    ProtocolFaults faults_;
    bool connected_ = false;
    std::optional<DataFrame> dataFrame_;
    std::vector<Bytes> events_;
    std::string savedSettings_;  // what the folder's settings file holds, as last read or written
};

}  // namespace dk::sim
