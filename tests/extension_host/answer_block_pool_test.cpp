// The pool of answer blocks: what it keeps in memory for the next answers, and
// that it never keeps more than it says.
#include "extension_host/answer_block_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using vexu::extension_host::answer_block_pool;

constexpr std::uint64_t MiB = 1024 * 1024;

// How many bytes of [from, from + length) of a block are in memory.
std::uint64_t in_memory(void* block, std::uint64_t from, std::uint64_t length) {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages(length / page);
    if (mincore(static_cast<char*>(block) + from, length, pages.data()) != 0) {
        ADD_FAILURE() << "mincore: " << std::strerror(errno);
        return 0;
    }
    std::uint64_t resident = 0;
    for (unsigned char p : pages) {
        resident += (p & 1) != 0 ? page : 0;
    }
    return resident;
}

// An answer of `bytes` bytes written into the block, which then comes back.
void Answered(answer_block_pool& pool, void* block, std::uint64_t bytes, char fill) {
    std::memset(block, fill, bytes);
    pool.give_back(block, bytes);
}

TEST(AnswerBlockPool, KeepsTheWrittenPagesWithinItsBoundAndGivesTheRestBack) {
    answer_block_pool pool;
    constexpr std::uint64_t bound = answer_block_pool::kept_resident;
    void* first = pool.take();
    ASSERT_NE(first, nullptr);
    Answered(pool, first, bound + 8 * MiB, 'a');
    EXPECT_EQ(pool.kept_in_memory(), bound);
    EXPECT_EQ(in_memory(first, 0, bound), bound);
    EXPECT_EQ(in_memory(first, bound, 8 * MiB), 0u);

    // Lent again, the last one back; a small answer leaves its pages as they were.
    void* again = pool.take();
    ASSERT_EQ(again, first);
    EXPECT_EQ(std::memcmp(static_cast<char*>(again) + bound - 1, "a", 1),
              0);  // no fault, no clearing
    void* second = pool.take();
    ASSERT_NE(second, nullptr);
    std::memset(second, 'b', 4 * MiB);
    pool.give_back(again, 100);
    EXPECT_EQ(pool.kept_in_memory(), bound);
    EXPECT_EQ(in_memory(again, 0, bound), bound);

    // The bound is taken: the next block back keeps nothing in memory.
    pool.give_back(second, 4 * MiB);
    EXPECT_EQ(pool.kept_in_memory(), bound);
    EXPECT_EQ(in_memory(second, 0, 4 * MiB), 0u);
    EXPECT_EQ(pool.kept(), 2u);
}

// After a burst, the block back last may hold no pages while an earlier one holds
// them all: that one is lent, and a large answer in it keeps them.
TEST(AnswerBlockPool, LendsTheBlockWithItsPagesInMemoryFirst) {
    answer_block_pool pool;
    constexpr std::uint64_t bound = answer_block_pool::kept_resident;
    void* early = pool.take();
    void* late = pool.take();
    ASSERT_NE(early, nullptr);
    ASSERT_NE(late, nullptr);
    Answered(pool, early, bound, 'e');
    Answered(pool, late, 4 * MiB, 'l');
    ASSERT_EQ(in_memory(late, 0, 4 * MiB), 0u);

    void* lent = pool.take();
    ASSERT_EQ(lent, early);
    Answered(pool, lent, bound + 8 * MiB, 'n');
    EXPECT_EQ(pool.kept_in_memory(), bound);
    EXPECT_EQ(in_memory(lent, 0, bound), bound);
    EXPECT_EQ(pool.take(), early);
}

TEST(AnswerBlockPool, KeepsAtMostItsNumberOfBlocks) {
    answer_block_pool pool;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < answer_block_pool::most_kept + 3; ++i) {
        blocks.push_back(pool.take());
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), 'c', 4096);
    }
    for (void* block : blocks) {
        pool.give_back(block, 4096);
    }
    EXPECT_EQ(pool.kept(), answer_block_pool::most_kept);
    EXPECT_LE(pool.kept_in_memory(), answer_block_pool::kept_resident);
    EXPECT_EQ(pool.kept_in_memory(), answer_block_pool::most_kept * answer_block_pool::large_page);
}

}  // namespace
