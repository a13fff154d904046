// A floor under the rate of one transfer, a request body or an answer: after a
// grace period the bytes moved must keep up with a minimum rate, counted from the
// start. Each byte earns 1/min_rate seconds, so a transfer of n bytes is too slow
// from start + grace + n / min_rate on, and its deadline is that instant. Time
// while the transfer is paused (nothing asked of the peer) does not count.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "host/connection/host_clock.h"

namespace vexu::host {

class rate_floor {
  public:
    using clock = host_clock;

    // min_rate in bytes a second; 0 puts no floor.
    rate_floor(std::uint64_t min_rate, clock::duration grace)
        : min_rate_(min_rate), grace_(grace) {}

    // Counts from now, with no bytes yet.
    void start(clock::time_point now);
    void add(std::uint64_t bytes) { bytes_ += bytes; }
    // Between these the clock stands still.
    void pause(clock::time_point now);
    void resume(clock::time_point now);

    // When the transfer falls below the floor unless more bytes come; max() with no floor.
    clock::time_point deadline() const;

  private:
    std::uint64_t min_rate_;
    clock::duration grace_;
    clock::time_point start_{};
    std::uint64_t bytes_ = 0;
    std::optional<clock::time_point> paused_at_;
};

}  // namespace vexu::host
