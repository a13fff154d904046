#include "host/connection/worker_pool.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "program/unique_fd.h"
#include "support/eventually.h"

namespace vexu::host {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ReservesAtMostWorkersPlusQueuePlaces) {
    // Two workers and one queue place make three tickets; the fourth try is refused rather than
    // made to wait.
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
    // Two places were taken. Assigning over *held returned its first place and moved the other one
    // in, leaving one. The moved-from ticket owns nothing, so clearing both below ends at 0 and
    // returns no place twice.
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

// A job's client that sends nothing until the test opens the gate, and a count
// of the jobs waiting for it.
class gate {
  public:
    // On a job's thread: steps aside until the gate opens.
    void wait_aside(worker_pool& pool) {
        pool.step_aside();
        arrive();
        wait_open();
        pool.step_back();
    }
    void arrive() {
        std::lock_guard lock(mutex_);
        ++arrived_;
        changed_.notify_all();
    }
    // False if count never arrive within the safety bound.
    bool wait_arrived(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return arrived_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait_open() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// A burst of jobs that all wait for their clients: a thread is added for each,
// none of them holds a turn meanwhile (the busy workers of the status page), no
// more than the workers hold one when they come back, and once they are done the
// threads added leave again.
TEST(WorkerPool, ThreadsAddedForJobsAsideLeaveOnceTheBurstIsOver) {
    constexpr int workers = 2;
    constexpr int burst = 8;
    worker_pool pool(workers, burst - workers);
    gate clients;
    std::mutex mutex;
    std::size_t most_busy = 0;
    for (int i = 0; i < burst; ++i) {
        auto place = pool.try_reserve();
        ASSERT_TRUE(place);
        pool.submit(std::move(*place), [&] {
            clients.wait_aside(pool);
            const std::size_t busy = pool.busy();
            std::lock_guard lock(mutex);
            most_busy = std::max(most_busy, busy);
        });
    }
    ASSERT_TRUE(clients.wait_arrived(burst));
    EXPECT_EQ(pool.threads(), static_cast<std::size_t>(burst));
    EXPECT_EQ(pool.busy(), 0u);
    clients.open();
    ASSERT_TRUE(pool.wait_idle(host_clock::now() + 20s));
    EXPECT_EQ(pool.threads(), static_cast<std::size_t>(workers));
    EXPECT_GE(most_busy, 1u);
    EXPECT_LE(most_busy, static_cast<std::size_t>(workers));
    EXPECT_EQ(pool.busy(), 0u);

    // The pool serves as before, on its own threads.
    std::atomic<int> ran{0};
    for (int i = 0; i < burst; ++i) {
        auto place = pool.try_reserve();
        ASSERT_TRUE(place);
        pool.submit(std::move(*place), [&ran] { ++ran; });
    }
    ASSERT_TRUE(pool.wait_idle(host_clock::now() + 20s));
    EXPECT_EQ(ran, burst);
    EXPECT_EQ(pool.threads(), static_cast<std::size_t>(workers));
}

// The thread added for a job aside stays while that job still waits, for the
// turn it freed; it goes once the job comes back.
TEST(WorkerPool, TheThreadAddedStaysWhileItsJobIsStillAside) {
    worker_pool pool(1, 2);
    gate client;
    auto first = pool.try_reserve();
    ASSERT_TRUE(first);
    pool.submit(std::move(*first), [&] { client.wait_aside(pool); });
    ASSERT_TRUE(client.wait_arrived(1));
    for (int round = 0; round < 2; ++round) {
        std::promise<void> ran;
        auto place = pool.try_reserve();
        ASSERT_TRUE(place);
        pool.submit(std::move(*place), [&ran] { ran.set_value(); });
        ran.get_future().wait();
        // Its place goes back after its thread has chosen to stay or leave.
        ASSERT_TRUE(host_test::eventually([&] { return pool.reserved() == 1; }, "the job's end"));
        EXPECT_EQ(pool.threads(), 2u) << round;
    }
    client.open();
    ASSERT_TRUE(pool.wait_idle(host_clock::now() + 20s));
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPool, DestructionRunsWhatWasQueued) {
    std::atomic<int> ran{0};
    {
        // Nine places for eight jobs, so each reservation succeeds however slowly the one worker
        // runs. The inner scope destroys the pool before ran is checked.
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
