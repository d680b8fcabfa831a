// A USB device whose bulk-in transfers come from a fuzz input: the camera's side of a fuzzed host
// session ("fuzz:NAME" paths).
//
// It answers as the camera does everything the input does not decide: register reads get a
// 64-byte header (dataLength the payload's size, category 0) and a zero payload, so statuses read
// 0, the wake-up reads 0x43 and the identification reports version 0x00020002; register writes
// and bulk-out writes take every byte. Bulk-in reads take the queued transfers in order, as the
// simulated camera's pipe does: a read takes at most what it asked for from the front transfer,
// and the rest stays in front. A read that finds nothing queued is stalled, so no fuzz run waits
// for a time-out. Interrupt reads are stalled too. Everything completes before submit returns.
#pragma once

#include <cstdint>
#include <span>

namespace dk::fuzz {

// Registers the "fuzz" scheme (once; any thread).
void installFuzzDevice();
// Queues one bulk-in transfer (possibly empty: a zero-length transfer).
void queueBulkIn(std::span<const std::uint8_t> transfer);
// Drops everything queued.
void clearBulkIn();

}  // namespace dk::fuzz
