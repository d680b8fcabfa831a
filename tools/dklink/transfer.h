// Moving file data: a read data phase pulled piece by piece, the local files it goes to or
// comes from, and a progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "dklink/dklink.h"

namespace dklink::cli {

// The largest piece a data phase is read in, and the largest a file is written in (what one
// putFileEx carries).
inline constexpr std::uint32_t kReadPiece = 256 * 1024;
inline constexpr std::uint32_t kWritePiece = 65536;

// A bar on stderr with bytes, rate and time left, drawn only when stderr is a terminal, at most
// ten times a second, and wiped when the transfer ends.
class Progress {
public:
    Progress(std::string label, std::uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void advance(std::uint64_t bytes);

private:
    void draw();

    bool shown_;
    std::string label_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_{};
    bool drawn_ = false;
};

using Sink = std::function<void(std::span<const std::uint8_t>)>;

// Pulls the `length` bytes of the read data phase that an operation of `camera` has just
// opened, in pieces of at most kReadPiece, into `sink`. The phase always ends: by its last
// read, or, when reading stops early (a failed read, Ctrl-C, a sink that throws), with
// abortTransfer(1) from this thread, which owns the phase, before the failure goes on.
void readPhase(dkLLCommObject& camera, std::uint32_t length, const Sink& sink,
               Progress* progress = nullptr);

// A file written beside its final name under a temporary one, renamed into place only when
// every byte arrived; removed on every other way out.
class OutputFile {
public:
    // Fails when `path` exists and `replace` is false.
    OutputFile(std::filesystem::path path, bool replace);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    std::uint64_t written() const { return written_; }
    // Renames the file into place when exactly `expected` bytes were written.
    void commit(std::uint64_t expected);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    bool replace_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
};

// A regular local file, read at offsets.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t size() const { return size_; }
    // Fills `out` from `offset`; fewer bytes only at the file's end.
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Reads the read data phase of `length` bytes an operation just opened into the new file
// `path` (replaced only when `replace`), with a progress bar.
void saveData(dkLLCommObject& camera, std::uint32_t length, const std::filesystem::path& path,
              bool replace);

// Makes `directory` and the folders on the way (like mkdir -p).
void makeDirectories(const std::filesystem::path& directory);

}  // namespace dklink::cli
