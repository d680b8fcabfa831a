// The scripted device: a USB device backend for unit tests that records every transfer made on
// it and answers from a script the test writes as a table of steps.
//
//     dk::test::ScriptedDevice camera("cam");          // opened as "script:cam"
//     camera.script({
//         onControl(registerRead(85, 1)).reply({0x43}),
//         onControl(registerWrite(16, 80)).accept(),
//         onBulkIn(84).send(replyFrame),
//         onBulkIn().send(firstPiece).after(500),
//         onBulkIn().pendForever(),
//         onBulkOut(dataFrame).acceptOnly(1000),
//         onInterrupt().send(packet),
//     });
//     ... run the code under test against "script:cam" ...
//     EXPECT_TRUE(camera.allConsumed());
//     EXPECT_EQ(camera.transfers(Kind::Control)[0].setup.wValue, 85);
//
// Each pipe answers from its own queue of steps, in the order the steps were scripted; steps of
// different pipes do not wait for each other (the interrupt listener's request stays pending while
// commands run). A step answers exactly one transfer:
//
// - Control: the next control transfer takes the next control step. With no step left it is
//   stalled and logged as unscripted.
// - Bulk-out: the next write takes the next bulk-out step. With no step left every byte is
//   accepted, and the write is logged as unscripted.
// - Bulk-in and interrupt-in: reads wait, oldest first, until a step is there for them (a step
//   scripted later answers a read already pending). A read takes the step's data up to the
//   length it asked for; what is left of a longer send stays at the front as the next read's
//   data, as when a device has more to send than the host asked for. One interrupt packet is one
//   step.
//
// Timing runs on dk::clock (virtual time): after(ms) completes a transfer `ms` virtual
// milliseconds after the step was taken (for a read already pending: after the step was
// scripted). A helper thread of the device completes delayed transfers when virtual time
// reaches them, so tests freeze or accelerate the clock and advance it as they need.
//
// A transfer cancelled before its step completed it completes with Status::Cancelled; that step
// is spent. Closing a session cancels only that session's transfers.
//
// Expectations written into a step (a setup packet, OUT data, an asked length) are checked when
// the step is taken; a mismatch is reported as a GoogleTest failure naming the step, and the
// step still answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/usb_device.h"

namespace dk::test {

using Bytes = std::vector<std::uint8_t>;
using device::SetupPacket;
using device::Status;

// The setup packets the driver stand-in makes for a register read or write of `length` bytes
// with request code `code`: bmRequestType 0xC0 (read) or 0x40 (write), bRequest 0x04 when
// length > 1 else 0x0C, wValue = code, wIndex = 0, wLength = length.
SetupPacket registerRead(std::uint8_t code, std::uint16_t length);
SetupPacket registerWrite(std::uint8_t code, std::uint16_t length);

// Which pipe a transfer or a step belongs to.
enum class Kind { Control, BulkIn, BulkOut, InterruptIn };
const char* kindName(Kind kind);

// One answer of the script. Made by onControl/onBulkIn/onBulkOut/onInterrupt and completed by
// one answer method; every method returns a changed copy, so steps read as one expression.
class Step {
public:
    // ----- answers (the default: IN steps send nothing, i.e. a zero-length transfer; OUT
    // steps accept every byte) -----

    // Control IN: the data stage (at most wLength bytes of it are sent).
    Step reply(Bytes data) const;
    // Bulk-in or interrupt-in: the bytes the device sends (see the read rules above).
    Step send(Bytes data) const;
    // Control OUT or bulk-out: takes every byte.
    Step accept() const;
    // Bulk-out: completes with only `count` bytes written.
    Step acceptOnly(std::uint32_t count) const;
    // Completes with `status` and no bytes (Status::Stalled, Status::NoDevice, Status::Error).
    Step fail(Status status) const;
    Step stall() const { return fail(Status::Stalled); }
    // Control: the device never answers; the transfer ends with TimedOut when its time bound,
    // on dk::clock, runs out.
    Step timeOut() const;
    // Bulk or interrupt: the transfer stays pending until it is cancelled.
    Step pendForever() const;
    // Completes the transfer `ms` virtual milliseconds after the step is taken (control: the
    // answer comes that late, and the transfer times out instead if its bound is shorter).
    Step after(std::uint32_t ms) const;

    // ----- expectations -----

    // Control OUT: the data stage the transfer must carry.
    Step data(Bytes expected) const;

    Kind kind() const { return kind_; }

private:
    friend class ScriptedDevice;
    friend Step onControl();
    friend Step onControl(const SetupPacket& expected);
    friend Step onBulkIn();
    friend Step onBulkIn(std::uint32_t expectedLength);
    friend Step onBulkOut();
    friend Step onBulkOut(Bytes expected);
    friend Step onInterrupt();
    friend Step onInterrupt(std::uint32_t expectedLength);

    enum class Answer { Data, Fail, TimeOut, PendForever };

    explicit Step(Kind kind) : kind_(kind) {}

    Kind kind_;
    Answer answer_ = Answer::Data;
    Bytes data_;                                // IN data sent
    std::optional<std::uint32_t> acceptOnly_;   // bulk-out count
    Status failure_ = Status::Error;
    std::uint32_t delayMs_ = 0;
    std::optional<SetupPacket> expectSetup_;
    std::optional<Bytes> expectData_;           // control OUT data stage, bulk-out data
    std::optional<std::uint32_t> expectLength_; // IN reads: asked length
};

// Step makers; the argument, when given, is what the transfer must look like.
Step onControl();
Step onControl(const SetupPacket& expected);
Step onBulkIn();
Step onBulkIn(std::uint32_t expectedLength);
Step onBulkOut();
Step onBulkOut(Bytes expected);
Step onInterrupt();
Step onInterrupt(std::uint32_t expectedLength);

// `data` sent on bulk-in as separate transfers of the given sizes (which must add up to its
// size), as a device does that answers one read in pieces.
std::vector<Step> inPieces(const Bytes& data, std::initializer_list<std::uint32_t> sizes);

// One transfer as the device saw it.
struct Transfer {
    Kind kind = Kind::Control;
    SetupPacket setup;          // control transfers
    Bytes data;                 // OUT data: control OUT data stage, bulk-out bytes
    std::uint32_t length = 0;   // bytes asked for (IN) or offered (OUT); control: wLength
    std::uint64_t at = 0;       // dk::clock::now() when the transfer was made
    bool scripted = false;      // a step answered it (false: the pipe's default answer)
    bool completed = false;     // the transfer has completed ...
    Status status = Status::Error;  // ... with this status
    std::uint32_t transferred = 0;  // ... and this many bytes
};

class ScriptedDevice {
public:
    // Registers the device under `name`: device::open("script:" + name), and so CreateFileA on
    // that path, opens a session on it. Names are unique among living scripted devices.
    explicit ScriptedDevice(std::string name);
    // Unregisters the name. Sessions still open keep working on the device's script.
    ~ScriptedDevice();
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    const std::string& path() const { return path_; }  // "script:" + name

    // Appends steps to the queues of their pipes. Reads already pending take new IN steps.
    void script(std::initializer_list<Step> steps);
    void script(const std::vector<Step>& steps);

    // Every scripted step was taken, and no control transfer or bulk-out write went unscripted.
    // The failure message lists what is left and what was unscripted.
    ::testing::AssertionResult allConsumed() const;

    // The transfers made so far, oldest first, all of them or those of one pipe.
    std::vector<Transfer> transfers() const;
    std::vector<Transfer> transfers(Kind kind) const;
    // Transfers of `kind` that have been made but have not completed yet.
    std::size_t pending(Kind kind) const;

    // Waits, in real time, until at least `count` transfers of `kind` have been made: for tests
    // whose code under test runs on its own thread. False when `limit` passes first.
    bool waitForTransfers(Kind kind, std::size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Unplugs the device: every pending transfer completes with NoDevice, new opens are refused,
    // and transfers on sessions opened before fail with NoDevice, until replug(). Replugging
    // lets new sessions open; old sessions stay dead.
    void unplug();
    void replug();

    std::size_t openSessions() const;

    struct State;  // shared with the device's sessions

private:
    std::string path_;
    std::shared_ptr<State> state_;
};

}  // namespace dk::test
