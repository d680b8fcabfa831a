// capture and viewfinder.
#include <cstdio>

#include "commands.h"
#include "failure.h"
#include "listing.h"
#include "output.h"
#include "transfer.h"
#include "wire.h"

namespace dklink::cli {
namespace {

// Release control (sim/README.md, "Shooting"): lock kind 1 lets the host shoot; code 2 shoots
// and answers the picture's number and size; released data kind 0 is the JPEG, 1 a thumbnail.
constexpr std::uint32_t kLockForShooting = 1;
constexpr std::uint32_t kShoot = 2;
// The reply is two 32-bit words: the picture's number at byte 0 and its size at byte 4.
constexpr std::uint32_t kShootReplySize = 8;
// This event's payload begins with the picture's number and, from byte 8, holds its path on the
// camera.
constexpr std::uint32_t kPictureTaken = 0x32000013;
constexpr std::uint32_t kReleasedPicture = 0;
constexpr std::uint32_t kReleasedThumbnail = 1;
// How long the picture-taken event, which names the picture's file, is waited for.
constexpr auto kPictureEventWait = std::chrono::seconds(2);

// Without --size, no parameters are sent. The trailing %c catches extra text, so "640x480" matches
// 2 fields, "640x480p" 3 and "640" only 1; only 2 is accepted. Width, then height, follow as
// 32-bit words.
wire::Bytes shootParameters(const std::optional<std::string>& size) {
    if (!size) return {};
    unsigned width = 0, height = 0;
    char end = 0;
    if (std::sscanf(size->c_str(), "%ux%u%c", &width, &height, &end) != 2) {
        throw Failure(Exit::Usage, "--size: WIDTHxHEIGHT, e.g. 640x480");
    }
    wire::Bytes parameters;
    wire::append32(parameters, width);
    wire::append32(parameters, height);
    return parameters;
}

}  // namespace

void capture(const Global& global, const CaptureOptions& options) {
    // Parsed before the session opens, so a bad --size fails without touching the camera.
    const wire::Bytes parameters = shootParameters(options.size);
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        check(camera.setUILock(kLockForShooting), "locking the camera's controls");
        // The scope holds the unlock call and its message. finish() is called as soon as the
        // shot's reply is read.
        CameraScope lock([&] { return camera.resetUILock(); }, "unlocking the camera's controls");
        wire::Bytes reply(kShootReplySize);
        check(camera.releaseControlEx(kShoot, static_cast<std::uint32_t>(parameters.size()),
                                      parameters.data(), kShootReplySize, reply.data()),
              "shooting");
        // reply has eight bytes, so both loads find their word; value_or(0) covers a shorter
        // reply.
        const std::uint32_t number = wire::load32(reply, 0).value_or(0);
        const std::uint32_t size = wire::load32(reply, 4).value_or(0);
        lock.finish();

        std::string cameraPath;
        // Without notifications (the camera was already connected by another host), no event
        // arrives and the name falls back below.
        if (session.notifications()) {
            // Waits up to two seconds. The event counts only if it carries the same picture number
            // and has text after its first 8 bytes.
            if (const auto event = session.events().find(kPictureTaken, kPictureEventWait);
                event && wire::load32(event->payload, 0) == number && event->payload.size() > 8) {
                cameraPath = wire::textOf(std::span(event->payload).subspan(8));
            }
        }
        // --output is used as given. Otherwise the name is the camera's leaf name made local, or
        // "picture-0007.jpg" for picture 7 when there is none, and a thumbnail gets the
        // "thumbnail-" prefix only on this derived name.
        std::filesystem::path local;
        if (options.output) {
            local = *options.output;
        } else {
            const std::string leaf = localName(leafOf(cameraPath));
            char fallback[32];
            std::snprintf(fallback, sizeof fallback, "picture-%04u.jpg", static_cast<unsigned>(number));
            local = leaf.empty() ? fallback : leaf;
            if (options.thumbnail) local = "thumbnail-" + local.string();
        }

        std::uint32_t length = 0;
        check(camera.releaseControlGetReleaseData(
                  number, options.thumbnail ? kReleasedThumbnail : kReleasedPicture, &length),
              "fetching picture " + std::to_string(number));
        // A full picture must announce the size the shot reported, while thumbnails have nothing
        // to compare against. On a mismatch, any announced data is aborted before throwing.
        if (!options.thumbnail && length != size) {
            if (length != 0) camera.abortTransfer(1);
            throw Failure(Exit::Communication, "the camera announced " + std::to_string(length) +
                                                   " bytes for a picture of " +
                                                   std::to_string(size));
        }
        saveData(camera, length, local, options.force);

        // "camera" is JSON null when no event named the picture.
        if (global.json) {
            printJson({{"number", number},
                       {"camera", cameraPath.empty() ? Json() : Json(cameraPath)},
                       {"picture_bytes", size},
                       {"local", local.string()},
                       {"bytes", length}});
        } else {
            std::printf("picture %u%s%s (%s) -> %s\n", static_cast<unsigned>(number),
                        cameraPath.empty() ? "" : " ", printable(cameraPath).c_str(),
                        formatSize(size).c_str(), local.string().c_str());
        }
    });
}

void viewfinder(const Global& global, std::uint32_t frames, const std::filesystem::path& output,
                bool force) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        makeDirectories(output);
        Json saved = Json::array();
        // Frames are numbered from 1, with the interrupt flag checked before each. An empty frame
        // is warned about and its number skipped, so an empty frame 2 leaves viewfinder-0001.jpg
        // and viewfinder-0003.jpg. With frames 0 nothing is fetched, and JSON prints an empty
        // list.
        for (std::uint32_t i = 1; i <= frames; ++i) {
            stopIfInterrupted();
            std::uint32_t length = 0;
            check(camera.releaseControlGetViewFinderData(&length),
                  "fetching viewfinder frame " + std::to_string(i));
            if (length == 0) {
                warn("viewfinder frame " + std::to_string(i) + " was empty");
                continue;
            }
            char name[32];
            std::snprintf(name, sizeof name, "viewfinder-%04u.jpg", static_cast<unsigned>(i));
            const std::filesystem::path path = output / name;
            saveData(camera, length, path, force);
            if (global.json) {
                saved.push_back({{"local", path.string()}, {"bytes", length}});
            } else {
                std::printf("%s (%s)\n", path.string().c_str(), formatSize(length).c_str());
            }
        }
        // JSON collects every saved frame and prints once at the end; text mode prints each frame
        // as it is saved.
        if (global.json) printJson({{"frames", saved}});
    });
}

}  // namespace dklink::cli
