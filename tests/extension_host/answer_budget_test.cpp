// The answer budget's rules, as both hosts meet them: who gets room, who waits
// for it and for how long, that what an answer holds comes back, and that calls
// waiting to start are woken. Time moves only when a test moves its clock.
#include "extension_host/answer_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "support/answer_budget_wait.h"
#include "support/eventually.h"

namespace vexu::extension_host {
namespace {

using refusal = answer_budget::refusal;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t capacity = 8 * MiB;  // large answers get 7 MiB of it
// Longer than any wait a test looks for, so that only room ends a wait; yet it
// ends, so that a broken rule fails the test instead of hanging it.
constexpr auto long_wait = 2 * host_test::wait_bound;

// A clock that stands still until the test moves it; its sleeps are short, so
// that a sleeper sees a move soon.
class test_clock final : public answer_budget::clock {
  public:
    answer_budget::time_point now() const override {
        return answer_budget::time_point(answer_budget::duration(offset_.load()));
    }
    void wait_until(std::condition_variable& woken, std::unique_lock<std::mutex>& lock,
                    answer_budget::time_point) const override {
        woken.wait_for(lock, 1ms);
    }
    void advance(answer_budget::duration by) { offset_ += by.count(); }

  private:
    std::atomic<answer_budget::duration::rep> offset_{0};
};

TEST(AnswerBudget, SmallAnswersMayFillItLargeOnesSevenEighths) {
    answer_budget budget(capacity);
    EXPECT_EQ(budget.largest_answer(), 7 * MiB);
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
    // What the answers held comes back as they go, and as they shrink.
    small[0].reset();
    EXPECT_TRUE(budget.has_room());
    small.clear();
    EXPECT_EQ(budget.held(), 7 * MiB);
    EXPECT_TRUE(big.hold(2 * MiB));
    EXPECT_EQ(budget.held(), 2 * MiB);
    EXPECT_TRUE(second_big.hold(5 * MiB));
}

TEST(AnswerBudget, AnAnswerThatCanNeverFitIsToldSo) {
    answer_budget budget(capacity);
    answer_budget::share share(budget, long_wait);
    EXPECT_TRUE(share.hold(7 * MiB));
    EXPECT_FALSE(share.hold(7 * MiB + 1));  // at once, though it may wait
    EXPECT_EQ(share.refused(), refusal::too_large);
    EXPECT_EQ(share.held(), 7 * MiB);  // a refusal keeps what was held
    EXPECT_EQ(budget.held(), 7 * MiB);
    // The module's own short answer to the refusal fits, and the reason stays
    // until a later refusal says another.
    answer_budget::share refused(budget);
    EXPECT_FALSE(refused.hold(capacity));
    EXPECT_TRUE(refused.hold(512));
    EXPECT_EQ(refused.refused(), refusal::too_large);
    EXPECT_FALSE(refused.hold(2 * MiB));
    EXPECT_EQ(refused.refused(), refusal::busy);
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

TEST(AnswerBudget, TheOldestLargeAnswerWaitsForTheRoomTheYoungerGiveBack) {
    answer_budget budget(capacity);
    answer_budget::share oldest(budget, long_wait);
    answer_budget::share younger(budget, long_wait);
    ASSERT_TRUE(oldest.hold(3 * MiB));
    ASSERT_TRUE(younger.hold(4 * MiB));

    auto grown = std::async(std::launch::async, [&] { return oldest.hold(5 * MiB); });
    ASSERT_TRUE(host_test::eventually([&] { return budget.someone_waits(); }, "the oldest waits"));
    // A younger answer asking meanwhile is refused at once, however long it may wait.
    EXPECT_FALSE(younger.hold(4 * MiB + 1));
    EXPECT_EQ(younger.refused(), refusal::busy);
    EXPECT_TRUE(younger.hold(0));
    ASSERT_EQ(grown.wait_for(host_test::wait_bound), std::future_status::ready);
    EXPECT_TRUE(grown.get());
    EXPECT_EQ(oldest.held(), 5 * MiB);
    EXPECT_EQ(budget.held(), 5 * MiB);
    EXPECT_FALSE(budget.someone_waits());
}

TEST(AnswerBudget, TheOldestIsRefusedWhenItsWaitEnds) {
    test_clock clock;
    test::expect_wait_ends_at_its_limit(clock,
                                        [&](answer_budget::duration by) { clock.advance(by); });
}

TEST(AnswerBudget, WithoutAWaitLimitTheOldestIsRefusedAtOnce) {
    answer_budget budget(capacity);
    answer_budget::share oldest(budget);
    answer_budget::share younger(budget);
    ASSERT_TRUE(younger.hold(7 * MiB));
    EXPECT_FALSE(oldest.hold(MiB));
    EXPECT_EQ(oldest.refused(), refusal::busy);
}

// So at most one answer waits: the waiter gives up its wait, keeping its room,
// once an older answer comes to hold room, which then waits in its place.
TEST(AnswerBudget, AnOlderAnswerThatComesToHoldRoomTakesTheWaitOver) {
    answer_budget budget(capacity);
    answer_budget::share older(budget, long_wait);
    answer_budget::share waiter(budget, long_wait);
    answer_budget::share small(budget);
    ASSERT_TRUE(waiter.hold(6 * MiB));
    ASSERT_TRUE(small.hold(answer_budget::small_answer));

    auto grown = std::async(std::launch::async, [&] { return waiter.hold(7 * MiB); });
    ASSERT_TRUE(host_test::eventually([&] { return budget.someone_waits(); }, "the waiter waits"));
    auto older_grown = std::async(std::launch::async, [&] { return older.hold(MiB); });
    ASSERT_EQ(grown.wait_for(host_test::wait_bound), std::future_status::ready);
    EXPECT_FALSE(grown.get());
    EXPECT_EQ(waiter.held(), 6 * MiB);
    // The older one now waits, for the room the younger gives back.
    ASSERT_TRUE(host_test::eventually([&] { return budget.someone_waits(); }, "the older waits"));
    EXPECT_TRUE(waiter.hold(0));
    ASSERT_EQ(older_grown.wait_for(host_test::wait_bound), std::future_status::ready);
    EXPECT_TRUE(older_grown.get());
    EXPECT_EQ(budget.held(), MiB + answer_budget::small_answer);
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
    EXPECT_TRUE(budget.someone_waits());
    full[0]->hold(answer_budget::small_answer - 1);  // not yet room for a small answer
    EXPECT_EQ(woken, 1);
    full[1].reset();
    EXPECT_EQ(woken, 3);
    EXPECT_FALSE(budget.someone_waits());
    full.clear();
    EXPECT_EQ(woken, 3);  // each once
}

// Room given back on one thread while another asks to be woken: the wake comes,
// whichever of the two goes first.
TEST(AnswerBudget, AWakeIsNeverLostToARelease) {
    answer_budget budget(capacity);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::unique_ptr<answer_budget::share>> full;
        for (int i = 0; i < 128; ++i) {
            full.push_back(std::make_unique<answer_budget::share>(budget));
            ASSERT_TRUE(full.back()->hold(answer_budget::small_answer));
        }
        std::promise<void> woken;
        std::thread release([&] { full.back().reset(); });
        budget.when_room([&] { woken.set_value(); });
        release.join();
        ASSERT_EQ(woken.get_future().wait_for(host_test::wait_bound), std::future_status::ready)
            << "round " << round;
    }
}

// Large answers growing and giving back at once, each waiting when it is the
// oldest: every one gets its room in the end, and all of it comes back.
TEST(AnswerBudget, LargeAnswersThatTakeTurnsAllFinish) {
    answer_budget budget(capacity);
    constexpr int writers = 6;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&] {
            for (int answer = 0; answer < 20; ++answer) {
                answer_budget::share share(budget, long_wait);
                std::uint64_t total = 0;
                while (total < 3 * MiB) {
                    if (share.hold(total + 256 * 1024)) {
                        total += 256 * 1024;
                    } else {
                        share.hold(0);  // refused: it gives its room back, and tries anew
                        total = 0;
                        std::this_thread::yield();
                    }
                }
            }
            ++finished;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(finished.load(), writers);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_FALSE(budget.someone_waits());
}

}  // namespace
}  // namespace vexu::extension_host
