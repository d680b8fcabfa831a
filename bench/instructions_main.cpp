// One read phase over sim:, by the library or by the raw device session, with Valgrind's
// instrumentation on for the read phase alone (getFile and the reads), so that callgrind counts
// the instructions the phase costs:
//
//   valgrind --tool=callgrind --instr-atstart=no dklink_bench_instructions library|raw BYTES PIECE
//
// Outside Valgrind it simply runs the phase.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bench/raw_host.h"
#include "dklink/dklink.h"
#include "sim/protocol_control.h"

namespace {

// The one file both phases read; main generates it on a fresh simulated camera before either phase
// runs.
const char* const kPath = "A:\\BENCH\\READ.BIN";

// Returns 2, not 1, so a bad command line can be told apart from a phase that failed.
int usage() {
    std::fprintf(stderr, "usage: dklink_bench_instructions library|raw BYTES PIECE\n");
    return 2;
}

// Returns false when no object is given, when openPort or connect fails, or when any call of the
// phase does not return dkOK. Only getFile and the reads fall between the callgrind start and
// stop, so the open, connect and teardown add no counted instructions. The teardown runs whichever
// step failed.
bool libraryPhase(const std::string& device, std::vector<std::uint8_t>& piece) {
    dkLLCommObject* object = DKLL_GetObject();
    if (object == nullptr) return false;
    bool ok = object->openPort(device.c_str()) == dkOK && object->connect(0, nullptr, 0) == dkOK;
    if (ok) {
        CALLGRIND_START_INSTRUMENTATION;
        std::uint32_t length = 0;
        ok = object->getFile(kPath, &length) == dkOK;
        // Stops at the first failed read. The last piece is shorter: 10 MiB read in 4 MiB pieces
        // gives reads of 4, 4 and 2 MiB.
        for (std::uint32_t done = 0; ok && done < length;) {
            const auto size = static_cast<std::uint32_t>(
                std::min<std::size_t>(piece.size(), length - done));
            ok = object->usbReadData(piece.data(), size) == dkOK;
            done += size;
        }
        CALLGRIND_STOP_INSTRUMENTATION;
    }
    object->disconnect();
    object->closePort();
    DKLL_DeleteObject(object);
    return ok;
}

// Failures throw from RawHost and reach main's catch.
void rawPhase(const std::string& device, std::vector<std::uint8_t>& piece) {
    dk::bench::RawHost host(device);
    CALLGRIND_START_INSTRUMENTATION;
    const std::uint32_t length = host.getFile(kPath);
    for (std::uint32_t done = 0; done < length;) {
        const auto size = std::min<std::size_t>(piece.size(), length - done);
        host.readExactly(std::span(piece).first(size));
        done += static_cast<std::uint32_t>(size);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return usage();
    const std::string mode = argv[1];
    // strtoull yields 0 for text that is not a number, which the check below rejects. The cap
    // keeps the length within the 32-bit length that getFile reports.
    const auto bytes = std::strtoull(argv[2], nullptr, 10);
    const auto pieceSize = std::strtoull(argv[3], nullptr, 10);
    if ((mode != "library" && mode != "raw") || bytes == 0 || bytes > 0xFFFFFFFFu ||
        pieceSize == 0) {
        return usage();
    }
    try {
        const std::string camera = "instructions-" + mode;
        // The camera's name depends on the mode, so a library run and a raw run each get their own
        // camera. The file's content comes from seed 15, the same seed the benchmarks use.
        dk::sim::ProtocolControl(camera).addGeneratedFile(kPath, bytes, 15);
        std::vector<std::uint8_t> piece(pieceSize);
        if (mode == "raw") {
            rawPhase("sim:" + camera, piece);
        } else if (!libraryPhase("sim:" + camera, piece)) {
            std::fprintf(stderr, "the library's read phase failed\n");
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
