#include "platform/block_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Threads that take, fill, check and give back blocks at once: a block is never
// held by two of them (its bytes would change under the holder), and a block
// given back serves a later take.
TEST(BlockCache, ABlockHasOneHolderAtATime) {
    constexpr std::size_t kSize = 4096;
    CBlockCache cache(kSize);
    void* pFirst = cache.Take();
    ASSERT_NE(pFirst, nullptr);
    cache.Give(pFirst);
    EXPECT_EQ(cache.Take(), pFirst);
    cache.Give(pFirst);

    std::vector<std::thread> threads;
    std::vector<int> damaged(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const auto mark = static_cast<unsigned char>(t + 1);
            for (int round = 0; round < 2000; ++round) {
                auto* pBlock = static_cast<unsigned char*>(cache.Take());
                std::memset(pBlock, mark, kSize);
                std::this_thread::yield();
                for (std::size_t i = 0; i < kSize; i += 512) {
                    damaged[t] += pBlock[i] != mark ? 1 : 0;
                }
                cache.Give(pBlock);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(damaged, std::vector<int>(8, 0));
}

}  // namespace
