// The threads that run HttpExtensionProc. A request first reserves a place (a
// worker or a queue slot); when none is left the host answers 503 at once, so the
// queue in front of the workers never grows past its bound. Between jobs, the
// workers also serve the connections parked with them.
#pragma once

#include <sys/epoll.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "host/parking_lot.h"
#include "program/unique_fd.h"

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

    worker_pool(std::size_t threads, std::size_t queue_limit);
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
    ~worker_pool();  // runs what was submitted, then joins

    std::optional<ticket> try_reserve();
    void submit(ticket place, std::function<void()> job);

    // A module call that runs on an io thread rather than on a worker, with the
    // place it holds until it ends: no more such calls run at once than there are
    // workers, since each holds its module's memory for an answer. True: the call
    // may start now. False: `start` is called once it may, in turn, on the thread
    // of the call that ended (it should only post the start).
    bool enter_loop_call(std::function<void()> start);
    // A call that entered has ended.
    void leave_loop_call();
    // The connections' owner goes: calls still waiting to start are dropped.
    void drop_loop_calls();

    // Waits until no job is queued or running; false if the deadline came first.
    bool wait_idle(std::chrono::steady_clock::time_point deadline);
    std::size_t reserved() const;
    // For the status page: jobs waiting for a worker, and jobs running.
    std::size_t queued();
    std::size_t running();

    // A job that waits a little for more work of its own (the next request on a
    // connection it holds) makes way for queued jobs: while it waits, a job
    // submitted with no worker asleep makes its wake descriptor readable.
    class short_wait {
      public:
        // False from waiting(): jobs are queued already, do not wait.
        explicit short_wait(worker_pool& pool);
        short_wait(const short_wait&) = delete;
        short_wait& operator=(const short_wait&) = delete;
        ~short_wait();
        bool waiting() const { return waiting_; }
        // Readable when a queued job wants this thread; poll it beside what the job waits for.
        int descriptor() const { return descriptor_; }
        // After the descriptor was readable: consumes the wake.
        void take_wake();

      private:
        worker_pool& pool_;
        int descriptor_;
        bool waiting_ = false;
    };
    bool jobs_queued() const { return queued_ > 0; }

    // A connection parked between requests, with no thread waiting on it: the
    // first worker free once it is readable calls `resume(true)` with a place of
    // its own. One still quiet at `until`, or any once parking stops, gets
    // `resume(false)`, also on a worker, and is not the pool's any more. The
    // descriptor stays in the parking set, disarmed, until unpark().
    void park(int fd, std::chrono::steady_clock::time_point until,
              std::function<void(bool readable)> resume);
    void unpark(int fd);
    // Resumes every parked connection now, as quiet, on the calling thread.
    void unpark_all();
    // The host is stopping: every parked connection is resumed, and none parks again.
    void stop_parking();
    // The connections' owner goes: what is still parked is dropped unresumed.
    void drop_parked();

  private:
    void run();
    void release();
    void wake_sleepers(std::uint64_t count);
    bool next_work(std::function<void()>& job, std::function<void(bool)>& resume, bool& readable);
    bool take_job(std::function<void()>& job);
    bool take_due(std::function<void(bool)>& resume, bool& readable);
    bool take_parked(const epoll_event& event, std::function<void(bool)>& resume);

    const std::size_t capacity_;
    // Places are counted without the lock; the lock guards the queue and the waits.
    std::atomic<std::size_t> reserved_{0};  // queued, running, or about to be submitted
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> idle_waiters_{0};
    std::atomic<std::size_t> running_{0};
    std::mutex mutex_;
    // Idle workers sleep in epoll_wait on the parking set, which also holds
    // job_wake_: a semaphore with a count for each job submitted to sleepers.
    program::unique_fd park_set_;
    program::unique_fd job_wake_;
    parking_lot parked_;
    std::condition_variable idle_;
    std::condition_variable all_started_;
    std::size_t started_ = 0;  // workers that have their wake descriptor
    std::deque<std::function<void()>> jobs_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> sleeping_workers_{0};
    std::vector<int> short_waits_;  // wake descriptors of the jobs waiting a little
    const std::size_t loop_call_limit_;
    std::size_t loop_calls_ = 0;  // running, under the lock
    std::deque<std::function<void()>> loop_waiting_;
    std::vector<std::thread> threads_;
};

}  // namespace vexu::host
