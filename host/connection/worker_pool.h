// The threads that run HttpExtensionProc for a module that waits itself. A request
// first reserves a place (a worker or a queue slot); when none is left the host
// answers 503 at once, so the queue in front of the workers never grows past its
// bound. No more jobs hold a turn at once than there are workers; a job that waits
// for its client's body steps aside, and another thread takes its turn, so slow
// clients cannot hold every turn. A thread added for that leaves again once it is
// idle and the threads not held by jobs aside outnumber the turns. The calls that
// run on the io threads (for a module that lets the host do its socket waits)
// take their places here too, and their turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "host/connection/host_clock.h"

namespace vexu::host {

class worker_pool {
  public:
    // A reserved place; given back when dropped unless a job was submitted with it.
    class ticket {
      public:
        ticket(ticket&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
        ticket& operator=(ticket&& other) noexcept;
        ~ticket();

      private:
        friend class worker_pool;
        explicit ticket(worker_pool* pool) : pool_(pool) {}
        worker_pool* pool_;
    };

    // loop_calls: the most calls at once on the io threads (0: as many as
    // threads).
    worker_pool(std::size_t threads, std::size_t queue_limit, std::size_t loop_calls = 0);
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
    ~worker_pool();  // runs what was submitted, then joins

    std::optional<ticket> try_reserve();
    void submit(ticket place, std::function<void()> job);

    // A module call that runs on an io thread rather than on a worker, with the
    // place it holds until it ends: no more such calls run at once than the
    // limit. True: the call may start now. False: `start` is called once it
    // may, in turn, on the thread of the call that ended (it should only post
    // the start). `start` becomes a queued function only when the call must
    // wait, so a call that starts at once allocates nothing here.
    template <class Start>
    bool enter_loop_call(Start&& start) {
        std::lock_guard lock(mutex_);
        if (loop_calls_ < loop_call_limit_) {
            ++loop_calls_;
            return true;
        }
        loop_waiting_.emplace_back(std::forward<Start>(start));
        return false;
    }
    // A call that entered has ended.
    void leave_loop_call();
    // The connections' owner goes: calls still waiting to start are dropped.
    void drop_loop_calls();

    // On a job's thread, around a wait for its client: the job gives its turn to
    // the next queued job (on a thread added when none is idle; never more
    // threads than places) and, once its wait ends, takes a turn again, before
    // the jobs that have not started.
    void step_aside();
    void step_back();

    // Waits until no job is queued or running; false if the deadline came first.
    // By then the threads are back to one per worker.
    bool wait_idle(host_clock::time_point deadline);
    std::size_t reserved() const;
    // Calls waiting for their turn, and calls running (on the workers, aside or
    // not, and on the io threads).
    std::size_t queued();
    std::size_t running();
    // For the status page: jobs on the workers that hold a turn, at most one per
    // worker; a job waiting for its client's body holds none.
    std::size_t busy();
    // The workers' threads, those added for jobs aside among them.
    std::size_t threads();

  private:
    // A job back from its wait, until a turn is handed to it.
    struct returning {
        std::condition_variable handed;
        bool turn = false;
    };

    void run();
    void release();
    // Under the lock: a turn let go goes to a returning job, else to a queued one.
    void hand_on_turn();
    void add_thread();
    // Under the lock: more threads are free of jobs aside than there are turns.
    bool surplus() const;
    // Under the lock, on an idle thread that is surplus: it leaves the pool. Gives
    // back the thread that left before it, for joining without the lock.
    std::thread retire();

    const std::size_t capacity_;
    // Places are counted without the lock; the lock guards the queues and the waits.
    std::atomic<std::size_t> reserved_{0};  // queued, running, or about to be submitted
    std::atomic<std::size_t> idle_waiters_{0};
    std::mutex mutex_;
    bool stopping_ = false;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::size_t running_ = 0;  // jobs on the workers, waiting for their clients or not
    const std::size_t turn_limit_;
    std::size_t turns_ = 0;  // jobs running that have not stepped aside
    std::size_t idle_threads_ = 0;
    std::deque<returning*> returning_;
    const std::size_t loop_call_limit_;
    std::size_t loop_calls_ = 0;  // running on the io threads
    std::deque<std::function<void()>> loop_waiting_;
    std::vector<std::thread> threads_;  // under the lock: a stepping aside may add one
    std::thread retired_;  // the last thread to leave, joined by the next or at the end
};

}  // namespace vexu::host
