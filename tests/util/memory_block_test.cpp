/*
 * Tests the tracked memory blocks. Blocks come from DKUTL_AllocMemory, or from DEmem_Calloc for
 * zeroed ones, and DkUtl_CheckMemory, DkUtl_GetMemorySize and DkUtl_FreeMemory must accept only
 * pointers those two returned. The fixture records memory_block_test::liveBlockCount() in SetUp,
 * and TearDown requires the same count again, so every test must free each block it allocates.
 * TearDown also clears any allocation failure that hooks::failNth armed. One test rewrites the
 * 16-bit little-endian value at the start of a block's header to show that the check still passes
 * but the free does not release the block.
 */
#include "util/memory_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "dklink/dklink.h"
#include "platform/test_hooks.h"
#include "util/byte_order.h"

namespace dk {
namespace {

namespace hooks = platform::test;

class MemoryBlockTest : public ::testing::Test {
protected:
    // The count is taken per test, so blocks that are already live before the test starts do not
    // count against it.
    void SetUp() override { liveAtStart_ = memory_block_test::liveBlockCount(); }
    void TearDown() override {
        hooks::clearFailures();
        // A leaked block fails the test here, after its body has finished.
        EXPECT_EQ(memory_block_test::liveBlockCount(), liveAtStart_) << "a block was left behind";
    }

private:
    std::size_t liveAtStart_ = 0;
};

TEST_F(MemoryBlockTest, BlocksKnowTheirSizeAndZeroBlocksAreValid) {
    struct Case {
        std::uint32_t size;
        bool zeroed;
    };
    for (const Case c : {Case{0, false}, Case{0, true}, Case{20, true}, Case{72, false},
                         Case{4096, true}}) {
        SCOPED_TRACE(c.size);
        // Both zero-size cases must still return a non-null pointer that the check accepts, and
        // whose size reads back as 0.
        void* block = c.zeroed ? DEmem_Calloc(c.size) : DKUTL_AllocMemory(c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(DkUtl_CheckMemory(block), dkOK);
        EXPECT_EQ(DkUtl_GetMemorySize(block), c.size);
        if (c.zeroed) {
            const auto* bytes = static_cast<const std::uint8_t*>(block);
            for (std::uint32_t i = 0; i < c.size; ++i) ASSERT_EQ(bytes[i], 0) << i;
        }
        std::memset(block, 0xA5, c.size);  // the whole user area is the caller's
        EXPECT_EQ(DkUtl_FreeMemory(block), dkOK);
    }
}

TEST_F(MemoryBlockTest, ForeignPointersFailTheCheckWithoutBeingTouched) {
    void* block = DKUTL_AllocMemory(16);
    ASSERT_NE(block, nullptr);
    int onStack = 0;
    // Null, one byte past the start of a live block, one byte before it, and a stack address: each
    // must be refused by all three calls without changing the live block.
    const void* foreign[] = {nullptr, static_cast<std::uint8_t*>(block) + 1,
                             static_cast<std::uint8_t*>(block) - 1, &onStack};
    for (const void* p : foreign) {
        EXPECT_EQ(DkUtl_CheckMemory(p), dkLLERROR_INVALID_PARAMETER);
        EXPECT_EQ(DkUtl_GetMemorySize(p), 0u);
        EXPECT_EQ(DkUtl_FreeMemory(const_cast<void*>(p)), dkLLERROR_INVALID_PARAMETER);
    }
    // The block a pointer pointed into is still allocated and usable.
    EXPECT_EQ(DkUtl_GetMemorySize(block), 16u);
    EXPECT_EQ(DkUtl_FreeMemory(block), dkOK);
    // A freed block is no longer one of ours.
    EXPECT_EQ(DkUtl_CheckMemory(block), dkLLERROR_INVALID_PARAMETER);
    EXPECT_EQ(DkUtl_FreeMemory(block), dkLLERROR_INVALID_PARAMETER);
}

TEST_F(MemoryBlockTest, ABlockWhoseTagChangedPassesTheCheckButIsNotReleased) {
    void* block = DKUTL_AllocMemory(8);
    ASSERT_NE(block, nullptr);
    // The value sits headerSize() bytes before the user pointer, which is the first two bytes of
    // the header, and is read little-endian.
    std::uint8_t* tag = static_cast<std::uint8_t*>(block) - memory_block_test::headerSize();
    const std::uint16_t original = le::load16(tag);
    le::store16(tag, 7);
    EXPECT_EQ(DkUtl_CheckMemory(block), dkOK);
    // The free reports success but leaves the block allocated. Restoring the original value lets
    // the second free release it, so TearDown's count still matches.
    EXPECT_EQ(DkUtl_FreeMemory(block), dkOK);
    EXPECT_EQ(DkUtl_GetMemorySize(block), 8u) << "the block must still be allocated";
    le::store16(tag, original);
    EXPECT_EQ(DkUtl_FreeMemory(block), dkOK);
}

TEST_F(MemoryBlockTest, AllocationFailuresGiveNull) {
    // Makes the next allocation fail. It is armed again before the DEmem_Calloc call so that call
    // fails as well.
    hooks::failNth(hooks::Resource::Allocation, 1);
    EXPECT_EQ(DKUTL_AllocMemory(10), nullptr);
    hooks::failNth(hooks::Resource::Allocation, 1);
    EXPECT_EQ(DEmem_Calloc(10), nullptr);
    // A size whose header no longer fits in 32 bits is refused, never wrapped.
    const std::uint32_t tooLarge =
        std::numeric_limits<std::uint32_t>::max() -
        static_cast<std::uint32_t>(memory_block_test::headerSize()) + 1;
    // tooLarge plus headerSize() is exactly 2^32, one past the 32-bit maximum, so a wrapped total
    // would come out as 0.
    EXPECT_EQ(DKUTL_AllocMemory(tooLarge), nullptr);
    EXPECT_EQ(DEmem_Calloc(std::numeric_limits<std::uint32_t>::max()), nullptr);
}

}  // namespace
}  // namespace dk
