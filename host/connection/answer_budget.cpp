#include "host/connection/answer_budget.h"

#include <utility>

namespace vexu::host {

answer_budget::refusal answer_budget::take(std::uint64_t more, std::uint64_t answer_total) {
    const std::uint64_t limit =
        answer_total <= small_answer ? capacity_ : capacity_ - capacity_ / 8;
    if (answer_total > limit) {
        return refusal::too_large;
    }
    std::uint64_t held = held_.load();
    do {
        if (held + more > limit) {
            return refusal::busy;
        }
    } while (!held_.compare_exchange_weak(held, held + more));
    return refusal::none;
}

void answer_budget::joined(const share& s) {
    const std::lock_guard lock(mutex_);
    holders_.insert(s.age_);
}

void answer_budget::gave_back(const share& s, bool left) {
    if (!left && waiting_.load() == 0) {
        return;
    }
    std::vector<std::function<void()>> wakes;
    {
        const std::lock_guard lock(mutex_);
        if (left) {
            holders_.erase(s.age_);
        }
        freed_.notify_all();
        if (has_room()) {
            wakes.swap(wakes_);
            waiting_ -= static_cast<int>(wakes.size());
        }
    }
    for (auto& wake : wakes) {
        wake();
    }
}

bool answer_budget::is_oldest(const share& s) {
    const std::lock_guard lock(mutex_);
    return !holders_.empty() && *holders_.begin() == s.age_;
}

// The oldest answer's wait: until the room it asks for is free, the limit has
// passed, or an older answer has come to hold room.
answer_budget::refusal answer_budget::wait_for(share& s, std::uint64_t more,
                                               std::uint64_t answer_total) {
    const auto until = host_clock::now() + wait_limit_;
    std::unique_lock lock(mutex_);
    ++waiting_;
    refusal got = refusal::busy;
    for (;;) {
        got = take(more, answer_total);
        if (got != refusal::busy) {
            break;
        }
        if (holders_.empty() || *holders_.begin() != s.age_ ||
            freed_.wait_until(lock, until) == std::cv_status::timeout) {
            got = take(more, answer_total);
            break;
        }
    }
    --waiting_;
    return got;
}

void answer_budget::when_room(std::function<void()> wake) {
    {
        // Counted before the look at the room: a release either sees the count
        // or has already made the room this sees.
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

bool answer_budget::share::hold(std::uint64_t total) {
    if (total <= held_) {
        if (total < held_) {
            budget_.held_ -= held_ - total;
            held_ = total;
            const bool leaves = total == 0 && joined_;
            joined_ = joined_ && !leaves;
            budget_.gave_back(*this, leaves);
        }
        return true;
    }
    // Only large answers take their place in the order of who may wait: a small
    // one never waits, and never takes the lock.
    if (total > small_answer && !joined_) {
        budget_.joined(*this);
        joined_ = true;
    }
    const std::uint64_t more = total - held_;
    refusal got = budget_.take(more, total);
    if (got == refusal::busy && joined_ && may_wait_ && budget_.wait_limit_.count() > 0 &&
        budget_.is_oldest(*this)) {
        got = budget_.wait_for(*this, more, total);
    }
    if (got != refusal::none) {
        // Kept past later holds that succeed: the module's own short answer
        // to the refusal must not hide why the answer was refused.
        refused_ = got;
        if (held_ == 0 && joined_) {
            joined_ = false;
            budget_.gave_back(*this, true);
        }
        return false;
    }
    held_ = total;
    return true;
}

}  // namespace vexu::host
