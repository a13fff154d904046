#include "host/connection/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace vexu::host {

namespace {

// A thread that leaves joins the one that left before it, without the lock.
void join_if_joinable(std::thread& thread) {
    if (thread.joinable()) {
        thread.join();
    }
}

}  // namespace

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
    : capacity_(threads + queue_limit),
      turn_limit_(threads),
      loop_call_limit_(loop_calls != 0 ? loop_calls : threads) {
    std::lock_guard lock(mutex_);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        add_thread();
    }
}

// The jobs still running may step aside and add threads while the first are joined.
worker_pool::~worker_pool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    while (!threads_.empty()) {
        std::vector<std::thread> joining;
        joining.swap(threads_);
        lock.unlock();
        for (auto& thread : joining) {
            thread.join();
        }
        lock.lock();
    }
    std::thread last = std::move(retired_);
    lock.unlock();
    join_if_joinable(last);
}

// A new thread counts as idle from the start, so that a burst of submits before it
// runs adds no more.
void worker_pool::add_thread() {
    ++idle_threads_;
    threads_.emplace_back([this] { run(); });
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
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    hand_on_turn();
}

void worker_pool::hand_on_turn() {
    if (turns_ >= turn_limit_) {
        return;
    }
    if (!returning_.empty()) {
        returning* next = returning_.front();
        returning_.pop_front();
        ++turns_;
        next->turn = true;
        next->handed.notify_one();
        return;
    }
    // A thread woken but not yet at its job still counts as idle.
    std::size_t may_start = std::min(jobs_.size(), turn_limit_ - turns_);
    if (idle_threads_ >= may_start) {
        work_.notify_one();
    } else if (threads_.size() < capacity_) {
        add_thread();
    }
}

void worker_pool::step_aside() {
    std::lock_guard lock(mutex_);
    --turns_;
    hand_on_turn();
}

void worker_pool::step_back() {
    std::unique_lock lock(mutex_);
    if (returning_.empty() && turns_ < turn_limit_) {
        ++turns_;
        return;
    }
    returning self;
    returning_.push_back(&self);
    self.handed.wait(lock, [&self] { return self.turn; });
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

std::size_t worker_pool::busy() {
    std::lock_guard lock(mutex_);
    return turns_;
}

std::size_t worker_pool::threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

// Each job aside holds a thread but no turn; the threads beyond those and the
// turns have nothing they could run.
bool worker_pool::surplus() const {
    const std::size_t aside = running_ - turns_;
    return !stopping_ && threads_.size() - aside > turn_limit_;
}

std::thread worker_pool::retire() {
    --idle_threads_;
    auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& thread) {
        return thread.get_id() == std::this_thread::get_id();
    });
    if (self == threads_.end()) {
        return {};
    }
    std::thread previous = std::exchange(retired_, std::move(*self));
    threads_.erase(self);
    return previous;
}

void worker_pool::run() {
    // Named for top -H and the profilers.
    pthread_setname_np(pthread_self(), "vexu-worker");
    // A worker woken by a job does not preempt the thread that woke it; the
    // module's threads are throughput work.
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    std::unique_lock lock(mutex_);
    // A queued job starts only with a turn free and no returning job before it.
    auto may_start = [this] {
        return !jobs_.empty() && turns_ < turn_limit_ && returning_.empty();
    };
    for (;;) {
        work_.wait(lock, [&] { return may_start() || (stopping_ && jobs_.empty()) || surplus(); });
        if (!may_start()) {
            if (stopping_) {
                --idle_threads_;
                return;  // stopping, with nothing left
            }
            // Surplus, found when woken for a job another thread took.
            std::thread previous = retire();
            lock.unlock();
            join_if_joinable(previous);
            return;
        }
        --idle_threads_;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        ++turns_;
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before its place is given back
        lock.lock();
        --running_;
        --turns_;
        ++idle_threads_;
        // This thread takes the next queued job itself; a returning job is woken.
        if (!returning_.empty()) {
            hand_on_turn();
        }
        // A surplus thread leaves before its place goes back, so that the pool is
        // within its bound once it is idle. Each job that comes back from aside
        // makes at most one thread surplus and ends later, so the jobs' own ends
        // are enough: no idle thread needs waking for it.
        std::thread previous;
        const bool leaving = !may_start() && surplus();
        if (leaving) {
            previous = retire();
        }
        lock.unlock();
        release();
        if (leaving) {
            join_if_joinable(previous);
            return;
        }
        lock.lock();
    }
}

}  // namespace vexu::host
