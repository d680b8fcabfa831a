// Puts one notification message together from the interrupt packets that carry it.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "util/memory_block.h"

namespace dk {

class NotificationAssembler {
public:
    // `accumulation` is the 64-byte block the packets are gathered in.
    explicit NotificationAssembler(BlockPtr accumulation);

    enum class Outcome {
        Gathering,    // the packet was taken; the notification is not complete yet
        Complete,     // *message is the complete notification, a block the caller now owns
        Dropped,      // the packet (and, where it broke the notification, what came before) is gone
        OutOfMemory,  // no temporary block for the packet: the listener gives up
    };

    // Takes one packet of n bytes (n at most 64). `packet` points to a buffer of at least 64
    // bytes (its header fields are read there even when n is shorter); `device` is named in the
    // trace.
    Outcome take(const std::uint8_t* packet, std::uint32_t n, HANDLE device, void** message);

private:
    void restart();

    BlockPtr accumulation_;
    std::uint32_t msaSize_ = 0;     // the size the notification must reach
    std::uint32_t totalCount_ = 0;  // the bytes gathered so far
    bool shortStart_ = false;       // the notification began with a packet of under 12 bytes
};

}  // namespace dk
