// How many connections each io thread holds, and which one takes the next: the
// one with the fewest, ties in turn. Handing out in turn alone drifts once
// connections end unevenly: the threads left with the long-lived ones hold more
// of them, and each of those waits behind more neighbours for its turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace vexu::host {

class connection_spread {
  public:
    // threads: at least one.
    explicit connection_spread(std::size_t threads);

    // The thread with the fewest connections, counted from now on as holding one
    // more. Called by one thread at a time (the acceptor's).
    std::size_t take();
    // A connection of this thread ended; from any thread.
    void leave(std::size_t thread);

    std::size_t threads() const { return held_.size(); }
    std::vector<std::size_t> counts() const;

  private:
    std::vector<std::atomic<std::size_t>> held_;
    std::size_t next_ = 0;  // where the search starts, so that ties go in turn
};

}  // namespace vexu::host
