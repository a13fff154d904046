/*
 * Turns a byte count into a moving deadline, computed afresh at each call from the start instant
 * and the bytes so far.
 */
#include "host/connection/rate_floor.h"

namespace vexu::host {

void rate_floor::start(clock::time_point now) {
    start_ = now;
    bytes_ = 0;
    paused_at_.reset();
}

void rate_floor::pause(clock::time_point now) {
    // A repeated pause keeps the first instant.
    if (!paused_at_) {
        paused_at_ = now;
    }
}

void rate_floor::resume(clock::time_point now) {
    if (paused_at_) {
        // A 3 s pause moves the start, and so the deadline, 3 s later.
        start_ += now - *paused_at_;
        paused_at_.reset();
    }
}

rate_floor::clock::time_point rate_floor::deadline() const {
    if (min_rate_ == 0) {
        return clock::time_point::max();
    }
    // Whole seconds first, so that no count of bytes overflows the duration.
    auto earned = std::chrono::seconds(bytes_ / min_rate_) +
                  std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                      double(bytes_ % min_rate_) / double(min_rate_)));
    return start_ + grace_ + earned;
}

}  // namespace vexu::host
