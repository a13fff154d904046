/*
 * Counts the bytes that concurrent answers hold against one capacity, under the budget's mutex. A
 * share's hold works both ways: shrinking gives bytes back and wakes the waiter, growing takes
 * them, is refused, or sleeps on freed_ while the share's age is the smallest in large_. The
 * budget must outlive its shares, since their destructor calls hold(0).
 */
#include "apache/answer_budget.h"

namespace vexu::apache {

std::uint64_t answer_budget::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

bool answer_budget::has_room() const {
    const std::lock_guard lock(mutex_);
    return held_ + small_answer <= capacity_;
}

bool answer_budget::someone_waits() const {
    const std::lock_guard lock(mutex_);
    return waiting_ > 0;
}

answer_budget::share::share(answer_budget& budget, std::chrono::steady_clock::duration wait_limit)
    : budget_(budget),
      age_([&budget] {
          const std::lock_guard lock(budget.mutex_);
          return budget.next_age_++;
      }()),
      wait_limit_(wait_limit) {}

bool answer_budget::share::hold(std::uint64_t total) {
    answer_budget& budget = budget_;
    std::unique_lock lock(budget.mutex_);
    // An answer holding nothing leaves the order of who may wait; the waiter is
    // told, since the room or the oldest place may now be its.
    auto leave_when_empty = [&] {
        if (held_ == 0 && large_) {
            budget.large_.erase(age_);
            large_ = false;
        }
        budget.freed_.notify_all();
    };
    if (total <= held_) {
        if (total < held_) {
            budget.held_ -= held_ - total;
            held_ = total;
            leave_when_empty();
        }
        return true;
    }
    // With a capacity of 1048576, a total of 65536 is measured against all of it, 65537 against
    // 917504.
    const std::uint64_t limit = budget.limit_for(total);
    if (total > limit) {
        never_fits_ = true;
        leave_when_empty();
        return false;
    }
    if (total > small_answer && !large_) {
        budget.large_.insert(age_);
        large_ = true;
        budget.freed_.notify_all();  // a younger waiter is no longer the oldest
    }
    const std::uint64_t more = total - held_;
    const auto until = std::chrono::steady_clock::now() + wait_limit_;
    while (budget.held_ + more > limit) {
        // Looked up again after each wakeup: an older share may have turned large meanwhile, and
        // then this one gives up.
        const bool oldest = large_ && *budget.large_.begin() == age_;
        bool gives_up = !oldest;
        if (oldest) {
            ++budget.waiting_;
            gives_up = budget.freed_.wait_until(lock, until) == std::cv_status::timeout;
            --budget.waiting_;
        }
        if (gives_up) {
            // Bytes may come free just as the wait times out, so the room is checked once more.
            if (budget.held_ + more <= limit) {
                break;
            }
            never_fits_ = false;
            // A refusal leaves held_ as it was; those bytes count until a later hold or the
            // destructor.
            leave_when_empty();
            return false;
        }
    }
    budget.held_ += more;
    held_ = total;
    return true;
}

}  // namespace vexu::apache
