#include "host/worker_pool.h"

namespace vexu::host {

worker_pool::ticket::~ticket() {
    if (pool_ != nullptr) {
        pool_->release();
    }
}

worker_pool::worker_pool(std::size_t threads, std::size_t queue_limit)
    : capacity_(threads + queue_limit) {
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
    work_ready_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

std::optional<worker_pool::ticket> worker_pool::try_reserve() {
    std::lock_guard lock(mutex_);
    if (stopping_ || reserved_ >= capacity_) {
        return std::nullopt;
    }
    ++reserved_;
    return ticket(this);
}

void worker_pool::submit(ticket place, std::function<void()> job) {
    place.pool_ = nullptr;  // the place now belongs to the job
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    work_ready_.notify_one();
}

void worker_pool::release() {
    std::lock_guard lock(mutex_);
    if (--reserved_ == 0) {
        idle_.notify_all();
    }
}

bool worker_pool::wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [this] { return reserved_ == 0; });
}

std::size_t worker_pool::reserved() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

void worker_pool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        job = nullptr;  // what the job holds goes before its place is given back
        release();
    }
}

}  // namespace vexu::host
