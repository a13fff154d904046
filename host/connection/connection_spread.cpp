/*
 * Picks a thread by a circular search over per-thread counts, which take() raises and leave()
 * lowers. A leave() during the search can make the choice slightly stale, but no count is lost.
 */
#include "host/connection/connection_spread.h"

#include <algorithm>

namespace vexu::host {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}

connection_spread::connection_spread(std::size_t threads)
    : held_(std::max<std::size_t>(1, threads)) {}

std::size_t connection_spread::take() {
    const std::size_t n = held_.size();
    std::size_t best = next_ % n;
    std::size_t fewest = held_[best].load(relaxed);
    for (std::size_t i = 1; i < n && fewest > 0; ++i) {
        const std::size_t at = (next_ + i) % n;
        // Strictly fewer, so the first of equals from next_ on wins: counts 2, 1, 1 with next_ at
        // 2 pick thread 2, and the following search starts at 0.
        if (const std::size_t held = held_[at].load(relaxed); held < fewest) {
            best = at;
            fewest = held;
        }
    }
    held_[best].fetch_add(1, relaxed);
    next_ = best + 1;
    return best;
}

void connection_spread::leave(std::size_t thread) {
    if (thread < held_.size()) {
        // Must match one earlier take(): the count is unsigned and would wrap below zero.
        held_[thread].fetch_sub(1, relaxed);
    }
}

std::vector<std::size_t> connection_spread::counts() const {
    std::vector<std::size_t> out;
    out.reserve(held_.size());
    for (const auto& held : held_) {
        out.push_back(held.load(relaxed));
    }
    return out;
}

}  // namespace vexu::host
