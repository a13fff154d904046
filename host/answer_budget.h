// The answer bytes the host holds for all its connections together. An answer
// takes bytes while the module writes it and gives them back once it has been
// sent, so slow readers cannot make the host hold more than the budget. A write
// that finds no room waits for it, a bounded number of writers at a time; the
// others are refused at once. Answers up to small_answer bytes may fill the whole
// budget, larger ones only up to seven eighths of it, so that small answers still
// find room while big ones have taken the rest. When every byte held belongs to an
// answer that waits for more, none can finish: the newest waiter is refused, and
// the bytes of its answer come back when its call has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "extension_host/extension_call.h"

namespace vexu::host {

class answer_budget {
  public:
    using clock = std::chrono::steady_clock;
    static constexpr std::uint64_t small_answer = 64 * 1024;

    enum class refusal {
        none,
        busy,       // no room in time, or too many writers waiting already
        too_large,  // more than the budget could ever give one answer
    };

    answer_budget(std::uint64_t capacity, std::size_t max_waiters);
    answer_budget(const answer_budget&) = delete;
    answer_budget& operator=(const answer_budget&) = delete;

    // One answer's bytes; what it holds goes back when it is destroyed.
    class share : public output_room {
      public:
        // A hold waits up to wait for room.
        share(answer_budget& budget, clock::duration wait) : budget_(budget), wait_(wait) {}
        share(const share&) = delete;
        share& operator=(const share&) = delete;
        ~share() override { hold(0); }

        // Holds total bytes in all for this answer: less never waits; more may wait
        // for room, and false means it was refused (refused() says why).
        bool hold(std::uint64_t total) override;
        refusal refused() const { return refused_; }
        std::uint64_t held() const { return held_; }

      private:
        answer_budget& budget_;
        clock::duration wait_;
        std::uint64_t held_ = 0;
        refusal refused_ = refusal::none;
    };

    std::uint64_t capacity() const { return capacity_; }
    // Bytes held by all answers now.
    std::uint64_t held() const;

  private:
    refusal take(std::uint64_t already, std::uint64_t more, clock::time_point deadline);
    void give_back(std::uint64_t bytes);
    std::uint64_t limit_for(std::uint64_t answer_total) const;

    const std::uint64_t capacity_;
    const std::size_t max_waiters_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::uint64_t held_ = 0;
    std::uint64_t waiters_held_ = 0;  // bytes held by the answers that wait
    std::uint64_t next_ticket_ = 0;
    std::set<std::uint64_t> waiting_;  // the tickets of the waiters, oldest first
};

}  // namespace vexu::host
