/*
 * The harness drives one communication object through a fuzz input. Bulk-in records go to the fuzz
 * device's queue, and operations run against the object. After each operation a pending read phase
 * is aborted. At the end the harness checks that no queued data or held access mutex survives into
 * the next input. readPhase reads a phase in sizes taken from the input and aborts on each broken
 * invariant. recordSeeds replays the seed steps through a tap over the simulated camera and
 * interleaves what the camera sent with the operation records, so that run replays them in the
 * same order.
 */
#include "support/host_harness.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "boundary/comm_object.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "support/fuzz_device.h"
#include "support/tap_device.h"

namespace dk::fuzz {
namespace {

// The largest piece one read asks for: a phase may announce 4 GiB.
constexpr std::uint32_t kLargestPiece = 1u << 20;

// This downcast assumes the object from DKLL_GetObject is a dk::CommObject; it reaches the access
// mutex and the pending-phase query that the public interface lacks.
dk::CommObject& internals(dkLLCommObject& object) { return static_cast<dk::CommObject&>(object); }

}  // namespace

void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

bool writeSeed(const std::string& directory, const std::string& name, const Bytes& bytes) {
    std::error_code error;
    // The error is ignored: a folder that cannot be made shows up as fopen failing next.
    std::filesystem::create_directories(directory, error);
    std::FILE* file = std::fopen((std::filesystem::path(directory) / name).c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose runs even after a short write, and both must succeed.
    return std::fclose(file) == 0 && written;
}

// For example, {0x1234} gives bytes 34 12.
Bytes le16(std::initializer_list<std::uint16_t> values) {
    Bytes out;
    for (const std::uint16_t value : values) {
        out.push_back(static_cast<std::uint8_t>(value));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return out;
}

// For example, {1} gives 01 00 00 00.
Bytes le32(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (const std::uint32_t value : values) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return out;
}

HostHarness& HostHarness::instance() {
    // Never destroyed: libFuzzer may end the process from any thread.
    static HostHarness* const harness = new HostHarness("fuzz:host", false);
    return *harness;
}

// Both backends are registered before openPort so that "fuzz:" and "tap:" paths resolve.
HostHarness::HostHarness(const std::string& path, bool connect) {
    installFuzzDevice();
    installTapDevice();
    // Named objects under a folder of this process.
    static const std::string root = [] {
        // Because root is static, this runs once per process; the recorder's harness and the
        // fuzzing one share the folder.
        std::string folder =
            (std::filesystem::temp_directory_path() / "dklink-fuzz-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
        if (::mkdtemp(folder.data()) == nullptr) fail("no folder for named objects");
        platform::test::setObjectRoot(folder);
        return folder;
    }();
    object_ = DKLL_GetObject();
    if (object_ == nullptr || object_->openPort(path.c_str()) != dkOK) fail("no object");
    if (connect) {
        if (object_->connect(0, nullptr, 0) != dkOK) fail("no connection");
    } else {
        // The fuzz device never makes the host wait, and the pauses the library takes after a
        // failure pass at once. The access mutex is the one connect would make, without the
        // notification threads.
        dk::clock::setSpeed(1e6);
        if (!internals(*object_).createAccessMutex()) fail("no access mutex");
    }
}

// Runs for the recorder's local harness; results are ignored, including disconnect on a harness
// that never connected.
HostHarness::~HostHarness() {
    object_->disconnect();
    object_->closePort();
    DKLL_DeleteObject(object_);
}

int HostHarness::recordSeeds(std::span<const Operation> operations, std::span<const Seed> seeds,
                             const char* directory) {
    // Its own simulated camera, "sim:fuzz-record", behind the tap.
    HostHarness harness("tap:fuzz-record", true);
    int failures = 0;
    for (const Seed& seed : seeds) {
        Bytes input;
        // Drops whatever the connect or an earlier seed brought, so each seed holds only its own
        // transfers.
        takeTapped(device::Pipe::BulkIn);
        for (const SeedStep& step : seed.steps) {
            // The same modulo run applies to the recorded tag, so an index past the count wraps
            // the same way: operation 5 of 3 runs operation 2.
            const Operation& operation = operations[step.operation % operations.size()];
            operation(harness, Arguments(step.arguments));
            // Gives up the phase as run does after each operation, so recording and replay leave
            // the object in the same state.
            if (harness.phasePending()) harness.object_->abortTransfer(1);
            // Each transfer is written ahead of the operation record, so replay queues it before
            // the operation reads.
            for (const Bytes& transfer : takeTapped(device::Pipe::BulkIn)) {
                appendRecord(input, 0, transfer);
            }
            appendRecord(input, static_cast<std::uint8_t>(kOperationTag + step.operation),
                         step.arguments);
        }
        if (!writeSeed(directory, seed.name, input)) ++failures;
    }
    return failures == 0 ? 0 : 1;
}

bool HostHarness::phasePending() { return internals(*object_).ownsPendingPhase(); }

void HostHarness::readPhase(std::uint32_t length, Arguments& arguments, int reads) {
    std::uint32_t done = 0;
    // Stops when the read budget is spent, when the length is reached, or when the phase ends
    // early.
    for (int i = 0; i < reads && done < length && phasePending(); ++i) {
        const std::uint32_t left = length - done;
        const std::uint32_t asked = arguments.u16();
        // With length 1000 and asked 300 the piece is 300; then asked 0 gives the remaining 700;
        // no piece exceeds 1 MiB.
        const std::uint32_t piece = std::min({asked == 0 ? left : asked, left, kLargestPiece});
        // Exactly the piece's size with no slack, so an overrun hits the block's end.
        const auto buffer = std::make_unique<std::uint8_t[]>(piece);
        const std::uint32_t result = object_->usbReadData(buffer.get(), piece);
        if (result != dkOK) {
            if (phasePending()) fail("a failed read left its phase pending");
            return;
        }
        done += piece;
        if (done == length && phasePending()) fail("the read that reached the length left the phase pending");
    }
    if (phasePending()) {
        object_->abortTransfer(1);
        if (phasePending()) fail("abortTransfer(1) left the phase pending");
    }
}

void HostHarness::run(std::span<const std::uint8_t> input, std::span<const Operation> operations) {
    RecordReader reader(input);
    while (const std::optional<Record> record = reader.next()) {
        if (record->tag < kOperationTag) {
            queueBulkIn(record->bytes);
            continue;
        }
        const Operation& operation = operations[(record->tag - kOperationTag) % operations.size()];
        operation(*this, Arguments(record->bytes));
        // An operation that opened a phase and was not read gives it up.
        if (phasePending()) object_->abortTransfer(1);
    }
    // The queue is process-wide, so leftovers would feed the next input's reads.
    clearBulkIn();
    // Nothing keeps the access mutex: another thread gains it at once.
    const HANDLE mutex = internals(*object_).m_mutex;
    bool free = false;
    std::thread([&] {
        free = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
        // Released at once, so the next input starts with it free.
        if (free) ReleaseMutex(mutex);
    }).join();
    if (!free) fail("the access mutex is still held after the input");
}

}  // namespace dk::fuzz
