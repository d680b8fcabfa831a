#include "notify/notification_assembler.h"

#include <cstring>
#include <utility>

#include "notify/notifier.h"
#include "platform/trace.h"
#include "util/byte_order.h"

namespace dk {

NotificationAssembler::NotificationAssembler(BlockPtr accumulation)
    : accumulation_(std::move(accumulation)) {}

void NotificationAssembler::restart() {
    msaSize_ = 0;
    totalCount_ = 0;
    shortStart_ = false;
}

NotificationAssembler::Outcome NotificationAssembler::take(const std::uint8_t* packet,
                                                           std::uint32_t n, HANDLE device,
                                                           void** message) {
    const std::uint32_t messageLength = le::load32(packet + 8);
    _TraceMessage("pHeader->MessageLength(%ld) ", static_cast<long>(messageLength));
    // A full-size header that announces nothing is not a notification, even mid-way.
    if (messageLength == 0 && n >= kNotificationHeaderSize) return Outcome::Dropped;

    // A notification that began with a short packet learns its length from the next one.
    if (shortStart_) {
        msaSize_ = le::load32(packet);
        shortStart_ = false;
    }
    if (totalCount_ == 0) {
        if (n >= kNotificationHeaderSize) {
            msaSize_ = messageLength;
        } else {
            msaSize_ = kNotificationHeaderSize;
            shortStart_ = true;
        }
    }
    // The buffer holds 64 bytes: a notification that would grow past it is dropped whole.
    if (totalCount_ + n > kNotificationCapacity) {
        restart();
        return Outcome::Dropped;
    }

    _TraceMessage("We receive an interrupt from 0x%lX",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(device)));
    const BlockPtr piece{DKUTL_AllocMemory(n)};
    if (!piece) {
        _TraceMessage("Memory Alloc error.");
        return Outcome::OutOfMemory;
    }
    if (n != 0) std::memcpy(piece.get(), packet, n);
    _TraceMessage("Notification ");
    if (n != 0) std::memcpy(bytes(accumulation_) + totalCount_, piece.get(), n);
    totalCount_ += n;

    if (msaSize_ > totalCount_) {
        _TraceMessage("msaSize(%ld) totalCount(%ld) ", static_cast<long>(msaSize_),
                      static_cast<long>(totalCount_));
        return Outcome::Gathering;
    }
    // Complete: every gathered byte is delivered, which may be more than announced. A message
    // shorter than its own header would reach the host with a wrapped length: it is dropped.
    const std::uint32_t size = totalCount_;
    restart();
    if (size < kNotificationHeaderSize) return Outcome::Dropped;
    void* complete = DKUTL_AllocMemory(size);
    if (complete == nullptr) return Outcome::Dropped;
    std::memcpy(complete, accumulation_.get(), size);
    _TraceMessage("Now _PushNotificationMessage totalCount(%ld)", static_cast<long>(size));
    *message = complete;
    return Outcome::Complete;
}

}  // namespace dk
