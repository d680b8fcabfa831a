// The host side of the library's fuzz targets: one communication object on the fuzz device
// ("fuzz:host"), with its access mutex, and the loop that feeds it an input.
//
// An input is a sequence of records (frames.h). A record with tag 0x00-0x7F is a transfer the
// camera sends on bulk-in, queued in order; a record with tag 0x80 + k runs operation k of the
// target (modulo the target's count) with the record's bytes as its arguments, and the
// operation's reads take what is queued. Host buffers are heap blocks of exactly the size the
// operation is told, so a write past them is caught by AddressSanitizer.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "dklink/dklink.h"
#include "support/frames.h"

namespace dk::fuzz {

inline constexpr std::uint8_t kOperationTag = 0x80;

class HostHarness {
public:
    using Operation = std::function<void(HostHarness& host, Arguments arguments)>;

    // The one harness of the process (made on first use).
    static HostHarness& instance();

    dkLLCommObject& object() { return *object_; }

    // Runs one input with the target's operations; afterwards no read phase is left pending and
    // nothing stays queued.
    void run(std::span<const std::uint8_t> input, std::span<const Operation> operations);

    // Reads the pending phase of `length` bytes, in pieces whose sizes come from `arguments`
    // (a u16 each; 0 or none left: the rest), at most `reads` reads, each into a block of exactly
    // its size; then gives up what is left. Checks that the phase ends when it should.
    void readPhase(std::uint32_t length, Arguments& arguments, int reads = 16);

    // Whether the calling thread has a read phase pending.
    bool phasePending();

    // A seed: operations with their arguments. Recorded against the simulated camera through a
    // tap, each operation is written behind the transfers the camera sent for it.
    struct SeedStep {
        std::uint8_t operation;
        Bytes arguments;
    };
    struct Seed {
        const char* name;
        std::vector<SeedStep> steps;
    };
    // Runs every seed on an object connected to a simulated camera of its own and writes it to
    // `directory`; 0, or 1 when something failed.
    static int recordSeeds(std::span<const Operation> operations, std::span<const Seed> seeds,
                           const char* directory);

    ~HostHarness();

private:
    // An object on `path`; with `connect` connected, else with an access mutex only.
    HostHarness(const std::string& path, bool connect);

    dkLLCommObject* object_ = nullptr;
};

// Dies with a message: a broken invariant is a finding, as a crash is.
[[noreturn]] void fail(const char* what);

// Writes one input file `name` into `directory` (made if missing); false on failure.
bool writeSeed(const std::string& directory, const std::string& name, const Bytes& bytes);
// Little-endian argument bytes for a seed step.
Bytes le16(std::initializer_list<std::uint16_t> values);
Bytes le32(std::initializer_list<std::uint32_t> values);

}  // namespace dk::fuzz

// The entry points of a target the harness runs: libFuzzer's, and the seed recorder's.
#define DK_FUZZ_HOST_TARGET(operations, seeds)                                                  \
    extern "C" int dkFuzzRecordSeeds(const char* directory) {                                   \
        return dk::fuzz::HostHarness::recordSeeds(operations, seeds, directory);                \
    }                                                                                           \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {         \
        dk::fuzz::HostHarness::instance().run({data, size}, operations);                        \
        return 0;                                                                               \
    }
