// Shooting: the control lock, development parameters, release control (focus, shoot, end), the
// viewfinder and released pictures.
#include <algorithm>
#include <string>
#include <utility>

#include "sim/picture.h"
#include "sim/remote_api.h"
#include "sim/wire.h"

namespace dk::sim {
namespace {

constexpr std::uint32_t kReleaseControl = 0x12000013;
constexpr std::size_t kReleasedKept = 16;
constexpr std::uint32_t kThumbnailWidth = 160;
constexpr std::uint32_t kThumbnailHeight = 120;
constexpr std::uint32_t kSmallestPicture = 16;
constexpr std::uint32_t kLargestPicture = 4096;
constexpr std::size_t kLongestPrefix = 8;

// Reply data of each release-control code after the echoed code and the camera's state.
std::uint32_t releaseDataSize(std::uint32_t code) {
    switch (static_cast<ReleaseCode>(code)) {
        case ReleaseCode::Focus: return 4;  // 1: in focus
        case ReleaseCode::Shoot: return 8;  // the picture's number and size
        case ReleaseCode::End: return 0;
    }
    return 0;
}

std::uint32_t releaseReplySize(const Request& request) {
    const std::uint32_t code = request.payload.size() >= 4 ? wire::load32(request.payload, 0) : 0;
    return 8 + releaseDataSize(code);
}

std::uint32_t sameAsRequest(const Request& request) {
    return static_cast<std::uint32_t>(request.payload.size());
}

// Kind 1 locks the camera's own controls, so that the host shoots; kind 2 locks shooting too.
Answer setUiLock(CommandContext& camera, const Request& request) {
    const std::uint32_t kind = wire::load32(request.payload, 0);
    if (kind != kLockControls && kind != kLockAll) return Answer::error(kErrorBadValue);
    camera.state().uiLock = kind;
    camera.raiseEvent(eventIdOf(request.id), request.payload);
    return Answer::ok();
}

Answer resetUiLock(CommandContext& camera, const Request& request) {
    CameraState& state = camera.state();
    state.uiLock = 0;
    state.halfPressed = false;
    Bytes event;
    wire::append32(event, 0);
    camera.raiseEvent(eventIdOf(request.id), event);
    return Answer::ok();
}

Answer setDevelopParams(CommandContext& camera, const Request& request) {
    camera.state().developParams.assign(request.payload.begin(), request.payload.end());
    return Answer::ok();
}

// The block kept, cut or padded with zeros to the length the host sent.
Answer getDevelopParams(CommandContext& camera, const Request& request) {
    Bytes block = camera.state().developParams;
    block.resize(request.payload.size(), 0);
    return Answer::ok(std::move(block));
}

// The prefix record up to its NUL, letters, digits and '_' only, at most 8: a file name part
// that the host cannot turn into a path.
std::string pictureStem(const CameraState& state) {
    std::string stem;
    for (const std::uint8_t c : state.fileNamePrefix) {
        if (c == 0 || stem.size() == kLongestPrefix) break;
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_';
        stem.push_back(plain ? static_cast<char>(c) : '_');
    }
    return stem.empty() ? std::string("IMG") : stem;
}

// A new picture in the picture folder under the first free number; an event tells the host.
Answer shoot(CommandContext& camera, std::span<const std::uint8_t> params, Bytes& data) {
    CameraState& state = camera.state();
    std::uint32_t width = state.pictureWidth;
    std::uint32_t height = state.pictureHeight;
    if (params.size() == 8) {
        width = wire::load32(params, 0);
        height = wire::load32(params, 4);
    } else if (!params.empty()) {
        return Answer::error(kErrorBadRequest);
    }
    if (width < kSmallestPicture || height < kSmallestPicture || width > kLargestPicture ||
        height > kLargestPicture) {
        return Answer::error(kErrorBadValue);
    }
    Storage& storage = camera.storage();
    const std::string folder = std::string(state.drives.empty() ? "A:" : state.drives[0]) + "\\" +
                               kPictureFolder;
    const std::uint32_t now = state.clock.now();
    storage.createDirectory(folder.substr(0, folder.rfind('\\')), now);
    storage.createDirectory(folder, now);

    const std::string stem = pictureStem(state);
    for (std::uint32_t number = 1; number <= 9999; ++number) {
        std::string digits = std::to_string(number);
        digits.insert(0, 4 - digits.size(), '0');
        const std::string path = folder + "\\" + stem + "_" + digits + ".JPG";
        EntryInfo info;
        const std::uint32_t taken = storage.stat(path, info);
        if (taken == 0) continue;
        if (taken != kErrorNoSuchFile) return Answer::error(taken);
        auto picture = std::make_shared<const Bytes>(
            makePicture({width, height, 1000 + number, 4, 90}));
        std::uint64_t size = 0;
        if (const std::uint32_t error =
                storage.write(path, WriteMode::Create, 0, *picture, now, size)) {
            return Answer::error(error);
        }
        state.released[number] = {path, picture};
        while (state.released.size() > kReleasedKept) state.released.erase(state.released.begin());
        state.lastReleased = number;
        state.halfPressed = false;

        wire::append32(data, number);
        wire::append32(data, static_cast<std::uint32_t>(picture->size()));
        Bytes event = data;
        event.insert(event.end(), path.begin(), path.end());
        event.push_back(0);
        camera.raiseEvent(eventIdOf(kReleaseControl), event);
        return Answer::ok();
    }
    return Answer::error(kErrorDiskFull);
}

// Payload: u32 code, u32 parameter size, the parameters. Reply data: the code echoed, the
// camera's state (1 while half-pressed), then the code's own data.
Answer releaseControl(CommandContext& camera, const Request& request) {
    const std::span<const std::uint8_t> payload = request.payload;
    if (payload.size() < 8 || wire::load32(payload, 4) != payload.size() - 8) {
        return Answer::error(kErrorBadRequest);
    }
    const std::uint32_t code = wire::load32(payload, 0);
    CameraState& state = camera.state();
    const auto control = static_cast<ReleaseCode>(code);
    if (control != ReleaseCode::Focus && control != ReleaseCode::Shoot &&
        control != ReleaseCode::End) {
        return Answer::error(kErrorBadValue);
    }
    if (control != ReleaseCode::End && state.uiLock != kLockControls) {
        return Answer::error(kErrorLocked);
    }
    Bytes extra;
    switch (control) {
        case ReleaseCode::Focus:
            if (payload.size() != 8) return Answer::error(kErrorBadRequest);
            state.halfPressed = true;
            wire::append32(extra, 1);
            break;
        case ReleaseCode::Shoot: {
            const Answer shot = shoot(camera, payload.subspan(8), extra);
            if (shot.errCode != 0) return shot;
            break;
        }
        case ReleaseCode::End:
            if (payload.size() != 8) return Answer::error(kErrorBadRequest);
            state.halfPressed = false;
            break;
    }
    Bytes data;
    wire::append32(data, code);
    wire::append32(data, state.halfPressed ? 1 : 0);
    data.insert(data.end(), extra.begin(), extra.end());
    return Answer::ok(std::move(data));
}

// Payload: 0, the block size (not read). A fresh frame each time, or an empty one when a test
// asked for it.
Answer viewfinder(CommandContext& camera, const Request&) {
    CameraState& state = camera.state();
    if (std::exchange(state.emptyNextFrame, false)) return Answer::streamed(Bytes());
    const std::uint32_t frame = ++state.frames;
    return Answer::streamed(
        makePicture({state.viewfinderWidth, state.viewfinderHeight, frame, 0, 75}));
}

// Payload: 0, the block size (not read), the picture's number (0: the last taken), and 0 for
// the picture or 1 for a 160x120 thumbnail of it.
Answer releasedData(CommandContext& camera, const Request& request) {
    const CameraState& state = camera.state();
    const std::uint32_t wanted = wire::load32(request.payload, 8);
    const std::uint32_t kind = wire::load32(request.payload, 12);
    if (kind > 1) return Answer::error(kErrorBadValue);
    const auto found = state.released.find(wanted == 0 ? state.lastReleased : wanted);
    if (found == state.released.end()) return Answer::error(kErrorNoSuchFile);
    const ReleasedPicture& picture = found->second;
    if (kind == 0) {
        return Answer::streamed(
            Stream{std::make_shared<BytesSource>(picture.bytes), 0, picture.bytes->size()});
    }
    return Answer::streamed(
        makePicture({kThumbnailWidth, kThumbnailHeight, 1000 + found->first, 0, 80}));
}

constexpr Command kCommands[] = {
    {0x1200001B, Exchange::NonStream, 4, 0, setUiLock, nullptr},
    {0x1200001C, Exchange::NonStream, 0, 0, resetUiLock, nullptr},
    {0x12000019, Exchange::NonStream, kAnySize, 0, setDevelopParams, nullptr},
    {0x1200001A, Exchange::NonStream, kAnySize, 0, getDevelopParams, sameAsRequest},
    {kReleaseControl, Exchange::NonStream, kAnySize, 0, releaseControl, releaseReplySize},
    {0x12000018, Exchange::StreamIn, 8, 0, viewfinder, nullptr},
    {0x12000017, Exchange::StreamIn, 16, 0, releasedData, nullptr},
};

}  // namespace

std::span<const Command> shootingCommands() { return kCommands; }

}  // namespace dk::sim
