/*
 * Hands out heap blocks with a hidden header placed directly in front of the user area. The header
 * holds a tag, the size and the user area's own address. Every live user pointer is also recorded
 * in a mutex-guarded set. The check, size and free routines look a pointer up in that set before
 * reading its header, and then confirm the stored self-address. The user area begins kHeaderSize
 * bytes into the allocation, which is 14 with 8-byte pointers, so it is not aligned.
 */
#include "util/memory_block.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "dklink/dklink.h"
#include "platform/win32.h"

namespace dk {
namespace {

// Header layout, immediately in front of the user area, without gaps: tag (u16), size (u32),
// self (a pointer: the address of the user area).
constexpr std::uint16_t kBlockTag = 1;
constexpr std::size_t kTagOffset = 0;
constexpr std::size_t kSizeOffset = kTagOffset + sizeof(std::uint16_t);
constexpr std::size_t kSelfOffset = kSizeOffset + sizeof(std::uint32_t);
constexpr std::size_t kHeaderSize = kSelfOffset + sizeof(void*);

// User areas of the blocks alive. Checking a pointer asks here first, so a foreign pointer is
// never dereferenced.
struct LiveBlocks {
    std::mutex mutex;
    std::unordered_set<const void*> blocks;
};

LiveBlocks& liveBlocks() {
    // A function-local static, so the registry is created on first use, and that creation is
    // thread-safe.
    static LiveBlocks live;
    return live;
}

std::uint8_t* allocationOf(const void* user) {
    return const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(user)) - kHeaderSize;
}

void* allocate(std::uint32_t n, bool zeroed) {
    // Refuses sizes whose total with the header would pass 32 bits.
    if (n > std::numeric_limits<std::uint32_t>::max() - kHeaderSize) return nullptr;
    auto* allocation = static_cast<std::uint8_t*>(crt::malloc(kHeaderSize + n));
    if (allocation == nullptr) return nullptr;
    // When zeroing is requested the header is zeroed too, but it is overwritten right after.
    if (zeroed) std::memset(allocation, 0, kHeaderSize + n);
    void* user = allocation + kHeaderSize;
    std::memcpy(allocation + kTagOffset, &kBlockTag, sizeof kBlockTag);
    std::memcpy(allocation + kSizeOffset, &n, sizeof n);
    std::memcpy(allocation + kSelfOffset, &user, sizeof user);
    LiveBlocks& live = liveBlocks();
    std::lock_guard guard(live.mutex);
    // Registered only after the header is complete.
    live.blocks.insert(user);
    return user;
}

bool isOwnBlock(const void* p) {
    if (p == nullptr) return false;
    {
        LiveBlocks& live = liveBlocks();
        std::lock_guard guard(live.mutex);
        // An unregistered pointer is refused before any of its memory is read.
        if (live.blocks.count(p) == 0) return false;
    }
    void* self = nullptr;
    std::memcpy(&self, allocationOf(p) + kSelfOffset, sizeof self);
    return self == p;
}

}  // namespace

void* DKUTL_AllocMemory(std::uint32_t n) { return allocate(n, false); }

void* DEmem_Calloc(std::uint32_t n) { return allocate(n, true); }

std::uint32_t DkUtl_CheckMemory(const void* p) {
    return isOwnBlock(p) ? dkOK : dkLLERROR_INVALID_PARAMETER;
}

std::uint32_t DkUtl_GetMemorySize(const void* p) {
    if (!isOwnBlock(p)) return 0;
    std::uint32_t size = 0;
    std::memcpy(&size, allocationOf(p) + kSizeOffset, sizeof size);
    return size;
}

std::uint32_t DkUtl_FreeMemory(void* p) {
    if (!isOwnBlock(p)) return dkLLERROR_INVALID_PARAMETER;
    std::uint16_t tag = 0;
    std::memcpy(&tag, allocationOf(p) + kTagOffset, sizeof tag);
    // A block whose tag no longer matches is neither unregistered nor freed, yet dkOK is returned.
    if (tag == kBlockTag) {
        {
            LiveBlocks& live = liveBlocks();
            std::lock_guard guard(live.mutex);
            live.blocks.erase(p);
        }
        crt::free(allocationOf(p));
    }
    return dkOK;
}

namespace memory_block_test {

// Counts blocks still registered, that is, allocated and not yet freed.
std::size_t liveBlockCount() {
    LiveBlocks& live = liveBlocks();
    std::lock_guard guard(live.mutex);
    return live.blocks.size();
}

std::size_t headerSize() { return kHeaderSize; }

}  // namespace memory_block_test

}  // namespace dk
