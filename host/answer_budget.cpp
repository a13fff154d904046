#include "host/answer_budget.h"

namespace vexu::host {

answer_budget::answer_budget(std::uint64_t capacity, std::size_t max_waiters)
    : capacity_(capacity), max_waiters_(max_waiters) {}

std::uint64_t answer_budget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::uint64_t answer_budget::limit_for(std::uint64_t answer_total) const {
    return answer_total <= small_answer ? capacity_ : capacity_ - capacity_ / 8;
}

answer_budget::refusal answer_budget::take(std::uint64_t already, std::uint64_t more,
                                           clock::time_point deadline) {
    const std::uint64_t limit = limit_for(already + more);
    if (already + more > limit) {
        return refusal::too_large;
    }
    std::unique_lock lock(mutex_);
    auto fits = [&] { return held_ + more <= limit; };
    if (fits()) {
        held_ += more;
        return refusal::none;
    }
    if (waiting_.size() >= max_waiters_) {
        return refusal::busy;
    }
    const std::uint64_t ticket = next_ticket_++;
    waiting_.insert(ticket);
    waiters_held_ += already;
    auto stuck = [&] { return waiters_held_ == held_ && ticket == *waiting_.rbegin(); };
    bool room = room_.wait_until(lock, deadline, [&] { return fits() || stuck(); }) && fits();
    waiting_.erase(ticket);
    waiters_held_ -= already;
    if (room) {
        held_ += more;
    }
    lock.unlock();
    room_.notify_all();  // the others' view of who waits has changed
    return room ? refusal::none : refusal::busy;
}

void answer_budget::give_back(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
    }
    room_.notify_all();
}

bool answer_budget::share::hold(std::uint64_t total) {
    if (total <= held_) {
        if (total < held_) {
            budget_.give_back(held_ - total);
            held_ = total;
        }
        return true;
    }
    refused_ = budget_.take(held_, total - held_, clock::now() + wait_);
    if (refused_ != refusal::none) {
        return false;
    }
    held_ = total;
    return true;
}

}  // namespace vexu::host
