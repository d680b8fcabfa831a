#include "sim/camera_protocol.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/clock.h"
#include "sim/wire.h"

namespace dk::sim {
namespace {

// Vendor requests of the host's register reads and writes.
constexpr std::uint8_t kRegisterRead = 0xC0;
constexpr std::uint8_t kRegisterWrite = 0x40;
constexpr std::uint8_t kRegisterBlock = 0x04;  // more than one byte
constexpr std::uint8_t kRegisterByte = 0x0C;   // one byte

// Control request codes (wValue).
constexpr std::uint16_t kWakeUp = 85;
constexpr std::uint16_t kDeviceId = 1;
constexpr std::uint16_t kGetNegotiation = 4;
constexpr std::uint16_t kSetNegotiation = 17;
constexpr std::uint16_t kShutDown = 102;
constexpr std::uint16_t kResetBulkIn = 5;
constexpr std::uint16_t kResetBulkOut = 6;
constexpr std::uint16_t kMessage = 16;

// Wake-up answers.
constexpr std::uint8_t kWokeUp = 0x43;
constexpr std::uint8_t kAlreadyConnected = 0x41;

// Frames: a 64-byte header (u32 dataLength, u16 category, u32 streamParam, zeros), then the
// payload.
constexpr std::size_t kFrameHeaderSize = 64;
constexpr std::uint16_t kCategoryControl = 0x0000;
constexpr std::uint16_t kCategoryNonStreamRequest = 0x0201;
constexpr std::uint16_t kCategoryStreamInRequest = 0x0202;
constexpr std::uint16_t kCategoryStreamOutAnnouncement = 0x0203;
constexpr std::uint16_t kCategoryNonStreamReply = 0x0301;
constexpr std::uint16_t kCategoryStreamInReply = 0x0302;
constexpr std::uint16_t kCategoryStreamOutReply = 0x0303;
constexpr std::uint16_t kCategoryDataFrame = 0x0403;

// Release control: its replies carry the echoed code and a u32 after the reply header.
constexpr std::uint32_t kReleaseControlRequest = 0x12000013;
constexpr std::size_t kReleaseReplyHeaderSize = kReplyHeaderSize + 8;

// The largest stream-out request (header, payload and data) the camera takes.
constexpr std::uint32_t kMaxStreamOutRequest = 0x20000;

// Events: u32 kind, u32 MessageId, u32 MessageLength (the whole event), payload.
constexpr std::uint32_t kEventKind = 3;
constexpr std::size_t kEventHeaderSize = 12;

// The shape each control request must have; a transfer of another shape is stalled.
struct RequestShape {
    std::uint16_t code;
    bool in;
    std::uint16_t length;  // 0: a frame, at least its header
};
constexpr RequestShape kShapes[] = {
    {kWakeUp, true, 1},         {kDeviceId, true, 88},    {kGetNegotiation, true, 80},
    {kSetNegotiation, false, 80}, {kShutDown, true, 68},  {kResetBulkIn, false, 64},
    {kResetBulkOut, true, 68},  {kMessage, false, 0},
};

bool wellFormed(const Setup& setup) {
    const auto shape = std::find_if(std::begin(kShapes), std::end(kShapes),
                                    [&](const RequestShape& s) { return s.code == setup.value; });
    if (shape == std::end(kShapes)) return false;
    const bool lengthFits =
        shape->length == 0 ? setup.length >= kFrameHeaderSize : setup.length == shape->length;
    return setup.requestType == (shape->in ? kRegisterRead : kRegisterWrite) &&
           setup.request == (setup.length > 1 ? kRegisterBlock : kRegisterByte) &&
           setup.index == 0 && lengthFits;
}

Bytes frame(std::uint16_t category, std::uint32_t streamParam,
            std::span<const std::uint8_t> payload) {
    Bytes out(kFrameHeaderSize, 0);
    wire::store32(out, 0, static_cast<std::uint32_t>(payload.size()));
    wire::store16(out, 4, category);
    wire::store32(out, 6, streamParam);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes valuesPayload(std::span<const std::uint32_t> values) {
    Bytes payload;
    for (const std::uint32_t value : values) wire::append32(payload, value);
    return payload;
}

// The answer of a register read: a header frame of category 0 around the payload.
ControlReply answer(std::span<const std::uint8_t> payload) {
    return ControlReply::ok(frame(kCategoryControl, 0, payload));
}

ControlReply statusAnswer(std::uint32_t status) {
    return answer(valuesPayload(std::array{status}));
}

// The data of a stream-in request, read from its source one transfer at a time as the host
// reaches it: `length` bytes in transfers of at most `block`, then, when asked, one stall.
class DataPhase final : public TransferProducer {
public:
    DataPhase(Stream stream, std::uint64_t length, std::optional<std::uint64_t> stallAfter,
              std::uint32_t block)
        : stream_(std::move(stream)),
          end_(std::min(length, stallAfter.value_or(length))),
          stall_(stallAfter.has_value()),
          block_(block) {}

    std::size_t remainingTransfers() const override {
        return static_cast<std::size_t>((end_ - sent_ + block_ - 1) / block_) + (stall_ ? 1 : 0);
    }

    std::optional<Bytes> next() override {
        if (sent_ == end_) {
            stall_ = false;
            return std::nullopt;
        }
        Bytes transfer(static_cast<std::size_t>(std::min<std::uint64_t>(block_, end_ - sent_)));
        // A source that cannot be read stalls the pipe, as a camera aborts a transfer.
        if (!stream_.source->read(stream_.offset + sent_, transfer)) {
            sent_ = end_;
            stall_ = false;
            return std::nullopt;
        }
        sent_ += transfer.size();
        return transfer;
    }

private:
    Stream stream_;
    std::uint64_t end_;
    std::uint64_t sent_ = 0;
    bool stall_;
    std::uint32_t block_;
};

}  // namespace

// What a command handler sees of the camera during one hook.
class CameraProtocol::Hook final : public CommandContext {
public:
    Hook(CameraProtocol& camera, Endpoints& endpoints) : camera_(camera), endpoints_(endpoints) {}

    CameraState& state() override { return camera_.state_; }
    Storage& storage() override { return camera_.storage_; }
    void raiseEvent(std::uint32_t id, std::span<const std::uint8_t> payload) override {
        camera_.raiseEvent(endpoints_, id, payload);
    }

private:
    CameraProtocol& camera_;
    Endpoints& endpoints_;
};

CameraProtocol::CameraProtocol(const StorageOptions& storage)
    : storage_(state_.drives, storage) {
    if (storage.kind != StorageOptions::Kind::Folder) return;
    state_.clock.followHost(0);
    if (const std::optional<std::string> settings = storage_.volume(0).loadSettings()) {
        connected_ = state_.restoreSettings(*settings);
        savedSettings_ = *settings;
    }
}

ControlReply CameraProtocol::control(Endpoints& endpoints, const Setup& setup,
                                     std::span<const std::uint8_t> data) {
    ControlReply reply = answerControl(endpoints, setup, data);
    keepSettings();
    return reply;
}

ControlReply CameraProtocol::answerControl(Endpoints& endpoints, const Setup& setup,
                                           std::span<const std::uint8_t> data) {
    // An OUT data stage other than the setup announced (a USB/IP client can send one) is no
    // request of the host's; the handlers read the announced length.
    if (!wellFormed(setup) || (!setup.isIn() && data.size() != setup.length)) {
        return ControlReply::stalled();
    }
    switch (setup.value) {
        case kWakeUp: return wakeUp();
        case kDeviceId: {
            // DeviceIDData: version, a reserved 0, the values offered. The header area carries
            // the model name at byte 16.
            Bytes id = valuesPayload(std::array{state_.remoteApiVersion, std::uint32_t{0}});
            const Bytes offered = valuesPayload(state_.offeredNegotiation);
            id.insert(id.end(), offered.begin(), offered.end());
            ControlReply reply = answer(id);
            const std::size_t n = std::min<std::size_t>(state_.modelName.size(), 31);
            std::copy_n(state_.modelName.begin(), n, reply.data.begin() + 16);
            return reply;
        }
        case kGetNegotiation: return answer(valuesPayload(state_.negotiation));
        case kSetNegotiation: return setNegotiation(endpoints, data);
        case kShutDown: return shutDown(endpoints);
        case kResetBulkIn:
            endpoints.discardBulkIn();
            return ControlReply::ok();
        case kResetBulkOut: return resetBulkOut();
        case kMessage: return message(endpoints, data);
        default: return ControlReply::stalled();
    }
}

ControlReply CameraProtocol::wakeUp() {
    if (std::optional<ProtocolFaults::WakeUp>& fault = faults_.wakeUp) {
        if (!fault->forMs) return ControlReply::ok({fault->answer});
        const std::uint64_t now = dk::clock::now();
        if (!fault->until) fault->until = now + *fault->forMs;
        if (now < *fault->until) return ControlReply::ok({fault->answer});
        fault.reset();
    }
    if (connected_) return ControlReply::ok({kAlreadyConnected});
    endConnection();  // whatever an earlier host left open
    connected_ = true;
    return ControlReply::ok({kWokeUp});
}

// Stores the four values and answers the status on bulk-in. A refusal ends the connection.
ControlReply CameraProtocol::setNegotiation(Endpoints& endpoints,
                                            std::span<const std::uint8_t> frame) {
    if (!connected_) return ControlReply::stalled();
    std::uint32_t status = faults_.negotiationStatus;
    const bool negotiationFrame =
        wire::load32(frame, 0) == 16 && wire::load16(frame, 4) == kCategoryControl;
    if (status == 0 && !negotiationFrame) status = kErrorBadRequest;
    if (status == 0) {
        for (std::size_t i = 0; i < state_.negotiation.size(); ++i) {
            state_.negotiation[i] = wire::load32(frame, kFrameHeaderSize + 4 * i);
        }
    } else {
        endConnection();
    }
    sendFrame(endpoints, kCategoryStreamInReply, 0, valuesPayload(std::array{status}));
    return ControlReply::ok();
}

// Ends the connection and with it whatever the connection still had in flight.
ControlReply CameraProtocol::shutDown(Endpoints& endpoints) {
    const std::uint32_t status = faults_.shutDownStatus;
    if (status == 0) {
        endConnection();
        endpoints.discardBulkIn();
    }
    return statusAnswer(status);
}

ControlReply CameraProtocol::resetBulkOut() {
    const std::uint32_t status = faults_.resetBulkOutStatus;
    if (status == 0) dataFrame_.reset();
    return statusAnswer(status);
}

// Request 16: a request frame. One the camera cannot read is stalled.
ControlReply CameraProtocol::message(Endpoints& endpoints, std::span<const std::uint8_t> frame) {
    if (!connected_) return ControlReply::stalled();
    const std::span<const std::uint8_t> payload = frame.subspan(kFrameHeaderSize);
    if (wire::load32(frame, 0) != payload.size()) return ControlReply::stalled();
    const std::uint16_t category = wire::load16(frame, 4);
    const bool carriesRequest =
        category == kCategoryNonStreamRequest || category == kCategoryStreamInRequest;
    if (carriesRequest && payload.size() < kRequestHeaderSize) return ControlReply::stalled();
    if (category == kCategoryStreamOutAnnouncement && !payload.empty()) {
        return ControlReply::stalled();
    }

    dataFrame_.reset();  // a new request abandons a data frame not completed
    switch (category) {
        case kCategoryNonStreamRequest: answerNonStream(endpoints, payload); break;
        case kCategoryStreamInRequest: answerStreamIn(endpoints, payload); break;
        case kCategoryStreamOutAnnouncement:
            announceStreamOut(endpoints, wire::load32(frame, 6));
            break;
        default: return ControlReply::stalled();
    }
    return ControlReply::ok();
}

void CameraProtocol::answerNonStream(Endpoints& endpoints, std::span<const std::uint8_t> request) {
    Outcome outcome = dispatch(endpoints, Exchange::NonStream, request);
    if (faults_.releaseEcho && wire::load32(request, 4) == kReleaseControlRequest &&
        outcome.reply.size() >= kReleaseReplyHeaderSize) {
        wire::store32(outcome.reply, kReplyHeaderSize, *faults_.releaseEcho);
        faults_.releaseEcho.reset();
    }
    sendReply(endpoints, kCategoryNonStreamReply, std::move(outcome.reply));
}

// The data length in a bare frame, then the data in transfers of at most the transfer block
// size. A refused request is answered by a bare non-stream reply frame carrying the errCode as
// its streamParam: there is no data phase.
void CameraProtocol::answerStreamIn(Endpoints& endpoints, std::span<const std::uint8_t> request) {
    Outcome outcome = dispatch(endpoints, Exchange::StreamIn, request);
    if (outcome.errCode != 0) {
        sendFrame(endpoints, kCategoryNonStreamReply, outcome.errCode);
        return;
    }
    const ProtocolFaults::DataPhase fault = faults_.dataPhase.value_or(ProtocolFaults::DataPhase{});
    faults_.dataPhase.reset();
    const std::uint64_t length = outcome.stream.length;
    const std::int64_t announced = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(length) + fault.announceDelta, 0, UINT32_MAX);
    sendFrame(endpoints, kCategoryStreamInReply, static_cast<std::uint32_t>(announced));
    const std::uint64_t sent = length > fault.withhold ? length - fault.withhold : 0;
    if (sent == 0 && !fault.stallAfter) return;
    endpoints.sendBulkIn(std::make_unique<DataPhase>(std::move(outcome.stream), sent,
                                                     fault.stallAfter, state_.transferBlockSize()),
                         fault.delayMs);
}

// `frameSize` is the whole data frame to come: its header and the request with its data.
// A refused announcement is answered with its result, and its data frame is still taken (the
// host sends it whatever the result) and answered with the result as errCode, so that the
// refusal reaches the host and nothing is stored.
void CameraProtocol::announceStreamOut(Endpoints& endpoints, std::uint32_t frameSize) {
    std::uint32_t refusal = std::exchange(faults_.announcementRefusal, 0);
    if (refusal == 0 && (frameSize < kFrameHeaderSize + kRequestHeaderSize ||
                         frameSize - kFrameHeaderSize > kMaxStreamOutRequest)) {
        refusal = kErrorBadValue;
    }
    if (frameSize != 0) {
        dataFrame_ = DataFrame{frameSize, 0, {}, refusal};
        dataFrame_->received.reserve(refusal != 0 ? kFrameHeaderSize + kRequestHeaderSize
                                                  : frameSize);
    }
    sendFrame(endpoints, kCategoryStreamOutReply, refusal);
}

// Bulk-out carries an announced data frame, in as many transfers as the host likes; bytes beyond
// the announced size are not taken. Bytes that no announcement asked for are taken and dropped.
std::optional<std::uint32_t> CameraProtocol::bulkOut(Endpoints& endpoints,
                                                     std::span<const std::uint8_t> data) {
    if (!dataFrame_) return static_cast<std::uint32_t>(data.size());
    DataFrame& frame = *dataFrame_;
    const std::size_t n = std::min<std::size_t>(data.size(), frame.size - frame.taken);
    const std::size_t room = frame.refusal == 0 ? n
                             : kFrameHeaderSize + kRequestHeaderSize > frame.received.size()
                                 ? kFrameHeaderSize + kRequestHeaderSize - frame.received.size()
                                 : 0;
    const std::size_t kept = std::min(n, room);
    frame.received.insert(frame.received.end(), data.begin(),
                          data.begin() + static_cast<std::ptrdiff_t>(kept));
    frame.taken += static_cast<std::uint32_t>(n);
    if (frame.taken == frame.size) {
        const DataFrame whole = std::move(frame);
        dataFrame_.reset();
        answerDataFrame(endpoints, whole.received, whole.refusal);
        keepSettings();
    }
    return static_cast<std::uint32_t>(n);
}

// A data frame the camera cannot read is answered by a bare reply frame carrying the errCode as
// its streamParam.
void CameraProtocol::answerDataFrame(Endpoints& endpoints, std::span<const std::uint8_t> frame,
                                     std::uint32_t refusal) {
    if (refusal != 0) {
        if (frame.size() < kFrameHeaderSize + kRequestHeaderSize ||
            wire::load16(frame, 4) != kCategoryDataFrame) {
            sendFrame(endpoints, kCategoryStreamOutReply, refusal);
            return;
        }
        sendReply(endpoints, kCategoryStreamOutReply,
                  api_.refusal(Exchange::StreamOut,
                               frame.subspan(kFrameHeaderSize, kRequestHeaderSize), refusal));
        return;
    }
    const std::span<const std::uint8_t> request = frame.subspan(kFrameHeaderSize);
    if (wire::load32(frame, 0) != request.size() ||
        wire::load16(frame, 4) != kCategoryDataFrame) {
        sendFrame(endpoints, kCategoryStreamOutReply, kErrorBadRequest);
        return;
    }
    Outcome outcome = dispatch(endpoints, Exchange::StreamOut, request);
    sendReply(endpoints, kCategoryStreamOutReply, std::move(outcome.reply));
}

void CameraProtocol::unplugged() {
    endConnection();
    keepSettings();
}

// What a connection had in flight, open or locked ends with it.
void CameraProtocol::endConnection() {
    connected_ = false;
    dataFrame_.reset();
    storage_.closeAll();
    state_.uiLock = 0;
    state_.halfPressed = false;
    state_.customizeCursor.reset();
}

Outcome CameraProtocol::dispatch(Endpoints& endpoints, Exchange exchange,
                                 std::span<const std::uint8_t> request) {
    Hook hook(*this, endpoints);
    return api_.dispatch(exchange, request, hook, std::exchange(faults_.replyError, 0));
}

// A camera backed by a folder writes what it keeps there whenever that changed: its settings
// after a request, its connection after a wake-up, a shutdown, a refused negotiation or an
// unplug. A camera made again on the folder starts from it, connected if its host never shut
// the connection down.
void CameraProtocol::keepSettings() {
    if (!storage_.keepsSettings()) return;
    std::string text = state_.persistedSettings(connected_);
    if (text == savedSettings_) return;
    storage_.volume(0).saveSettings(text);
    savedSettings_ = std::move(text);
}

void CameraProtocol::sendFrame(Endpoints& endpoints, std::uint16_t category,
                               std::uint32_t streamParam, std::span<const std::uint8_t> payload) {
    Bytes out = frame(faults_.frameCategory.value_or(category), streamParam, payload);
    faults_.frameCategory.reset();
    const std::size_t cut = std::min<std::size_t>(std::exchange(faults_.shortenFrame, 0), out.size());
    out.resize(out.size() - cut);
    endpoints.sendBulkIn(std::move(out), 0);
}

void CameraProtocol::sendReply(Endpoints& endpoints, std::uint16_t category, Bytes reply) {
    if (faults_.replyId) {
        wire::store32(reply, 4, *faults_.replyId);
        faults_.replyId.reset();
    }
    sendFrame(endpoints, category, 0, reply);
}

void CameraProtocol::raiseEvent(Endpoints& endpoints, std::uint32_t id,
                                std::span<const std::uint8_t> payload) {
    if (!connected_) return;
    Bytes event(kEventHeaderSize);
    wire::store32(event, 0, kEventKind);
    wire::store32(event, 4, id);
    wire::store32(event, 8, static_cast<std::uint32_t>(kEventHeaderSize + payload.size()));
    event.insert(event.end(), payload.begin(), payload.end());
    if (!faults_.eventGarbles.empty()) {
        switch (faults_.eventGarbles.front()) {
            case EventGarble::ZeroLength: wire::store32(event, 8, 0); break;
            case EventGarble::Oversize:
                event.resize(std::max<std::size_t>(event.size(), kOversizeEvent), 0);
                wire::store32(event, 8, static_cast<std::uint32_t>(event.size()));
                break;
        }
        faults_.eventGarbles.pop_front();
    }
    events_.push_back(event);

    const std::vector<std::uint32_t>& sizes = faults_.eventPackets;
    std::size_t at = 0;
    for (std::size_t packet = 0; at < event.size(); ++packet) {
        const std::size_t size =
            sizes.empty() ? event.size() : sizes[std::min(packet, sizes.size() - 1)];
        const std::size_t n = std::min(size, event.size() - at);
        const auto first = event.begin() + static_cast<std::ptrdiff_t>(at);
        endpoints.raiseInterrupt(Bytes(first, first + static_cast<std::ptrdiff_t>(n)), 0);
        at += n;
    }
}

}  // namespace dk::sim
