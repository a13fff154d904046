#include "host/answer_budget.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace vexu::host {
namespace {

using namespace std::chrono_literals;
using refusal = answer_budget::refusal;

constexpr std::uint64_t capacity = 8 * 1024 * 1024;  // large answers get 7 MiB of it
constexpr std::uint64_t MiB = 1024 * 1024;

TEST(answer_budget, large_answers_leave_the_last_eighth_to_small_ones) {
    answer_budget budget(capacity, 4);
    answer_budget::share big(budget, 0s);
    EXPECT_TRUE(big.hold(7 * MiB));
    EXPECT_FALSE(big.hold(7 * MiB + 1));  // more than one answer can ever have
    EXPECT_EQ(big.refused(), refusal::too_large);
    // Small answers fill what is left, to the last byte.
    std::vector<std::unique_ptr<answer_budget::share>> small;
    for (int i = 0; i < 16; ++i) {
        small.push_back(std::make_unique<answer_budget::share>(budget, 0s));
        EXPECT_TRUE(small.back()->hold(answer_budget::small_answer));
    }
    EXPECT_EQ(budget.held(), capacity);
    answer_budget::share one_more(budget, 0s);
    EXPECT_FALSE(one_more.hold(1));
    EXPECT_EQ(one_more.refused(), refusal::busy);
    small.clear();
    EXPECT_EQ(budget.held(), 7 * MiB);
    EXPECT_TRUE(big.hold(2 * MiB));  // holding less gives back the rest
    EXPECT_EQ(budget.held(), 2 * MiB);
}

TEST(answer_budget, an_answer_that_can_never_fit_is_refused_at_once) {
    answer_budget budget(capacity, 4);
    answer_budget::share share(budget, 10s);
    auto start = answer_budget::clock::now();
    EXPECT_FALSE(share.hold(7 * MiB + 1));
    EXPECT_EQ(share.refused(), refusal::too_large);
    EXPECT_LT(answer_budget::clock::now() - start, 5s);
    EXPECT_EQ(budget.held(), 0u);
}

TEST(answer_budget, a_writer_waits_until_another_answer_gives_back) {
    answer_budget budget(capacity, 4);
    auto first = std::make_unique<answer_budget::share>(budget, 0s);
    ASSERT_TRUE(first->hold(6 * MiB));
    answer_budget::share second(budget, 20s);
    auto waited = std::async(std::launch::async, [&] { return second.hold(2 * MiB); });
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    first.reset();
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(budget.held(), 2 * MiB);
}

TEST(answer_budget, waits_are_bounded_in_time_and_in_number) {
    answer_budget budget(capacity, 1);
    answer_budget::share holder(budget, 0s);
    ASSERT_TRUE(holder.hold(7 * MiB));
    answer_budget::share waiter(budget, 20s);
    auto waited = std::async(std::launch::async, [&] { return waiter.hold(1 * MiB); });
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    // The one place to wait is taken: the next writer is refused at once.
    answer_budget::share refused(budget, 20s);
    EXPECT_FALSE(refused.hold(1 * MiB));
    EXPECT_EQ(refused.refused(), refusal::busy);
    // A wait that finds no room in time is refused too.
    answer_budget budget_alone(capacity, 4);
    answer_budget::share full(budget_alone, 0s);
    ASSERT_TRUE(full.hold(7 * MiB));
    answer_budget::share late(budget_alone, 100ms);
    EXPECT_FALSE(late.hold(1 * MiB));
    EXPECT_EQ(late.refused(), refusal::busy);
    ASSERT_TRUE(holder.hold(0));
    EXPECT_TRUE(waited.get());
}

TEST(answer_budget, answers_that_all_wait_on_each_other_do_not_wait_for_ever) {
    answer_budget budget(capacity, 4);
    answer_budget::share older(budget, 20s);
    auto newer = std::make_unique<answer_budget::share>(budget, 20s);
    ASSERT_TRUE(older.hold(4 * MiB));
    ASSERT_TRUE(newer->hold(3 * MiB));
    auto waited = std::async(std::launch::async, [&] { return older.hold(5 * MiB); });
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    // Every byte held is now a waiter's: the newest is refused without waiting,
    // and once its answer is dropped the older one goes on.
    auto start = answer_budget::clock::now();
    EXPECT_FALSE(newer->hold(4 * MiB));
    EXPECT_EQ(newer->refused(), refusal::busy);
    EXPECT_LT(answer_budget::clock::now() - start, 10s);
    newer.reset();
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(budget.held(), 5 * MiB);
}

}  // namespace
}  // namespace vexu::host
