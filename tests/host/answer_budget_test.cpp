#include "host/connection/answer_budget.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace vexu::host {
namespace {

using refusal = answer_budget::refusal;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t capacity = 8 * MiB;  // large answers get 7 MiB of it

TEST(AnswerBudget, LargeAnswersLeaveTheLastEighthToSmallOnes) {
    answer_budget budget(capacity);
    answer_budget::share big(budget);
    EXPECT_TRUE(big.hold(7 * MiB));
    answer_budget::share second_big(budget);
    EXPECT_FALSE(second_big.hold(answer_budget::small_answer + 1));
    EXPECT_EQ(second_big.refused(), refusal::busy);
    // Small answers fill what is left, to the last byte.
    std::vector<std::unique_ptr<answer_budget::share>> small;
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(budget.has_room());
        small.push_back(std::make_unique<answer_budget::share>(budget));
        EXPECT_TRUE(small.back()->hold(answer_budget::small_answer));
    }
    EXPECT_EQ(budget.held(), capacity);
    EXPECT_FALSE(budget.has_room());
    answer_budget::share one_more(budget);
    EXPECT_FALSE(one_more.hold(1));
    EXPECT_EQ(one_more.refused(), refusal::busy);
    small.clear();  // what they held goes back
    EXPECT_EQ(budget.held(), 7 * MiB);
    EXPECT_TRUE(big.hold(2 * MiB));  // holding less gives back the rest
    EXPECT_EQ(budget.held(), 2 * MiB);
    EXPECT_TRUE(second_big.hold(5 * MiB));
}

TEST(AnswerBudget, AnAnswerThatCanNeverFitIsToldSo) {
    answer_budget budget(capacity);
    answer_budget::share share(budget);
    EXPECT_TRUE(share.hold(7 * MiB));
    EXPECT_FALSE(share.hold(7 * MiB + 1));
    EXPECT_EQ(share.refused(), refusal::too_large);
    EXPECT_EQ(share.held(), 7 * MiB);  // a refusal keeps what was held
    EXPECT_EQ(budget.held(), 7 * MiB);
    // The module's own short answer to the refusal fits, and the reason stays.
    answer_budget::share refused(budget);
    EXPECT_FALSE(refused.hold(capacity));
    EXPECT_TRUE(refused.hold(512));
    EXPECT_EQ(refused.refused(), refusal::too_large);
}

TEST(AnswerBudget, AnswersGrowingAtOnceNeverPassTheBudgetTogether) {
    answer_budget budget(capacity);
    constexpr std::size_t writers = 8;
    constexpr std::uint64_t step = 4096;
    std::vector<std::uint64_t> held(writers);
    std::latch all_stopped(writers);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            answer_budget::share share(budget);
            for (std::uint64_t total = step; share.hold(total); total += step) {
            }
            held[i] = share.held();
            all_stopped.arrive_and_wait();  // nothing goes back before all have stopped
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::uint64_t sum = 0;
    for (auto h : held) {
        sum += h;
    }
    EXPECT_LE(sum, capacity);
    EXPECT_GT(sum, 7 * MiB - step);  // each grew until the large answers' limit
    EXPECT_EQ(budget.held(), 0u);
}

TEST(AnswerBudget, TheOldestAnswerWaitsForRoomWhileYoungerOnesAreRefused) {
    answer_budget budget(capacity, std::chrono::hours(1));
    answer_budget::share oldest(budget);
    auto younger = std::make_unique<answer_budget::share>(budget);
    ASSERT_TRUE(oldest.hold(4 * MiB));
    ASSERT_TRUE(younger->hold(3 * MiB));
    bool got = false;
    std::thread waiter([&] { got = oldest.hold(6 * MiB); });
    // A younger answer that asks meanwhile is refused at once, and once it has
    // given its room back the oldest goes on.
    EXPECT_FALSE(younger->hold(3 * MiB + 4096));
    EXPECT_EQ(younger->refused(), refusal::busy);
    younger.reset();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(oldest.held(), 6 * MiB);
}

TEST(AnswerBudget, WithoutAWaitLimitTheOldestIsRefusedAtOnce) {
    answer_budget budget(capacity);
    answer_budget::share oldest(budget);
    answer_budget::share younger(budget);
    ASSERT_TRUE(younger.hold(7 * MiB));
    EXPECT_FALSE(oldest.hold(MiB));
    EXPECT_EQ(oldest.refused(), refusal::busy);
}

TEST(AnswerBudget, ACallWaitingToStartIsWokenWhenRoomComesBack) {
    answer_budget budget(capacity);
    int woken = 0;
    budget.when_room([&] { ++woken; });
    EXPECT_EQ(woken, 1);  // room now: at once
    std::vector<std::unique_ptr<answer_budget::share>> full;
    for (int i = 0; i < 128; ++i) {
        full.push_back(std::make_unique<answer_budget::share>(budget));
        ASSERT_TRUE(full.back()->hold(answer_budget::small_answer));
    }
    ASSERT_FALSE(budget.has_room());
    budget.when_room([&] { ++woken; });
    budget.when_room([&] { ++woken; });
    EXPECT_EQ(woken, 1);
    full[0]->hold(answer_budget::small_answer - 1);  // not yet room for a small answer
    EXPECT_EQ(woken, 1);
    full[1].reset();
    EXPECT_EQ(woken, 3);
    full.clear();
    EXPECT_EQ(woken, 3);  // each once
}

}  // namespace
}  // namespace vexu::host
