// Memory blocks: heap blocks whose size is recorded in a hidden header in front of the memory
// handed out. Every message buffer of the library is one; its recorded size is the length of
// what it holds. The header also records the block's own address, and the library keeps a
// registry of the blocks alive, so a foreign pointer is recognised without reading memory the
// library did not allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dk {

// A block of n bytes, not initialised; null when the heap has no room or n plus the header does
// not fit in 32 bits.
void* DKUTL_AllocMemory(std::uint32_t n);
// A block of n zero bytes; null as above.
void* DEmem_Calloc(std::uint32_t n);
// dkOK when p is a live block made here (and its header still names it), otherwise
// dkLLERROR_INVALID_PARAMETER.
std::uint32_t DkUtl_CheckMemory(const void* p);
// The block's size, or 0 when p fails the check.
std::uint32_t DkUtl_GetMemorySize(const void* p);
// Frees the block: dkOK, or dkLLERROR_INVALID_PARAMETER (nothing freed) when p fails the check.
// A block whose tag was overwritten passes the check but is not released.
std::uint32_t DkUtl_FreeMemory(void* p);

// Owner of a block: frees it on every path.
struct MemoryBlockDeleter {
    void operator()(void* p) const { DkUtl_FreeMemory(p); }
};
using BlockPtr = std::unique_ptr<void, MemoryBlockDeleter>;

// The block's bytes (for building and reading messages).
inline std::uint8_t* bytes(const BlockPtr& block) {
    return static_cast<std::uint8_t*>(block.get());
}

namespace memory_block_test {
// Blocks allocated and not yet freed (tests check nothing is left behind).
std::size_t liveBlockCount();
// Size of the hidden header in front of every block.
std::size_t headerSize();
}  // namespace memory_block_test

}  // namespace dk
