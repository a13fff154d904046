// The threads that run HttpExtensionProc. A request first reserves a place (a
// worker or a queue slot); when none is left the host answers 503 at once, so the
// queue in front of the workers never grows past its bound.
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

    // Waits until no job is queued or running; false if the deadline came first.
    bool wait_idle(std::chrono::steady_clock::time_point deadline);
    std::size_t reserved() const;
    // For the status page: jobs waiting for a worker, and jobs running.
    std::size_t queued();
    std::size_t running() const { return running_; }

  private:
    void run();
    void release();

    const std::size_t capacity_;
    // Places are counted without the lock; the lock guards the queue and the waits.
    std::atomic<std::size_t> reserved_{0};  // queued, running, or about to be submitted
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> idle_waiters_{0};
    std::atomic<std::size_t> running_{0};
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::size_t sleeping_workers_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace vexu::host
