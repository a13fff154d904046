#include "host/connection/worker_pool.h"

#include <pthread.h>
#include <sched.h>

namespace vexu::host {

worker_pool::ticket::~ticket() {
    if (pool_ != nullptr) {
        pool_->release();
    }
}

worker_pool::ticket& worker_pool::ticket::operator=(ticket&& other) noexcept {
    if (this != &other) {
        if (pool_ != nullptr) {
            pool_->release();
        }
        pool_ = std::exchange(other.pool_, nullptr);
    }
    return *this;
}

worker_pool::worker_pool(std::size_t threads, std::size_t queue_limit, std::size_t loop_calls)
    : capacity_(threads + queue_limit), loop_call_limit_(loop_calls != 0 ? loop_calls : threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
    }
}

worker_pool::~worker_pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

std::optional<worker_pool::ticket> worker_pool::try_reserve() {
    std::size_t held = reserved_.load();
    do {
        if (held >= capacity_) {
            return std::nullopt;
        }
    } while (!reserved_.compare_exchange_weak(held, held + 1));
    return ticket(this);
}

void worker_pool::submit(ticket place, std::function<void()> job) {
    place.pool_ = nullptr;  // the place now belongs to the job
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    work_.notify_one();
}

bool worker_pool::enter_loop_call(std::function<void()> start) {
    std::lock_guard lock(mutex_);
    if (loop_calls_ < loop_call_limit_) {
        ++loop_calls_;
        return true;
    }
    loop_waiting_.push_back(std::move(start));
    return false;
}

void worker_pool::leave_loop_call() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        if (loop_waiting_.empty()) {
            --loop_calls_;
            return;
        }
        next = std::move(loop_waiting_.front());
        loop_waiting_.pop_front();
    }
    next();  // the turn passes to the next call
}

void worker_pool::drop_loop_calls() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(loop_waiting_);
}

// A waiter counts itself under the lock before it tests the count, and the last
// release takes the lock before notifying, so that no wake-up falls between.
void worker_pool::release() {
    if (reserved_.fetch_sub(1) == 1 && idle_waiters_ > 0) {
        { std::lock_guard lock(mutex_); }
        idle_.notify_all();
    }
}

bool worker_pool::wait_idle(host_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ++idle_waiters_;
    bool idle = idle_.wait_until(lock, deadline, [this] { return reserved_ == 0; });
    --idle_waiters_;
    return idle;
}

std::size_t worker_pool::reserved() const {
    return reserved_;
}

std::size_t worker_pool::queued() {
    std::lock_guard lock(mutex_);
    return jobs_.size() + loop_waiting_.size();
}

std::size_t worker_pool::running() {
    std::lock_guard lock(mutex_);
    return running_ + loop_calls_;
}

void worker_pool::run() {
    // Named for top -H and the profilers.
    pthread_setname_np(pthread_self(), "vexu-worker");
    // A worker woken by a job does not preempt the thread that woke it; the
    // module's threads are throughput work.
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return;  // stopping, with nothing left
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before its place is given back
        lock.lock();
        --running_;
        lock.unlock();
        release();
        lock.lock();
    }
}

}  // namespace vexu::host
