// The child's answer budget on its own: who gets room, who waits for it, and
// that what an answer holds comes back.
#include "apache/answer_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "support/httpd_process.h"

namespace vexu::apache {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr auto no_wait = std::chrono::steady_clock::duration::zero();
constexpr auto long_wait = std::chrono::hours(1);

TEST(ChildAnswerBudget, SmallAnswersMayFillItLargeOnesSevenEighths) {
    answer_budget budget(8 * MiB);
    answer_budget::share large(budget, no_wait);
    EXPECT_FALSE(large.hold(7 * MiB + 1));
    EXPECT_TRUE(large.never_fits());
    EXPECT_TRUE(large.hold(7 * MiB));
    EXPECT_TRUE(large.never_fits());  // still what its last refusal was

    // The last eighth is the small answers'.
    answer_budget::share second(budget, no_wait);
    EXPECT_FALSE(second.hold(answer_budget::small_answer + 1));
    EXPECT_FALSE(second.never_fits());
    std::optional<answer_budget::share> small[16];
    for (auto& s : small) {
        s.emplace(budget, no_wait);
        EXPECT_TRUE(s->hold(answer_budget::small_answer));
    }
    EXPECT_EQ(budget.held(), 8 * MiB);
    EXPECT_FALSE(budget.has_room());
    answer_budget::share one_more(budget, no_wait);
    EXPECT_FALSE(one_more.hold(1));

    // What the answers held comes back as they go, and as they shrink.
    small[0].reset();
    EXPECT_TRUE(budget.has_room());
    EXPECT_TRUE(large.hold(MiB));
    EXPECT_EQ(budget.held(), MiB + 15 * answer_budget::small_answer);
}

TEST(ChildAnswerBudget, TheOldestLargeAnswerWaitsForTheRoomTheYoungerGiveBack) {
    answer_budget budget(8 * MiB);
    answer_budget::share oldest(budget, long_wait);
    answer_budget::share younger(budget, long_wait);
    ASSERT_TRUE(oldest.hold(3 * MiB));
    ASSERT_TRUE(younger.hold(4 * MiB));

    auto grown = std::async(std::launch::async, [&] { return oldest.hold(5 * MiB); });
    const auto until = std::chrono::steady_clock::now() + host_test::wait_bound;
    while (!budget.someone_waits() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(budget.someone_waits());
    // A younger answer asking meanwhile is refused at once, however long it may wait.
    EXPECT_FALSE(younger.hold(4 * MiB + 1));
    EXPECT_TRUE(younger.hold(0));
    ASSERT_EQ(grown.wait_for(host_test::wait_bound), std::future_status::ready);
    EXPECT_TRUE(grown.get());
    EXPECT_EQ(budget.held(), 5 * MiB);
}

TEST(ChildAnswerBudget, TheOldestIsRefusedWhenItsWaitEnds) {
    answer_budget budget(8 * MiB);
    answer_budget::share oldest(budget, std::chrono::milliseconds(1));
    answer_budget::share younger(budget, long_wait);
    ASSERT_TRUE(oldest.hold(MiB));
    ASSERT_TRUE(younger.hold(6 * MiB));
    EXPECT_FALSE(oldest.hold(2 * MiB));
    EXPECT_FALSE(oldest.never_fits());
    EXPECT_EQ(budget.held(), 7 * MiB);  // it keeps what it held
}

}  // namespace
}  // namespace vexu::apache
