/*
 * Speaks the camera's wire protocol directly on a device session, as a baseline host. The
 * constructor must wake the camera before any other call. Requests go out as 64-byte-header frames
 * on vendor control-out transfers through sendFrame. Replies come back on bulk-in through
 * receiveFrame, which checks only the category. getFile leaves the file's data on bulk-in for the
 * caller's readExactly calls. putFile runs an announce, accept, data, result exchange. The buffers
 * frame_ and reply_ are reused by every command, and tag_ numbers each request.
 */
#include "bench/raw_host.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace dk::bench {
namespace {

using dk::device::Pipe;
using dk::device::SetupPacket;
using dk::device::Status;

// This bounds control transfers only. transfer() waits for bulk transfers with no limit.
constexpr std::uint32_t kControlTimeoutMs = 5000;
constexpr std::size_t kFrameHeaderSize = 64;
constexpr std::size_t kReplyHeaderSize = 20;
constexpr std::uint8_t kVendorIn = 0xC0;
constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kRegisterBlock = 0x04;
constexpr std::uint8_t kRegisterByte = 0x0C;
constexpr std::uint16_t kWakeUp = 85;
constexpr std::uint16_t kMessage = 16;
constexpr std::uint8_t kWokeUp = 0x43;
constexpr std::uint8_t kAlreadyConnected = 0x41;

constexpr std::uint16_t kNonStreamRequest = 0x0201;
constexpr std::uint16_t kStreamInRequest = 0x0202;
constexpr std::uint16_t kStreamOutAnnouncement = 0x0203;
constexpr std::uint16_t kNonStreamReply = 0x0301;
constexpr std::uint16_t kStreamInReply = 0x0302;
constexpr std::uint16_t kStreamOutReply = 0x0303;
constexpr std::uint16_t kDataFrame = 0x0403;

constexpr std::uint32_t kReadFile = 0x11000001;
constexpr std::uint32_t kWriteFile = 0x11000003;
constexpr std::uint32_t kBattery = 0x1200000A;
constexpr std::uint32_t kBlockSize = 8192;
constexpr std::uint32_t kModeWholeFile = 0;
constexpr std::uint32_t kModeReplace = 2;
constexpr std::uint32_t kWriteReplySize = 8;
constexpr std::size_t kInterruptPacketSize = 1024;

// Fields are little-endian: put16 at 4 with 0x0201 stores 0x01 and then 0x02.
void put16(Bytes& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(Bytes& out, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] | in[at + 1] << 8);
}

// Builds the value from the highest byte down, so the bytes 01 00 00 11 give 0x11000001.
std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) value = value << 8 | in[at + i];
    return value;
}

// A frame header at the start of `out`: dataLength, category, streamParam, the rest zero.
void putFrameHeader(Bytes& out, std::uint32_t dataLength, std::uint16_t category,
                    std::uint32_t streamParam) {
    // Zeroing first matters because frame_ is reused, and an earlier frame's bytes would otherwise
    // remain in the header's unused fields.
    std::fill_n(out.begin(), kFrameHeaderSize, 0);
    put32(out, 0, dataLength);
    put16(out, 4, category);
    put32(out, 6, streamParam);
}

// A RemoteAPI request: its 16-byte header and the words, then `text` and its NUL, then `data`.
Bytes rapiRequest(std::uint32_t id, std::uint32_t tag, std::initializer_list<std::uint32_t> words,
                  const std::string& text = {}, std::span<const std::uint8_t> data = {}) {
    // Empty text adds neither characters nor a NUL, so the battery request is the bare 16-byte
    // header. getFile on "A:\BENCH\READ.BIN" (17 characters) gives 16 + 8 + 18 = 42 bytes.
    const bool hasText = !text.empty();
    Bytes out(16 + 4 * words.size() + (hasText ? text.size() + 1 : 0) + data.size(), 0);
    put32(out, 0, 2);
    put32(out, 4, id);
    // The header's third word is the whole request's length, including the header itself.
    put32(out, 8, static_cast<std::uint32_t>(out.size()));
    put32(out, 12, tag);
    std::size_t at = 16;
    for (const std::uint32_t word : words) {
        put32(out, at, word);
        at += 4;
    }
    // The text's NUL is already there from the zero-filled vector; `at` only steps over it.
    std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += hasText ? text.size() + 1 : 0;
    std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("raw host: " + what); }

}  // namespace

// Reads one byte from a vendor control-in request. Either of two answers counts as awake, so a
// camera already connected is accepted too.
RawHost::RawHost(const std::string& path) : device_(dk::device::open(path)) {
    if (!device_) fail("cannot open " + path);
    std::uint8_t answer = 0;
    const SetupPacket wakeUp{kVendorIn, kRegisterByte, kWakeUp, 0, 1};
    const auto result = device_->control(wakeUp, std::span(&answer, 1), kControlTimeoutMs);
    if (result.status != Status::Completed || (answer != kWokeUp && answer != kAlreadyConnected)) {
        fail("the camera did not wake up");
    }
}

void RawHost::sendFrame(std::uint16_t category, std::uint32_t streamParam,
                        std::span<const std::uint8_t> payload) {
    frame_.resize(kFrameHeaderSize + payload.size());
    putFrameHeader(frame_, static_cast<std::uint32_t>(payload.size()), category, streamParam);
    std::copy(payload.begin(), payload.end(), frame_.begin() + kFrameHeaderSize);
    // The setup's length field carries the whole frame, header and payload.
    const SetupPacket setup{kVendorOut, kRegisterBlock, kMessage, 0,
                            static_cast<std::uint16_t>(frame_.size())};
    if (device_->control(setup, frame_, kControlTimeoutMs).status != Status::Completed) {
        fail("request frame refused");
    }
}

// One transfer, waited for; returns the bytes it moved.
std::uint32_t RawHost::transfer(Pipe pipe, std::span<std::uint8_t> buffer) {
    // submit completes asynchronously, possibly on another thread. The flag is set under the
    // mutex, and the wait tests the predicate, so a completion that comes before the wait begins
    // is not lost.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    Status status = Status::Error;
    std::uint32_t moved = 0;
    device_->submit(pipe, buffer, [&](Status s, std::uint32_t n) {
        std::lock_guard guard(mutex);
        status = s;
        moved = n;
        done = true;
        finished.notify_one();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    if (status != Status::Completed) fail(std::string("transfer ") + dk::device::statusName(status));
    return moved;
}

// A transfer may move fewer bytes than asked; each pass drops the bytes moved and asks again for
// the rest.
void RawHost::readExactly(std::span<std::uint8_t> out) {
    while (!out.empty()) out = out.subspan(transfer(Pipe::BulkIn, out));
}

// The reply is read into the reused reply_ and returned as a copy, so the caller's bytes survive
// the next command.
Bytes RawHost::receiveFrame(std::uint16_t category, std::uint32_t payloadLength) {
    reply_.resize(kFrameHeaderSize + payloadLength);
    readExactly(reply_);
    if (get16(reply_, 4) != category) fail("reply of another category");
    return reply_;
}

// The stream-in reply has no payload; its header's streamParam field, at byte 6, holds the file's
// length. Tags are pre-incremented, so the first request carries tag 1.
std::uint32_t RawHost::getFile(const std::string& path) {
    sendFrame(kStreamInRequest, 0,
              rapiRequest(kReadFile, ++tag_, {kModeWholeFile, kBlockSize}, path));
    return get32(receiveFrame(kStreamInReply, 0), 6);
}

// The announcement gives, as streamParam, the size of the data frame to follow; a zero streamParam
// in the reply means go ahead. For a 64 KiB piece of "A:\BENCH\PUT.BIN" (16 characters), the
// request is 16 + 12 + 17 + 65536 = 65581 bytes and the frame is 65645.
void RawHost::putFile(const std::string& path, std::uint32_t offset,
                      std::span<const std::uint8_t> data) {
    const Bytes request =
        rapiRequest(kWriteFile, ++tag_,
                    {kModeReplace, offset, static_cast<std::uint32_t>(data.size())}, path, data);
    const auto frameSize = static_cast<std::uint32_t>(kFrameHeaderSize + request.size());
    sendFrame(kStreamOutAnnouncement, frameSize, {});
    if (get32(receiveFrame(kStreamOutReply, 0), 6) != 0) fail("write refused");
    Bytes dataFrame(frameSize);
    putFrameHeader(dataFrame, static_cast<std::uint32_t>(request.size()), kDataFrame, 0);
    std::copy(request.begin(), request.end(), dataFrame.begin() + kFrameHeaderSize);
    // A short bulk-out transfer is treated as a failure, not resumed.
    if (transfer(Pipe::BulkOut, dataFrame) != dataFrame.size()) fail("data frame cut");
    const Bytes reply = receiveFrame(kStreamOutReply, kReplyHeaderSize + kWriteReplySize);
    // The result word sits 16 bytes into the payload, inside the 20-byte reply header; it must be
    // 0.
    if (get32(reply, kFrameHeaderSize + 16) != 0) fail("write failed");
}

std::uint32_t RawHost::battery() {
    sendFrame(kNonStreamRequest, 0, rapiRequest(kBattery, ++tag_, {}));
    const Bytes reply = receiveFrame(kNonStreamReply, kReplyHeaderSize + 4);
    // The battery value is the first word after the reply header, at byte 84 of the frame.
    return get32(reply, kFrameHeaderSize + kReplyHeaderSize);
}

// The completion is ignored and nothing is resubmitted, so at most one interrupt transfer is
// pending after each call. The buffer is a member, so it stays valid while that transfer is
// pending.
void RawHost::listen() {
    interrupt_.resize(kInterruptPacketSize);
    device_->submit(Pipe::InterruptIn, interrupt_, [](Status, std::uint32_t) {});
}

}  // namespace dk::bench
