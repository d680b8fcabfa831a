/*
 * Implements the transfer helpers. readPhase pulls a camera's read data phase in bounded pieces
 * into a sink and calls abortTransfer(1) on any exception before rethrowing it. saveData connects
 * readPhase to an OutputFile and a Progress bar, and commits only after the whole length has
 * arrived. OutputFile writes to a hidden temporary file beside the target; commit checks the byte
 * count, sets the mode, syncs, closes and renames, and the destructor unlinks the temporary file
 * unless commit cleared it. InputFile opens only regular files and reads them at offsets with
 * pread.
 */
#include "transfer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "failure.h"
#include "output.h"
#include "session.h"

namespace dklink::cli {
namespace {

// Minimum gap between redraws. Once done_ reaches total_, advance draws regardless of the gap, so
// the final figures appear.
constexpr auto kRedraw = std::chrono::milliseconds(100);
// The bar is 79 characters wide: one line of an 80-column terminal, wiped with as many spaces.
constexpr std::size_t kBarLabel = 23;
constexpr int kBarWidth = 79;
// Room for the temporary name's additions within a file name's 255 bytes.
constexpr std::size_t kLongestTemporaryStem = 200;

// umask has no read-only form, so the mask is swapped for 0 and put straight back. The value
// returned is the one that was in force.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Rounds to whole seconds and shows m:ss, or h:mm:ss from an hour up. For example, 3725.4 s
// becomes 3725 and shows as 1:02:05, and 125.6 s becomes 126 and shows as 2:06.
std::string duration(double seconds) {
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

}  // namespace

Progress::Progress(std::string label, std::uint64_t total)
    : shown_(::isatty(STDERR_FILENO) == 1),
      label_(printable(label)),
      total_(total),
      start_(std::chrono::steady_clock::now()) {
    // A long label keeps its end. A 30-character label becomes "..." plus its last 20 characters,
    // 23 in all.
    if (label_.size() > kBarLabel) label_ = "..." + label_.substr(label_.size() - kBarLabel + 3);
}

Progress::~Progress() {
    // Wipes the line only if a bar was ever drawn, so nothing is printed when stderr is not a
    // terminal.
    if (drawn_) std::fprintf(stderr, "\r%*s\r", kBarWidth, "");
}

// Bytes are counted even when the bar is hidden. The first call always draws, because drawn_ is
// still false.
void Progress::advance(std::uint64_t bytes) {
    done_ += bytes;
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - lastDraw_ < kRedraw && done_ < total_) return;
    lastDraw_ = now;
    draw();
}

void Progress::draw() {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    // Integer percent: 1,500,000 done of 4,000,000 gives 37, and a zero total shows 100. Time left
    // is the remaining bytes divided by the rate, clamped at zero if done_ passes total_. It shows
    // "-:--" until a rate exists.
    const int percent = total_ == 0 ? 100 : static_cast<int>(done_ * 100 / total_);
    const std::string left =
        rate > 0 ? duration(static_cast<double>(total_ - std::min(done_, total_)) / rate) : "-:--";
    std::fprintf(stderr, "\r%-*s %3d%% %10s / %-10s %10s/s %8s left", static_cast<int>(kBarLabel),
                 label_.c_str(), percent, formatSize(done_).c_str(), formatSize(total_).c_str(),
                 formatSize(static_cast<std::uint64_t>(rate)).c_str(), left.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void readPhase(dkLLCommObject& camera, std::uint32_t length, const Sink& sink, Progress* progress) {
    if (length == 0) return;
    // One buffer is reused for every piece. A 600 KiB length is read as 256, 256 and 88 KiB.
    std::vector<std::uint8_t> piece(std::min(length, kReadPiece));
    std::uint32_t done = 0;
    try {
        while (done < length) {
            // Checked before each read so that Ctrl-C lands in the catch below and the phase is
            // aborted.
            stopIfInterrupted();
            const std::uint32_t n = std::min<std::uint32_t>(length - done, kReadPiece);
            const std::uint32_t result = camera.usbReadData(piece.data(), n);
            // done advances only after check returns, so the message names the offset where the
            // failing piece began.
            check(result, "reading the camera's data at byte " + std::to_string(done));
            done += n;
            sink(std::span(piece.data(), n));
            if (progress != nullptr) progress->advance(n);
        }
    } catch (...) {
        // Also after a failed last read, which ended the phase: the reset drops what the pipe
        // may still hold.
        camera.abortTransfer(1);
        // The original exception goes on unchanged after the abort.
        throw;
    }
}

OutputFile::OutputFile(std::filesystem::path path, bool replace)
    : path_(std::move(path)), replace_(replace) {
    struct stat st {};
    // lstat also counts a dangling symlink as existing. commit repeats this test atomically with
    // RENAME_NOREPLACE.
    if (!replace_ && ::lstat(path_.c_str(), &st) == 0) {
        throw Failure(Exit::LocalFile,
                      path_.string() + " exists (--force replaces it)");
    }
    // The stem is cut to 200 bytes so that "." + stem + ".XXXXXX.part" (13 more bytes, at most
    // 213) stays within 255.
    std::string stem = path_.filename().string().substr(0, kLongestTemporaryStem);
    std::string name = (path_.parent_path() / ("." + stem + ".XXXXXX.part")).string();
    // mkostemps fills the six X's in place, before the 5-byte ".part" suffix, and creates the file
    // exclusively. name then holds the real path.
    fd_ = ::mkostemps(name.data(), 5, O_CLOEXEC);
    if (fd_ < 0) failLocal("cannot write in " + path_.parent_path().string(), errno);
    // temporary_ is set only after creation succeeds, so the destructor unlinks only a file this
    // object made.
    temporary_ = name;
}

// After commit, fd_ is -1 and temporary_ is empty, so nothing is removed. On any earlier exit the
// partial file is deleted.
OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        // Interrupted writes retry, and short writes loop over the remainder.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failLocal("writing " + temporary_.string(), errno);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
}

void OutputFile::commit(std::uint64_t expected) {
    // A short count throws before the file is touched. The destructor then deletes the temporary
    // file.
    if (written_ != expected) {
        throw Failure(Exit::Communication, path_.string() + ": " + std::to_string(written_) +
                                               " bytes arrived of " + std::to_string(expected));
    }
    // mkostemps creates files as 0600. fchmod gives the mode an ordinary create would, e.g. 0644
    // under umask 022. fsync puts the data on disk before the final name appears.
    if (::fchmod(fd_, 0666 & ~currentUmask()) != 0 || ::fsync(fd_) != 0) {
        failLocal("writing " + temporary_.string(), errno);
    }
    const int closed = ::close(fd_);
    // fd_ is reset before close's result is checked, so the destructor never closes it twice.
    fd_ = -1;
    if (closed != 0) failLocal("writing " + temporary_.string(), errno);
    // Without replace, something that appeared at path after the constructor's check makes the
    // rename fail with EEXIST.
    const unsigned flags = replace_ ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), flags) != 0) {
        if (errno == EEXIST) {
            throw Failure(Exit::LocalFile, path_.string() + " exists (--force replaces it)");
        }
        failLocal("renaming " + temporary_.string() + " to " + path_.string(), errno);
    }
    // Stops the destructor from unlinking the file that now carries the final name.
    temporary_.clear();
}

InputFile::InputFile(const std::filesystem::path& path) : path_(path) {
    // O_NONBLOCK keeps opening a FIFO from hanging before fstat rejects it. O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) failLocal("cannot read " + path.string(), errno);
    struct stat st {};
    const bool known = ::fstat(fd_, &st) == 0;
    // errno is saved before close can change it.
    const int error = errno;
    if (!known || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        if (!known) failLocal("cannot read " + path.string(), error);
        throw Failure(Exit::LocalFile, path.string() + " is not a regular file");
    }
    // The size is taken once, at open.
    size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() { ::close(fd_); }

// pread uses explicit offsets and leaves no shared file position. It returns fewer bytes only when
// pread reports 0, at end of file.
std::size_t InputFile::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failLocal("reading " + path_.string(), errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void saveData(dkLLCommObject& camera, std::uint32_t length, const std::filesystem::path& path,
              bool replace) {
    OutputFile out(path, replace);
    Progress progress(path.filename().string(), length);
    // If readPhase throws, the progress line is wiped and out's destructor removes the temporary
    // file.
    readPhase(camera, length, [&](auto piece) { out.write(piece); }, &progress);
    out.commit(length);
}

void makeDirectories(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    // Uses the error_code overload so that failures go through failLocal. An existing directory is
    // not an error.
    if (error) failLocal("cannot make " + directory.string(), error.value());
}

}  // namespace dklink::cli
