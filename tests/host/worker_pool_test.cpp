#include "host/connection/worker_pool.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "program/unique_fd.h"

namespace vexu::host {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ReservesAtMostWorkersPlusQueuePlaces) {
    worker_pool pool(2, 1);
    auto a = pool.try_reserve();
    auto b = pool.try_reserve();
    auto c = pool.try_reserve();
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(pool.try_reserve());
    EXPECT_EQ(pool.reserved(), 3u);
    b.reset();  // an unused place goes back
    EXPECT_TRUE(pool.try_reserve());
}

TEST(WorkerPool, ATicketAssignedOverGivesItsOwnPlaceBack) {
    worker_pool pool(1, 1);
    std::optional<worker_pool::ticket> held = pool.try_reserve();
    auto other = pool.try_reserve();
    ASSERT_TRUE(held && other);
    *held = std::move(*other);
    EXPECT_EQ(pool.reserved(), 1u);
    held = std::nullopt;
    other = std::nullopt;
    EXPECT_EQ(pool.reserved(), 0u);
}

// Calls on the io threads: no more at once than workers; the next waits, is
// counted as queued, and starts in turn when one ends.
TEST(WorkerPool, LoopCallsRunNoMoreAtOnceThanWorkersAndStartInTurn) {
    worker_pool pool(2, 4);
    std::vector<int> started;
    EXPECT_TRUE(pool.enter_loop_call([&] { started.push_back(0); }));
    EXPECT_TRUE(pool.enter_loop_call([&] { started.push_back(0); }));
    EXPECT_FALSE(pool.enter_loop_call([&] { started.push_back(3); }));
    EXPECT_FALSE(pool.enter_loop_call([&] { started.push_back(4); }));
    EXPECT_EQ(pool.running(), 2u);
    EXPECT_EQ(pool.queued(), 2u);
    pool.leave_loop_call();
    EXPECT_EQ(started, std::vector<int>{3});
    EXPECT_EQ(pool.running(), 2u);
    pool.leave_loop_call();
    pool.leave_loop_call();
    EXPECT_EQ(started, (std::vector<int>{3, 4}));
    EXPECT_EQ(pool.running(), 1u);
    EXPECT_EQ(pool.queued(), 0u);
    pool.leave_loop_call();
    EXPECT_EQ(pool.running(), 0u);
    EXPECT_TRUE(pool.enter_loop_call([] {}));
    pool.leave_loop_call();
}

TEST(WorkerPool, APlaceIsHeldUntilItsJobHasRun) {
    worker_pool pool(1, 0);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    auto place = pool.try_reserve();
    ASSERT_TRUE(place);
    pool.submit(std::move(*place), [&started, released] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    EXPECT_FALSE(pool.try_reserve());
    EXPECT_FALSE(pool.wait_idle(host_clock::now()));
    release.set_value();
    EXPECT_TRUE(pool.wait_idle(host_clock::now() + 20s));
    EXPECT_TRUE(pool.try_reserve());
}

TEST(WorkerPool, RunsJobsOnSeveralThreadsAtOnce) {
    constexpr int workers = 4;
    worker_pool pool(workers, 0);
    std::atomic<int> inside{0};
    std::promise<void> all_in;
    std::promise<void> release;
    auto released = release.get_future().share();
    for (int i = 0; i < workers; ++i) {
        auto place = pool.try_reserve();
        ASSERT_TRUE(place);
        pool.submit(std::move(*place), [&, released] {
            if (++inside == workers) {
                all_in.set_value();
            }
            released.wait();
        });
    }
    all_in.get_future().wait();  // would never return if the jobs ran one by one
    release.set_value();
    EXPECT_TRUE(pool.wait_idle(host_clock::now() + 20s));
}

// A job waiting for its client steps aside: with one worker, the next job runs
// meanwhile on a thread added for it, and the job coming back takes its turn
// only once the other has let it go; never two at once hold the one turn.
TEST(WorkerPool, AJobThatStepsAsideLetsTheNextRunAndComesBackInTurn) {
    worker_pool pool(1, 2);
    std::mutex mutex;
    int holding = 0;
    int most_holding = 0;
    auto take = [&] {
        std::lock_guard lock(mutex);
        most_holding = std::max(most_holding, ++holding);
    };
    auto let_go = [&] {
        std::lock_guard lock(mutex);
        --holding;
    };
    std::promise<void> aside;
    std::promise<void> wait_over;
    std::once_flag over_once;
    auto end_the_wait = [&] { std::call_once(over_once, [&] { wait_over.set_value(); }); };
    std::promise<void> second_ends;
    auto over = wait_over.get_future().share();
    auto ends = second_ends.get_future().share();
    auto first = pool.try_reserve();
    auto second = pool.try_reserve();
    ASSERT_TRUE(first && second);
    pool.submit(std::move(*first), [&, over] {
        take();
        let_go();
        pool.step_aside();
        aside.set_value();
        over.wait();
        pool.step_back();
        take();
        let_go();
    });
    aside.get_future().wait();
    pool.submit(std::move(*second), [&, ends] {
        take();
        end_the_wait();  // the first comes back while this one holds the turn
        ends.wait();
        let_go();
    });
    // Times out if the second waits for the first's thread.
    EXPECT_EQ(over.wait_for(20s), std::future_status::ready);
    end_the_wait();
    second_ends.set_value();
    EXPECT_TRUE(pool.wait_idle(host_clock::now() + 20s));
    EXPECT_EQ(most_holding, 1);
    EXPECT_EQ(holding, 0);
}

TEST(WorkerPool, DestructionRunsWhatWasQueued) {
    std::atomic<int> ran{0};
    {
        worker_pool pool(1, 8);
        for (int i = 0; i < 8; ++i) {
            auto place = pool.try_reserve();
            ASSERT_TRUE(place);
            pool.submit(std::move(*place), [&ran] { ++ran; });
        }
    }
    EXPECT_EQ(ran, 8);
}

}  // namespace
}  // namespace vexu::host
