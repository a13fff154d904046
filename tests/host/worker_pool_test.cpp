#include "host/worker_pool.h"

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
    EXPECT_FALSE(pool.wait_idle(std::chrono::steady_clock::now()));
    release.set_value();
    EXPECT_TRUE(pool.wait_idle(std::chrono::steady_clock::now() + 20s));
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
    EXPECT_TRUE(pool.wait_idle(std::chrono::steady_clock::now() + 20s));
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

// A parked descriptor: resumed as readable once bytes come, as quiet at its
// time, at once once parking has stopped; dropped, it is never resumed.
TEST(WorkerPool, AParkedDescriptorIsResumedOnceAndTellsWhy) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    program::unique_fd parked(ends[0]);
    program::unique_fd peer(ends[1]);
    worker_pool pool(2, 0);
    auto park = [&](std::chrono::steady_clock::duration wait) {
        auto resumed = std::make_shared<std::promise<bool>>();
        pool.park(parked.get(), std::chrono::steady_clock::now() + wait,
                  [resumed](bool readable) { resumed->set_value(readable); });
        return resumed->get_future();
    };

    auto readable = park(20s);
    EXPECT_EQ(readable.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(::write(peer.get(), "x", 1), 1);
    ASSERT_EQ(readable.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(readable.get());

    // Quiet, and parked for no time. Each resume comes once: a second set_value
    // would throw on the worker and end the test.
    char byte;
    ASSERT_EQ(::read(parked.get(), &byte, 1), 1);
    auto quiet = park(0s);
    ASSERT_EQ(quiet.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(quiet.get());
    pool.unpark(parked.get());

    auto stopped = park(20s);
    pool.stop_parking();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    auto after = park(20s);  // parking has stopped: resumed at once
    ASSERT_EQ(after.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(after.get());
}

TEST(WorkerPool, DroppedParkedDescriptorsAreNeverResumed) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    program::unique_fd parked(ends[0]);
    program::unique_fd peer(ends[1]);
    std::atomic<int> resumed{0};
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watched = owner;
    {
        worker_pool pool(1, 0);
        pool.park(parked.get(), std::chrono::steady_clock::now() + 20s,
                  [&resumed, owner = std::move(owner)](bool) { ++resumed; });
        pool.drop_parked();
        EXPECT_TRUE(watched.expired());  // what the resume held is gone with it
        ASSERT_EQ(::write(peer.get(), "x", 1), 1);
    }
    EXPECT_EQ(resumed, 0);
}

}  // namespace
}  // namespace vexu::host
