// customize, print and raw messages: data the library carries without reading it.
#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "failure.h"
#include "output.h"
#include "transfer.h"
#include "wire.h"

namespace dklink::cli {
namespace {

// Customize information (sim/README.md, "Customize data"): a 20-byte header whose second u32
// counts the items, then 16-byte entries of id, size, mode and param.
constexpr std::size_t kCustomizeHeader = 20;
// Each entry is four u32 values: id, size, mode and param, at offsets 0, 4, 8 and 12.
constexpr std::size_t kCustomizeEntry = 16;
// The item count is capped so the entry buffer holds at most 4096 × 16 = 65536 bytes.
constexpr std::uint32_t kMostCustomizeItems = 4096;
// This limit applies both to data read from a file and to data given with --hex.
constexpr std::uint32_t kLargestCustomizeData = 8192;
// Print data travels inside one request frame, whose control transfer carries at most 65,535
// bytes: the 64-byte frame header and the 16-byte request header leave this much.
constexpr std::uint64_t kLargestPrintData = 65535 - 64 - 16;
// Data shown on stdout rather than saved is held whole; more than this must go to a file.
constexpr std::uint32_t kLargestShownData = 16u << 20;
// A reply header is five u32 fields, with MessageId at offset 4 and errCode at offset 16.
constexpr std::size_t kReplyHeader = 20;

// Reads a whole local file that must hold at most `limit` bytes.
wire::Bytes readSmallFile(const std::filesystem::path& path, std::uint64_t limit, const char* what) {
    // The size is checked before anything is read. A short readAt means the file changed size
    // between the size check and the read.
    InputFile input(path);
    if (input.size() > limit) {
        throw Failure(Exit::Usage, path.string() + ": " + what + " holds at most " +
                                       std::to_string(limit) + " bytes");
    }
    wire::Bytes bytes(input.size());
    if (input.readAt(0, bytes) != bytes.size()) {
        throw Failure(Exit::LocalFile, path.string() + " shrank while read");
    }
    return bytes;
}

// Takes the data phase an operation just opened: into a file, or shown on stdout.
void receiveData(dkLLCommObject& camera, std::uint32_t length, const DataOutput& output,
                 bool json, Json description) {
    // The description gets the byte count, then either the local path or the data as hex.
    description["bytes"] = length;
    if (output.file) {
        saveData(camera, length, *output.file, output.force);
        description["local"] = output.file->string();
        if (json) {
            printJson(description);
        } else {
            std::printf("%s (%s)\n", output.file->string().c_str(), formatSize(length).c_str());
        }
        return;
    }
    if (length > kLargestShownData) {
        // The data phase the operation already opened is aborted before the usage failure is
        // thrown.
        camera.abortTransfer(1);
        throw Failure(Exit::Usage, std::to_string(length) + " bytes are too many to show: -o FILE saves them");
    }
    wire::Bytes data;
    data.reserve(length);
    // readPhase delivers the data in pieces, which are appended in order into a buffer reserved
    // for the full length.
    readPhase(camera, length, [&](auto piece) { data.insert(data.end(), piece.begin(), piece.end()); });
    if (json) {
        description["data"] = toHex(data);
        printJson(description);
    } else if (data.empty()) {
        std::printf("(no data)\n");
    } else {
        printHexDump(data);
    }
}

struct CustomizeItem {
    std::uint32_t id, size, mode, param;
};

// The customize information: its header, and the items it lists.
std::pair<wire::Bytes, std::vector<CustomizeItem>> customizeItems(dkLLCommObject& camera) {
    // The first call passes 0 entries and a null buffer, so it fills only the header. Its second
    // u32 then sizes the buffer for the second call.
    wire::Bytes header(kCustomizeHeader);
    check(camera.getCustomizeDataInfo(header.data(), 0, nullptr),
          "reading the customize information");
    const std::uint32_t count = wire::load32(header, 4).value_or(0);
    // An implausible count is reported as a communication failure before any large allocation.
    if (count > kMostCustomizeItems) {
        throw Failure(Exit::Communication,
                      "the camera reports " + std::to_string(count) + " customize items");
    }
    wire::Bytes entries(count * kCustomizeEntry);
    check(camera.getCustomizeDataInfo(header.data(), count, entries.data()),
          "reading the customize entries");
    std::vector<CustomizeItem> items;
    for (std::size_t at = 0; at < entries.size(); at += kCustomizeEntry) {
        // Every offset up to at + 12 lies inside the buffer because its size is count × 16, so
        // each load32 has a value.
        items.push_back({*wire::load32(entries, at), *wire::load32(entries, at + 4),
                         *wire::load32(entries, at + 8), *wire::load32(entries, at + 12)});
    }
    return {header, items};
}

}  // namespace

void customizeList(const Global& global) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        const auto [header, items] = customizeItems(session.camera());
        Json all = Json::array();
        if (!global.json) std::printf("%10s %8s %10s %10s\n", "id", "size", "mode", "param");
        for (const CustomizeItem& item : items) {
            if (global.json) {
                all.push_back(
                    {{"id", item.id}, {"size", item.size}, {"mode", item.mode}, {"param", item.param}});
            } else {
                std::printf("%10u %8u %10u %10u\n", static_cast<unsigned>(item.id),
                            static_cast<unsigned>(item.size), static_cast<unsigned>(item.mode),
                            static_cast<unsigned>(item.param));
            }
        }
        if (global.json) printJson({{"items", all}, {"header", toHex(header)}});
    });
}

void customizeGet(const Global& global, std::uint32_t id, const DataOutput& output) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        std::uint32_t length = 0;
        // The result is held back from check() so that a communication failure can first be told
        // apart from an unknown id.
        const std::uint32_t result = camera.getCustomizeData(id, &length);
        // A refused read reaches the host as a failed transfer: an id the camera does not list
        // is told apart by its list.
        if (result == dkLLERROR_COMMUNICATION) {
            const auto items = customizeItems(camera).second;
            if (std::none_of(items.begin(), items.end(),
                             [&](const CustomizeItem& item) { return item.id == id; })) {
                throw Failure(Exit::Camera,
                              "the camera has no customize item " + std::to_string(id));
            }
        }
        // When the id is listed, or any other error occurs, check() reports the original result.
        check(result, "reading customize item " + std::to_string(id));
        receiveData(camera, length, output, global.json, {{"id", id}});
    });
}

void customizeSet(const Global& global, const CustomizeSetOptions& options) {
    // Giving both a file and --hex is refused, and so is giving neither.
    if (options.file.has_value() == options.hex.has_value()) {
        throw Failure(Exit::Usage, "customize set: give the data as FILE or --hex, one of them");
    }
    const wire::Bytes data = options.file
                                 ? readSmallFile(*options.file, kLargestCustomizeData, "an item")
                                 : parseHex(*options.hex, "--hex");
    // This catches oversized --hex data; readSmallFile already enforces the same limit for files.
    if (data.size() > kLargestCustomizeData) {
        throw Failure(Exit::Usage, "an item holds at most 8192 bytes");
    }
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        check(session.camera().setCustomizeData(options.mode, options.id,
                                                static_cast<std::uint32_t>(data.size()),
                                                options.param, data.data()),
              "writing customize item " + std::to_string(options.id));
    });
}

void printSend(const Global& global, const PrintOptions& options) {
    // The file is read before any session opens, so a local error never reaches the camera.
    const wire::Bytes data = readSmallFile(options.file, kLargestPrintData, "print data");
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        check(camera.sendPrintCommand1002(), "beginning the print session");
        // The scope begins only after the session has started. Any failure from here on ends the
        // session quietly through the destructor.
        CameraScope printing([&] { return camera.sendPrintCommand1003(); },
                             "ending the print session");
        check(camera.sendPrintValue1006(options.copies), "setting the copies");
        if (options.paper) check(camera.sendPrintValue1007(*options.paper), "setting the paper");
        check(camera.putPrintData(static_cast<std::uint32_t>(data.size()), data.data()),
              "sending the print data");
        check(camera.sendPrintCommand1005(), "printing");
        // finish() sends the end command itself and reports its failure, unlike the destructor.
        printing.finish();
        if (global.json) {
            printJson({{"file", options.file.string()},
                       {"bytes", data.size()},
                       {"copies", options.copies}});
        } else {
            std::printf("printed %s (%s), %u copies\n", options.file.string().c_str(),
                        formatSize(data.size()).c_str(), static_cast<unsigned>(options.copies));
        }
    });
}

void printData(const Global& global, const DataOutput& output) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        std::uint32_t length = 0;
        check(session.camera().getPrintData(&length), "reading the print data");
        receiveData(session.camera(), length, output, global.json, Json::object());
    });
}

void raw(const Global& global, const RawOptions& options) {
    // The message is parsed and validated before a session is opened.
    const wire::Bytes message = parseHex(options.hex, "HEX");
    if (message.empty()) throw Failure(Exit::Usage, "HEX: an empty message");
    if (!options.stream && !options.replySize) {
        throw Failure(Exit::Usage, "raw: --reply-size N names the reply's size (or --stream)");
    }
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        const auto size = static_cast<std::uint32_t>(message.size());
        // In stream mode the camera reports the length of a data phase, which is received like
        // customize or print data.
        if (options.stream) {
            std::uint32_t length = 0;
            check(camera.usbMessagaTx(message.data(), size, &length), "sending the message");
            receiveData(camera, length, options.output, global.json, Json::object());
            return;
        }
        // The reply buffer has exactly the requested size; a size of 0 gives an empty reply.
        wire::Bytes reply(*options.replySize);
        check(camera.usbMessageTxRx(message.data(), size, reply.data(), *options.replySize),
              "exchanging the message");
        if (global.json) {
            printJson({{"reply", toHex(reply)}});
            return;
        }
        // A reply header: kind, MessageId, MessageLength, MessageTag, errCode.
        if (reply.size() >= kReplyHeader) {
            // The header is decoded only for replies of at least 20 bytes, and a hex dump of the
            // whole reply always follows.
            const std::uint32_t errCode = *wire::load32(reply, 16);
            std::printf("reply 0x%08X, errCode %s\n", static_cast<unsigned>(*wire::load32(reply, 4)),
                        errCode == 0 ? "0" : describeResult(errCode).c_str());
        }
        printHexDump(reply);
    });
}

}  // namespace dklink::cli
