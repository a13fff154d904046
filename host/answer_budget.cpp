/*
 * Counts answer bytes against one shared atomic total, without a lock; a share records its own
 * part, and its destructor returns that through hold(0).
 */
#include "host/answer_budget.h"

namespace vexu::host {

answer_budget::refusal answer_budget::take(std::uint64_t more, std::uint64_t answer_total) {
    const std::uint64_t limit =
        answer_total <= small_answer ? capacity_ : capacity_ - capacity_ / 8;
    if (answer_total > limit) {
        return refusal::too_large;
    }
    std::uint64_t held = held_.load();
    do {
        // A failed exchange reloads held, so the limit is checked again against the newer total.
        if (held + more > limit) {
            return refusal::busy;
        }
    } while (!held_.compare_exchange_weak(held, held + more));
    return refusal::none;
}

bool answer_budget::share::hold(std::uint64_t total) {
    if (total <= held_) {
        budget_.held_ -= held_ - total;
        held_ = total;
        return true;
    }
    // The whole total goes along because it, not the increase, picks the limit; a refusal leaves
    // held_ as it was.
    refused_ = budget_.take(total - held_, total);
    if (refused_ != refusal::none) {
        return false;
    }
    held_ = total;
    return true;
}

}  // namespace vexu::host
