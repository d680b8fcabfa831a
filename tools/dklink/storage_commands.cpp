// drives, ls, get, put, rm, mkdir, rmdir, touch, attributes.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "commands.h"
#include "failure.h"
#include "listing.h"
#include "output.h"
#include "transfer.h"
#include "wire.h"

namespace dklink::cli {
namespace {

// Capacity of the drive record built in drives(): one count word plus this many entries.
constexpr std::uint16_t kMostDrives = 26;
// putFileEx modes (sim/README.md, "Write modes").
constexpr std::uint32_t kWriteCreate = 0;
// The first piece is written with Create, or with Replace under --force; every later piece uses
// Update at its offset.
constexpr std::uint32_t kWriteUpdate = 1;
constexpr std::uint32_t kWriteReplace = 2;
// Files this large are read by handle, a piece at a time: a whole-file read announces its
// length in 32 bits.
constexpr std::uint64_t kLargestWholeRead = 0xFFFFFFFFu;
// 64 MiB per readFile call, so a 5 GiB file takes 80 pieces.
constexpr std::uint32_t kHandlePiece = 64u << 20;

// putFileEx returns this when the target already exists; put turns it into a message naming
// --force.
constexpr std::uint32_t kCameraErrorExists = 0x80000007;

// A path list: each path and its NUL, then one more NUL.
std::string pathList(const std::vector<std::string>& paths) {
    // {"A:\x", "A:\y"} gives "A:\x\0A:\y\0\0". An empty path is refused because its lone NUL would
    // join the final one and end the list early.
    std::string list;
    for (const std::string& path : paths) {
        if (path.empty()) throw Failure(Exit::Usage, "an empty camera path");
        list += path;
        list.push_back('\0');
    }
    list.push_back('\0');
    return list;
}

// "time" is ISO text for people, and "camera_time" is the raw camera value.
Json entryJson(const std::string& path, const Entry& entry) {
    return {{"path", path},
            {"name", entry.name},
            {"directory", entry.directory()},
            {"size", entry.size},
            {"attributes", entry.attributes},
            {"time", isoCameraTime(entry.time)},
            {"camera_time", entry.time}};
}

// A recursive listing names entries relative to the listed directory with '\' between levels, so
// "a\b\c" is at depth 2.
std::size_t depthOf(const Entry& entry) {
    return static_cast<std::size_t>(std::count(entry.name.begin(), entry.name.end(), '\\'));
}

// Prints a listing as a tree under `root`: attributes, size, time, then the name.
void printTree(const std::string& root, const std::vector<Entry>& entries) {
    std::printf("%s\n", printable(root).c_str());
    // Whether each entry is the last of its siblings: seen backwards, an entry is last when no
    // later sibling was met since its parent.
    std::vector<bool> last(entries.size());
    std::vector<bool> laterSibling;
    // Walking backwards, laterSibling[d] turns true once an entry at depth d has been seen after
    // the current one under the same parent. Meeting an entry clears every deeper level, since
    // those belonged to its children. Trace a, a\x, b: b is last, a\x is last, and a is not,
    // because b was already seen.
    for (std::size_t i = entries.size(); i-- > 0;) {
        const std::size_t depth = depthOf(entries[i]);
        if (laterSibling.size() <= depth) laterSibling.resize(depth + 1, false);
        last[i] = !laterSibling[depth];
        laterSibling[depth] = true;
        std::fill(laterSibling.begin() + static_cast<std::ptrdiff_t>(depth) + 1,
                  laterSibling.end(), false);
    }
    std::vector<bool> ancestorLast;
    // ancestorLast[level] records whether the ancestor at that level was last: a finished branch
    // gets a blank column and one with siblings still to come gets '|'. For the trace above, the
    // output is "|-- a\", "|   `-- x", "`-- b".
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const std::size_t depth = depthOf(entry);
        ancestorLast.resize(depth + 1);
        ancestorLast[depth] = last[i];
        std::string tree;
        for (std::size_t level = 0; level < depth; ++level) tree += ancestorLast[level] ? "    " : "|   ";
        tree += last[i] ? "`-- " : "|-- ";
        // Only the last name is printed. Directories get a trailing '\' and '-' in the size
        // column.
        const std::size_t slash = entry.name.rfind('\\');
        std::string name = entry.name.substr(slash == std::string::npos ? 0 : slash + 1);
        if (entry.directory()) name += '\\';
        std::printf("%s %10s  %s  %s%s\n", attributeLetters(entry.attributes).c_str(),
                    entry.directory() ? "-" : formatSize(entry.size).c_str(),
                    formatCameraTime(entry.time).c_str(), tree.c_str(), printable(name).c_str());
    }
}

// One fetched file, kept for the text line and the JSON list.
struct Fetched {
    std::string camera;
    std::filesystem::path local;
    std::uint64_t bytes = 0;
};

// Reads a file of `size` bytes by handle, piece by piece, into `out`.
void readByHandle(dkLLCommObject& camera, const std::string& path, std::uint64_t size,
                  OutputFile& out, Progress& progress) {
    std::uint32_t handle = 0;
    check(camera.openFile(path.c_str(), &handle), "opening " + path);
    try {
        while (out.written() < size) {
            stopIfInterrupted();
            // Each piece asks for the remainder or 64 MiB, whichever is smaller.
            const auto ask = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(size - out.written(), kHandlePiece));
            std::uint32_t length = 0;
            check(camera.readFile(handle, ask, &length), "reading " + path);
            // A piece must bring between 1 byte and the amount asked. Zero bytes would never
            // advance written(), and more than asked is refused after aborting the pending data.
            if (length == 0 || length > ask) {
                if (length != 0) camera.abortTransfer(1);
                throw Failure(Exit::Communication, path + ": the camera sent " +
                                                       std::to_string(length) + " bytes for " +
                                                       std::to_string(ask) + " asked");
            }
            readPhase(camera, length, [&](auto piece) { out.write(piece); }, &progress);
        }
    } catch (...) {
        // On any failure the handle is closed, its result ignored, and the error rethrown. On
        // success, closeFile's result is checked.
        camera.closeFile(handle);
        throw;
    }
    check(camera.closeFile(handle), "closing " + path);
}

// Fetches one file the listing says has `size` bytes into `local`.
Fetched fetchFile(dkLLCommObject& camera, const std::string& path, std::uint64_t size,
                  const std::filesystem::path& local, bool force) {
    OutputFile out(local, force);
    Progress progress(std::string(leafOf(path)), size);
    // A whole-file read announces its length in 32 bits, so sizes from 0xFFFFFFFF up are read by
    // handle.
    if (size >= kLargestWholeRead) {
        readByHandle(camera, path, size, out, progress);
    } else {
        std::uint32_t length = 0;
        check(camera.getFile(path.c_str(), &length), "reading " + path);
        // The announced length must match the listing's size; any pending data is aborted before
        // throwing.
        if (length != size) {
            if (length != 0) camera.abortTransfer(1);
            throw Failure(Exit::Communication,
                          path + ": the camera announced " + std::to_string(length) +
                              " bytes for a file of " + std::to_string(size));
        }
        readPhase(camera, length, [&](auto piece) { out.write(piece); }, &progress);
    }
    // Reached only after every byte was read, since any throw above skips it.
    out.commit(size);
    return {path, local, size};
}

// The local name of a camera path's last name; a drive's root is named by its drive.
std::string localLeaf(std::string_view path) {
    // For a drive root, leafOf gives nothing, so the path's characters other than ':' and
    // separators name it: "A:\" gives "A". A name that is still empty after localName is a usage
    // error.
    std::string leaf(leafOf(path));
    if (leaf.empty()) {
        for (const char c : path) {
            if (c != ':' && !isSeparator(c)) leaf.push_back(c);
        }
    }
    leaf = localName(leaf);
    if (leaf.empty()) throw Failure(Exit::Usage, "no local name for \"" + printable(path) + "\"");
    return leaf;
}

// The local path of a name of a subtree listing ('\' between names), each name made local.
std::filesystem::path localPath(const std::filesystem::path& root, std::string_view relative) {
    // Splits at each '\', including the part after the last one, because the loop runs while at ≤
    // size. Each part goes through localName and empty parts are dropped: "a\b" under root gives
    // root/a/b, and "" gives root itself.
    std::filesystem::path path = root;
    std::size_t at = 0;
    while (at <= relative.size()) {
        const std::size_t end = std::min(relative.find('\\', at), relative.size());
        const std::string name = localName(relative.substr(at, end - at));
        if (!name.empty()) path /= name;
        at = end + 1;
    }
    return path;
}

// Each letter ORs in one bit, so duplicates are harmless and the empty string gives 0. Any other
// letter is a usage error naming the option.
std::uint32_t attributeBits(const std::string& letters, const char* option) {
    std::uint32_t bits = 0;
    for (const char c : letters) {
        switch (c) {
            case 'r': bits |= kReadOnly; break;
            case 'h': bits |= kHidden; break;
            case 's': bits |= kSystem; break;
            case 'a': bits |= kArchive; break;
            default:
                throw Failure(Exit::Usage, std::string(option) + ": \"" + printable(letters) +
                                               "\": the letters are r (read-only), h (hidden), "
                                               "s (system) and a (archive)");
        }
    }
    return bits;
}

Entry existing(dkLLCommObject& camera, const std::string& path) {
    std::optional<Entry> entry = statPath(camera, path);
    if (!entry) {
        throw Failure(Exit::Camera, printable(path) + ": no such file or directory on the camera");
    }
    return *entry;
}

}  // namespace

void drives(const Global& global) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        // The record holds a 32-bit count, then kMostDrives entries. count goes in as the capacity
        // and comes back set by the camera.
        std::vector<std::uint8_t> record(sizeof(std::uint32_t) + kMostDrives * sizeof(DriveEntry));
        std::uint16_t count = kMostDrives;
        auto* list = reinterpret_cast<DriveList*>(record.data());
        check(session.camera().getDriveList(list, &count), "reading the drive list");
        Json all = Json::array();
        // list->count is capped at kMostDrives, so a larger count never reads past the record.
        for (std::uint32_t k = 0; k < std::min<std::uint32_t>(list->count, kMostDrives); ++k) {
            const DriveEntry& drive = list->entries[k];
            // A NUL drive letter gives an empty name rather than a NUL byte in the output.
            const std::string name = drive.name == '\0' ? "" : std::string(1, drive.name) + ":";
            if (global.json) {
                all.push_back({{"name", name},
                               {"capacity_kib", drive.value1},
                               {"free_kib", drive.value2}});
            } else {
                // The camera reports KiB. The product is taken in 64 bits so large drives do not
                // wrap at 4 GiB.
                std::printf("%-3s capacity %10s  free %10s\n", printable(name).c_str(),
                            formatSize(std::uint64_t{drive.value1} * 1024).c_str(),
                            formatSize(std::uint64_t{drive.value2} * 1024).c_str());
            }
        }
        if (global.json) printJson({{"drives", all}, {"count", count}});
    });
}

void ls(const Global& global, const std::optional<std::string>& path, bool recursive) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        // Without a path, the first drive is listed.
        const std::string root = path ? *path : firstDrive(camera);
        const Entry self = existing(camera, root);
        std::vector<Entry> entries;
        std::string listed = root;
        // A file is shown as the single entry of its parent, so both cases print in the same
        // shape.
        if (self.directory()) {
            entries = listDirectory(camera, root, recursive);
        } else {
            listed = std::string(parentOf(root));
            entries.push_back(self);
        }
        if (global.json) {
            Json all = Json::array();
            for (const Entry& entry : entries) {
                all.push_back(entryJson(joinCameraPath(listed, entry.name), entry));
            }
            printJson({{"path", listed}, {"entries", all}});
        } else {
            printTree(listed, entries);
        }
    });
}

void get(const Global& global, const GetOptions& options) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        std::vector<Fetched> fetched;
        // Text lines are printed and flushed as each file lands, while JSON is collected and
        // printed once at the end.
        const auto done = [&](Fetched file) {
            if (!global.json) {
                std::printf("%s -> %s (%s)\n", printable(file.camera).c_str(),
                            printable(file.local.string()).c_str(), formatSize(file.bytes).c_str());
                std::fflush(stdout);
            }
            fetched.push_back(std::move(file));
        };
        makeDirectories(options.output);
        // Paths are fetched in order, so a directory without -R stops the command after earlier
        // paths were already saved.
        for (const std::string& path : options.paths) {
            const Entry entry = existing(camera, path);
            const std::filesystem::path local = options.output / localLeaf(path);
            if (!entry.directory()) {
                done(fetchFile(camera, path, entry.size, local, options.force));
                continue;
            }
            if (!options.recursive) {
                throw Failure(Exit::Usage, printable(path) +
                                               " is a directory (get -R fetches a whole tree)");
            }
            makeDirectories(local);
            for (const Entry& item : listDirectory(camera, path, true)) {
                // Each listed name is relative to path and becomes a local path with every part
                // made local.
                const std::filesystem::path target = localPath(local, item.name);
                if (item.directory()) {
                    makeDirectories(target);
                } else {
                    done(fetchFile(camera, joinCameraPath(path, item.name), item.size, target,
                                   options.force));
                }
            }
        }
        if (global.json) {
            Json files = Json::array();
            for (const Fetched& file : fetched) {
                files.push_back(
                    {{"camera", file.camera}, {"local", file.local.string()}, {"bytes", file.bytes}});
            }
            printJson({{"files", files}});
        }
    });
}

void put(const Global& global, const PutOptions& options) {
    // The local file is opened and measured before the session opens. The camera's 32-bit lengths
    // and offsets cap it at 4 GiB.
    InputFile input(options.local);
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw Failure(Exit::Usage, options.local.string() + " is too large for the camera (4 GiB)");
    }
    const std::string name = options.local.filename().string();
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        std::string target = options.camera;
        // Short-circuit: the camera is asked only when the target's text does not already mark a
        // directory.
        const bool intoDirectory =
            target.empty() || isSeparator(target.back()) || isDriveRoot(target) ||
            [&] {
                const std::optional<Entry> entry = statPath(camera, target);
                return entry && entry->directory();
            }();
        if (intoDirectory) {
            // A '\' in the local name would make the camera read it as a directory path.
            if (name.find('\\') != std::string::npos) {
                throw Failure(Exit::Usage, "the camera cannot name a file \"" + printable(name) +
                                               "\" ('\\' separates its names)");
            }
            target = joinCameraPath(target, name);
        }

        bool created = false;
        try {
            // An empty file gives a zero-size buffer, and the do-while still sends one zero-length
            // write, which creates the file.
            std::vector<std::uint8_t> piece(std::min<std::uint64_t>(input.size(), kWritePiece));
            Progress progress(name, input.size());
            std::uint64_t offset = 0;
            do {
                stopIfInterrupted();
                const std::size_t n = input.readAt(
                    offset, std::span(piece.data(),
                                      std::min<std::uint64_t>(piece.size(), input.size() - offset)));
                const std::uint32_t mode =
                    offset != 0 ? kWriteUpdate : options.force ? kWriteReplace : kWriteCreate;
                const std::uint32_t result =
                    camera.putFileEx(target.c_str(), static_cast<std::uint32_t>(n), mode,
                                     static_cast<std::uint32_t>(offset), piece.data());
                // Only the first write can meet an existing file without --force, and that case
                // gets a message naming --force.
                if (result == kCameraErrorExists && offset == 0 && !options.force) {
                    throw Failure(Exit::Camera, printable(target) + " exists on the camera (" +
                                                    describeResult(result) +
                                                    "); --force replaces it");
                }
                check(result, "writing " + target + " at byte " + std::to_string(offset));
                // Set after the first successful write, so the cleanup below deletes the target
                // only once this run has written to it.
                created = true;
                offset += n;
                progress.advance(n);
                // A short read before the end means the file shrank. A short last piece is normal,
                // because offset then reaches the size.
                if (n < piece.size() && offset < input.size()) {
                    throw Failure(Exit::LocalFile, options.local.string() + " shrank while read");
                }
            } while (offset < input.size());

            // Verify reads the file back and compares each piece with the local bytes at the same
            // offset. A mismatch names the byte range of that piece.
            if (options.verify) {
                std::uint32_t length = 0;
                check(camera.getFile(target.c_str(), &length), "reading " + target + " back");
                if (length != input.size()) {
                    if (length != 0) camera.abortTransfer(1);
                    throw Failure(Exit::Communication, "verify: the camera holds " +
                                                           std::to_string(length) + " bytes of " +
                                                           std::to_string(input.size()));
                }
                Progress checking("verify " + name, length);
                std::vector<std::uint8_t> mine;
                std::uint64_t at = 0;
                readPhase(camera, length, [&](std::span<const std::uint8_t> theirs) {
                    mine.resize(theirs.size());
                    if (input.readAt(at, mine) != theirs.size() ||
                        !std::equal(theirs.begin(), theirs.end(), mine.begin())) {
                        throw Failure(Exit::Communication,
                                      "verify: " + printable(target) + " differs from " +
                                          options.local.string() + " within bytes " +
                                          std::to_string(at) + " to " +
                                          std::to_string(at + theirs.size()));
                    }
                    at += theirs.size();
                }, &checking);
            }
        } catch (...) {
            // Nothing half written stays on the camera.
            if (created) {
                // A failed delete is only warned about, so the original error is still the one
                // rethrown.
                const std::uint32_t removed = camera.deleteFiles(pathList({target}).c_str());
                if (removed != dkOK) {
                    warn("could not delete the partial " + printable(target) + ": " +
                         describeResult(removed));
                }
            }
            throw;
        }
        if (global.json) {
            printJson({{"local", options.local.string()},
                       {"camera", target},
                       {"bytes", input.size()},
                       {"verified", options.verify}});
        } else {
            std::printf("%s -> %s (%s%s)\n", options.local.string().c_str(),
                        printable(target).c_str(), formatSize(input.size()).c_str(),
                        options.verify ? ", verified" : "");
        }
    });
}

void rm(const Global& global, const std::vector<std::string>& paths) {
    // Built before the session, so an empty path fails without touching the camera. One call
    // deletes every path.
    const std::string list = pathList(paths);
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        check(session.camera().deleteFiles(list.c_str()), "deleting");
    });
}

void mkdir(const Global& global, const std::vector<std::string>& paths) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        // One call per path; the first failure stops the loop, leaving earlier directories made.
        for (const std::string& path : paths) {
            check(session.camera().createDir(path.c_str()), "making " + path);
        }
    });
}

void rmdir(const Global& global, const std::vector<std::string>& paths) {
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        for (const std::string& path : paths) {
            // One call per path; the first failure stops the loop, leaving earlier directories
            // removed.
            check(session.camera().removeDir(path.c_str()), "removing " + path);
        }
    });
}

void touch(const Global& global, const std::vector<std::string>& paths, const std::string& time) {
    // The camera takes a signed 32-bit time, so only seconds in that range pass.
    const std::int64_t when = parseHostTime(time, "--time");
    if (when < std::numeric_limits<std::int32_t>::min() ||
        when > std::numeric_limits<std::int32_t>::max()) {
        throw Failure(Exit::Usage, "--time: the camera keeps times from 1901 to 2038");
    }
    const std::string list = pathList(paths);
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        check(session.camera().setFileTimes(list.c_str(), static_cast<std::int32_t>(when)),
              "setting the time");
    });
}

void attributes(const Global& global, const AttributeOptions& options) {
    // Letters are checked before the session, so a bad option never touches the camera.
    const std::uint32_t set = options.set ? attributeBits(*options.set, "--set") : 0;
    const std::uint32_t clear = options.clear ? attributeBits(*options.clear, "--clear") : 0;
    const std::optional<std::uint32_t> to =
        options.to ? std::optional(attributeBits(*options.to, "--to")) : std::nullopt;
    // With no option, the command only reads and prints.
    const bool change = options.set || options.clear || to;
    withSession(global, Session::Needs::Operations, [&](Session& session) {
        dkLLCommObject& camera = session.camera();
        Json all = Json::array();
        for (const std::string& path : options.paths) {
            Entry entry = existing(camera, path);
            if (change) {
                // The directory bit follows the entry; the others are the camera's to keep.
                const std::uint32_t kept = entry.attributes & kDirectory;
                // --to replaces every other bit. Otherwise set is applied, then clear, so a letter
                // given to both ends up cleared. Trace read-only plus directory with --set h
                // --clear r: (r|h)&~r gives h, and the directory bit is put back.
                const std::uint32_t wanted =
                    (to ? *to : ((entry.attributes & ~kDirectory) | set) & ~clear) | kept;
                check(camera.setFileAttributes(pathList({path}).c_str(),
                                               static_cast<std::uint16_t>(wanted)),
                      "setting the attributes of " + path);
                entry.attributes = wanted;
            }
            // JSON lists every path with its resulting bits; text mode prints only when nothing
            // was changed.
            if (global.json) {
                all.push_back({{"path", path},
                               {"attributes", entry.attributes},
                               {"letters", attributeLetters(entry.attributes)}});
            } else if (!change) {
                std::printf("%s  %s\n", attributeLetters(entry.attributes).c_str(),
                            printable(path).c_str());
            }
        }
        if (global.json) printJson({{"entries", all}});
    });
}

}  // namespace dklink::cli
