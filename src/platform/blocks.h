// Registry of the memory the layer hands out by pointer (internal): LocalAlloc blocks (an ACL
// is one) and SIDs. A pointer is checked against the registry before anything is read through
// it, so a foreign or freed pointer is refused without touching its memory.
#pragma once

#include <cstddef>

namespace dk::platform {

enum class BlockKind { Local, Sid };

// A zero-filled block of at least one byte; null when memory is short.
void* allocateBlock(BlockKind kind, std::size_t bytes);
// False, without effect, when `block` is no live block of that kind.
bool freeBlock(void* block, BlockKind kind);
// The size of a live block of that kind; 0 when `block` is none.
std::size_t blockSize(const void* block, BlockKind kind);
std::size_t liveBlockCount();

}  // namespace dk::platform
