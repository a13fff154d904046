#include "extension_host/answer_budget.h"

#include <utility>

namespace vexu::extension_host {

namespace {

class steady_waits final : public answer_budget::clock {
  public:
    answer_budget::time_point now() const override { return std::chrono::steady_clock::now(); }
    void wait_until(std::condition_variable& woken, std::unique_lock<std::mutex>& lock,
                    answer_budget::time_point until) const override {
        woken.wait_until(lock, until);
    }
};

}  // namespace

const answer_budget::clock& answer_budget::steady() {
    static const steady_waits waits;
    return waits;
}

bool answer_budget::share::hold(std::uint64_t total) {
    if (total <= held_) {
        if (total < held_) {
            budget_.give_back(*this, total);
        }
        return true;
    }
    const refusal got = budget_.take(*this, total);
    if (got == refusal::none) {
        held_ = total;
        return true;
    }
    refused_ = got;
    if (held_ == 0 && large_) {
        budget_.leave(*this);
    }
    return false;
}

// Room is taken only while the answers' bytes stay within the limit together;
// the counter alone decides, so that two answers growing at once cannot both
// take the last room.
bool answer_budget::try_take(std::uint64_t more, std::uint64_t limit) {
    std::uint64_t held = held_.load();
    do {
        if (held + more > limit) {
            return false;
        }
    } while (!held_.compare_exchange_weak(held, held + more));
    return true;
}

answer_budget::refusal answer_budget::take(share& s, std::uint64_t total) {
    const std::uint64_t limit = limit_for(total);
    if (total > limit) {
        return refusal::too_large;
    }
    // Only large answers take their place in the order of who may wait: a small
    // one never waits, and never takes the lock.
    if (total > small_answer && !s.large_) {
        join(s);
    }
    const std::uint64_t more = total - s.held_;
    if (try_take(more, limit)) {
        return refusal::none;
    }
    if (!s.large_ || s.wait_limit_ <= duration::zero()) {
        return refusal::busy;
    }
    return wait_for(s, more, limit);
}

// The oldest answer's wait: until the room it asks for is free, its limit has
// passed on the host's clock, or an older answer has come to hold room.
answer_budget::refusal answer_budget::wait_for(share& s, std::uint64_t more, std::uint64_t limit) {
    std::unique_lock lock(mutex_);
    const time_point until = clock_.now() + s.wait_limit_;
    // Counted before the look at the room: whoever gives room back either sees
    // the count and wakes this, or has already made the room that the look sees.
    ++waiting_;
    bool got = try_take(more, limit);
    while (!got && is_oldest(s) && clock_.now() < until) {
        clock_.wait_until(freed_, lock, until);
        got = try_take(more, limit);
    }
    --waiting_;
    return got ? refusal::none : refusal::busy;
}

void answer_budget::give_back(share& s, std::uint64_t total) {
    held_ -= s.held_ - total;
    s.held_ = total;
    if (total == 0 && s.large_) {
        leave(s);
    } else if (waiting_.load() > 0) {
        wake_waiters(std::unique_lock(mutex_));
    }
}

void answer_budget::join(share& s) {
    const std::lock_guard lock(mutex_);
    large_.insert(s.age_);
    s.large_ = true;
    freed_.notify_all();  // a younger waiter is no longer the oldest
}

// An answer holding nothing leaves the order of who may wait; the waiter is
// told, since the room or the oldest place may now be its.
void answer_budget::leave(share& s) {
    std::unique_lock lock(mutex_);
    large_.erase(s.age_);
    s.large_ = false;
    wake_waiters(std::move(lock));
}

void answer_budget::wake_waiters(std::unique_lock<std::mutex> lock) {
    freed_.notify_all();
    std::vector<std::function<void()>> wakes;
    if (has_room()) {
        wakes.swap(wakes_);
        waiting_ -= static_cast<int>(wakes.size());
    }
    lock.unlock();
    for (auto& wake : wakes) {
        wake();
    }
}

void answer_budget::when_room(std::function<void()> wake) {
    {
        // Counted before the look at the room, as a hold's wait is.
        const std::lock_guard lock(mutex_);
        ++waiting_;
        if (!has_room()) {
            wakes_.push_back(std::move(wake));
            return;
        }
        --waiting_;
    }
    wake();
}

}  // namespace vexu::extension_host
