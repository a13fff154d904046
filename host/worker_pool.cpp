#include "host/worker_pool.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace vexu::host {

namespace {

constexpr unsigned long wait_slack_ns = 2'000'000;

// The parking set's tag for job_wake_; parked connections are numbered from 1.
constexpr std::uint64_t job_wake_tag = 0;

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

worker_pool::worker_pool(std::size_t threads, std::size_t queue_limit)
    : capacity_(threads + queue_limit),
      loop_call_limit_(threads),
      park_set_(::epoll_create1(EPOLL_CLOEXEC)),
      job_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = job_wake_tag;
    if (park_set_.get() < 0 || job_wake_.get() < 0 ||
        ::epoll_ctl(park_set_.get(), EPOLL_CTL_ADD, job_wake_.get(), &wake) != 0) {
        throw std::system_error(errno, std::generic_category(), "worker pool");
    }
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
    }
    std::unique_lock lock(mutex_);
    all_started_.wait(lock, [&] { return started_ == threads; });
}

worker_pool::~worker_pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    parked_.close();
    // More wakes than the workers could take: each may look more than once on
    // its way out.
    wake_sleepers(std::uint64_t{1} << 40);
    for (auto& thread : threads_) {
        thread.join();
    }
}

void worker_pool::wake_sleepers(std::uint64_t count) {
    std::uint64_t n = count;
    [[maybe_unused]] auto written = ::write(job_wake_.get(), &n, sizeof n);
}

void worker_pool::park(int fd, std::chrono::steady_clock::time_point until,
                       std::function<void(bool)> resume) {
    std::uint64_t id = parked_.add(fd, until, resume);
    if (id == 0) {
        // Parking has stopped: resumed at once, as a job of its own would be.
        return resume(false);
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(park_set_.get(), EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
        ::epoll_ctl(park_set_.get(), EPOLL_CTL_ADD, fd, &event);
    }
    // Workers asleep with nothing parked wait with no timeout; the others wake
    // by the first parked connection's time, which comes no later than this one's.
    if (parked_.size() == 1 && sleeping_workers_ > 0) {
        wake_sleepers(1);
    }
}

void worker_pool::unpark(int fd) {
    ::epoll_ctl(park_set_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void worker_pool::unpark_all() {
    for (auto& entry : parked_.take_all()) {
        entry.resume(false);
    }
}

void worker_pool::drop_parked() {
    for (auto& entry : parked_.drop()) {
        unpark(entry.fd);
    }
}

void worker_pool::stop_parking() {
    parked_.close();
    if (std::size_t sleepers = sleeping_workers_; sleepers > 0) {
        wake_sleepers(sleepers);
    }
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
    next();  // the place passes to the next call
}

void worker_pool::drop_loop_calls() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(loop_waiting_);
    }
}

std::optional<worker_pool::ticket> worker_pool::try_reserve() {
    std::size_t held = reserved_.load();
    do {
        if (stopping_ || held >= capacity_) {
            return std::nullopt;
        }
    } while (!reserved_.compare_exchange_weak(held, held + 1));
    return ticket(this);
}

void worker_pool::submit(ticket place, std::function<void()> job) {
    place.pool_ = nullptr;  // the place now belongs to the job
    bool wake = false;
    int waiter = -1;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        ++queued_;
        wake = sleeping_workers_ > 0;
        if (!wake && !short_waits_.empty()) {
            waiter = short_waits_.back();
            short_waits_.pop_back();
        }
    }
    if (wake) {
        wake_sleepers(1);
    } else if (waiter >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(waiter, &one, sizeof one);
    }
}

namespace {

// One wake descriptor per worker thread, for its short waits; -1 while none can
// be had (out of descriptors), and then the thread does not wait.
int thread_wake_descriptor() {
    struct descriptor {
        int fd = -1;
        ~descriptor() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    thread_local descriptor own;
    if (own.fd < 0) {
        own.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return own.fd;
}

}  // namespace

worker_pool::short_wait::short_wait(worker_pool& pool)
    : pool_(pool), descriptor_(thread_wake_descriptor()) {
    if (descriptor_ < 0) {
        return;
    }
    std::lock_guard lock(pool_.mutex_);
    if (pool_.jobs_.empty() && !pool_.stopping_) {
        pool_.short_waits_.push_back(descriptor_);
        waiting_ = true;
    }
}

// A wake written after its wait had ended is taken here, and ends the next wait
// early: the waiter only gives way a little sooner than it had to.
void worker_pool::short_wait::take_wake() {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(descriptor_, &count, sizeof count);
}

worker_pool::short_wait::~short_wait() {
    if (waiting_) {
        std::lock_guard lock(pool_.mutex_);
        auto& waits = pool_.short_waits_;
        waits.erase(std::remove(waits.begin(), waits.end(), descriptor_), waits.end());
    }
}

// A waiter counts itself under the lock before it tests the count, and the last
// release takes the lock before notifying, so that no wake-up falls between.
void worker_pool::release() {
    if (reserved_.fetch_sub(1) == 1 && idle_waiters_ > 0) {
        { std::lock_guard lock(mutex_); }
        idle_.notify_all();
    }
}

bool worker_pool::wait_idle(std::chrono::steady_clock::time_point deadline) {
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
    // A worker woken by its socket or by a job does not preempt the thread that
    // woke it; the module's threads are throughput work.
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    // Made now rather than at the first short wait, so that the host's descriptors
    // stay level while more and more workers come to wait; and the pool is ready
    // only once every worker has its own, so that none is taken from the room an
    // operator left for connections after the host started.
    thread_wake_descriptor();
    {
        std::lock_guard lock(mutex_);
        ++started_;
    }
    all_started_.notify_all();
    // A worker's timed waits are the module's deadlines (seconds) and the hold of a
    // connection (milliseconds); none has to end to the microsecond. With slack
    // the kernel ends them at its next tick rather than programming its timer for
    // each one, which in a virtual machine is a trap per wait.
    prctl(PR_SET_TIMERSLACK, wait_slack_ns);
    for (;;) {
        std::function<void()> job;
        std::function<void(bool)> resume;
        bool readable = false;
        if (!next_work(job, resume, readable)) {
            return;
        }
        running_.fetch_add(1, std::memory_order_relaxed);
        if (job) {
            job();
            job = nullptr;  // what the job holds goes before its place is given back
        } else {
            // A parked connection's request takes a place like any other; without
            // one it goes back to the io threads, which answer 503. Counted either
            // way, so that wait_idle() waits for it.
            bool fits = reserved_.fetch_add(1) < capacity_ && !stopping_;
            resume(readable && fits);
            resume = nullptr;
        }
        running_.fetch_sub(1, std::memory_order_relaxed);
        release();
    }
}

// At work, a worker takes what is there without sleeping: a queued job, then a
// parked connection that has become readable, then one that stayed quiet. A busy
// worker also looks for the quiet ones now and then, so that they go back to the
// io threads and their idle timeout even while others keep every worker busy.
// False once the pool stops with nothing left.
bool worker_pool::next_work(std::function<void()>& job, std::function<void(bool)>& resume,
                            bool& readable) {
    for (;;) {
        if (take_job(job)) {
            return true;
        }
        if (parked_.time_to_look() && take_due(resume, readable)) {
            return true;
        }
        epoll_event event{};
        if (::epoll_wait(park_set_.get(), &event, 1, 0) == 1 && take_parked(event, resume)) {
            readable = true;
            return true;
        }
        if (take_due(resume, readable)) {
            return true;
        }
        {
            std::lock_guard lock(mutex_);
            if (!jobs_.empty()) {
                continue;
            }
            if (stopping_ && parked_.size() == 0) {
                return false;
            }
            ++sleeping_workers_;  // under the lock, so that submit() sees it
        }
        int n = ::epoll_wait(park_set_.get(), &event, 1, parked_.timeout_ms());
        --sleeping_workers_;
        if (n == 1 && take_parked(event, resume)) {
            readable = true;
            return true;
        }
    }
}

bool worker_pool::take_job(std::function<void()>& job) {
    if (queued_ == 0) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) {
        return false;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
    --queued_;
    return true;
}

// A connection due, and whether its next request is there after all: one that
// waited for a free worker past its time is served, not sent back.
bool worker_pool::take_due(std::function<void(bool)>& resume, bool& readable) {
    int fd = -1;
    if (!parked_.take_due(resume, fd)) {
        return false;
    }
    pollfd watched{fd, POLLIN, 0};
    readable = ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0 && !parked_.closed();
    return true;
}

// False for a wake token (taken here) and for a connection already resumed.
bool worker_pool::take_parked(const epoll_event& event, std::function<void(bool)>& resume) {
    if (event.data.u64 == job_wake_tag) {
        std::uint64_t token;
        [[maybe_unused]] auto got = ::read(job_wake_.get(), &token, sizeof token);
        return false;
    }
    return parked_.take(event.data.u64, resume);
}

}  // namespace vexu::host
