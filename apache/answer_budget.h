// The answer bytes one Apache child holds for all its requests together
// (VexuMaxBuffered). An answer takes bytes as the extension builds it and gives
// them back when its request's handler is done with it, so that however many of
// the child's threads build answers at once, the child holds at most the budget
// for them. Answers up to small_answer bytes may fill the whole budget, larger
// ones seven eighths of it, so that small answers still find room beside them.
//
// A large answer that finds no room is refused at once, all but the oldest large
// answer holding room: it waits for room, up to its wait limit (Apache's Timeout),
// while the younger ones are refused and give theirs back. So at most one thread
// of the child waits, and the answers that meet at the budget's edge cannot hold
// each other up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "extension_host/extension_call.h"

namespace vexu::apache {

class answer_budget {
  public:
    static constexpr std::uint64_t small_answer = 64 * 1024;

    explicit answer_budget(std::uint64_t capacity) : capacity_(capacity) {}
    answer_budget(const answer_budget&) = delete;
    answer_budget& operator=(const answer_budget&) = delete;

    std::uint64_t capacity() const { return capacity_; }
    // The most one large answer may hold.
    std::uint64_t largest_answer() const { return capacity_ - capacity_ / 8; }
    std::uint64_t held() const;
    // Whether a small answer would find room now: a call starts only then.
    bool has_room() const;
    // Whether an answer is waiting for room now.
    bool someone_waits() const;

    // One answer's bytes; what it holds goes back when it is destroyed.
    class share : public extension_host::output_room {
      public:
        share(answer_budget& budget, std::chrono::steady_clock::duration wait_limit);
        share(const share&) = delete;
        share& operator=(const share&) = delete;
        ~share() override { hold(0); }

        // Holds total bytes in all for this answer: less always succeeds; more is
        // refused when there is no room, after a wait for the oldest large answer.
        bool hold(std::uint64_t total) override;
        std::uint64_t held() const { return held_; }
        // The last refusal was of more than the budget gives any one answer;
        // the holds that succeed after it leave this as it was.
        bool never_fits() const { return never_fits_; }

      private:
        answer_budget& budget_;
        const std::uint64_t age_;
        const std::chrono::steady_clock::duration wait_limit_;
        std::uint64_t held_ = 0;
        bool large_ = false;  // among the large answers holding room
        bool never_fits_ = false;
    };

  private:
    std::uint64_t limit_for(std::uint64_t answer_total) const {
        return answer_total <= small_answer ? capacity_ : largest_answer();
    }

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0;
    std::uint64_t next_age_ = 0;
    int waiting_ = 0;
    std::set<std::uint64_t> large_;  // the ages of the large answers holding room
};

}  // namespace vexu::apache
