#include "host/connection/worker_pool.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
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
