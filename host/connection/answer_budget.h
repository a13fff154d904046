// The answer bytes the host holds for all its connections together. An answer
// takes bytes while the module builds it and while the host holds it, and gives
// them back once it has been sent, so that neither answers being built nor slow
// readers make the host hold more than the budget. Answers up to small_answer
// bytes may fill the whole budget, larger ones only seven eighths of it, so that
// small answers still find room while big ones have taken the rest; a call starts
// only while a small answer would fit.
//
// An answer that finds no room is refused at once, all but one: the oldest large
// answer holding room waits for it, up to the budget's wait limit, while every younger
// one that asks is refused and gives its room back. So growing answers that meet
// at the budget's edge cannot hold each other up, the oldest finishes, and at most
// one call waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "extension_host/extension_call.h"
#include "host/connection/host_clock.h"

namespace vexu::host {

class answer_budget {
  public:
    static constexpr std::uint64_t small_answer = 64 * 1024;

    enum class refusal {
        none,
        busy,       // no room now
        too_large,  // more than the budget could ever give one answer
    };

    // wait_limit: how long the oldest answer waits for room.
    explicit answer_budget(std::uint64_t capacity,
                           host_clock::duration wait_limit = std::chrono::seconds(0))
        : capacity_(capacity), wait_limit_(wait_limit) {}
    answer_budget(const answer_budget&) = delete;
    answer_budget& operator=(const answer_budget&) = delete;

    // One answer's bytes; what it holds goes back when it is destroyed.
    class share : public extension_host::output_room {
      public:
        // may_wait false: never waits for room, for a call on an io thread, which
        // would hold up every connection of that thread meanwhile.
        explicit share(answer_budget& budget, bool may_wait = true)
            : budget_(budget), age_(budget.next_age_++), may_wait_(may_wait) {}
        share(const share&) = delete;
        share& operator=(const share&) = delete;
        ~share() override { hold(0); }

        // Holds total bytes in all for this answer: less always succeeds; more is
        // refused when there is no room, after a wait for the oldest answer;
        // refused() says why the last refusal came, also after later holds.
        bool hold(std::uint64_t total) override;
        refusal refused() const { return refused_; }
        std::uint64_t held() const { return held_; }

      private:
        friend class answer_budget;
        answer_budget& budget_;
        const std::uint64_t age_;
        const bool may_wait_;
        std::uint64_t held_ = 0;
        bool joined_ = false;  // among the large answers that may wait
        refusal refused_ = refusal::none;
    };

    std::uint64_t capacity() const { return capacity_; }
    // Bytes held by all answers now.
    std::uint64_t held() const { return held_; }
    // Whether a small answer would find room now.
    bool has_room() const { return held_ + small_answer <= capacity_; }

    // Calls wake once a small answer would find room: at once when it would now,
    // otherwise on the thread that gives the room back. For a call that waits for
    // room before it starts; wake must be quick and must not call the budget.
    void when_room(std::function<void()> wake);

  private:
    refusal take(std::uint64_t more, std::uint64_t answer_total);
    void joined(const share& s);
    void gave_back(const share& s, bool left);
    bool is_oldest(const share& s);
    refusal wait_for(share& s, std::uint64_t more, std::uint64_t answer_total);

    const std::uint64_t capacity_;
    const host_clock::duration wait_limit_;
    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> next_age_{0};

    // The ages of the answers holding room, and who waits for it.
    std::mutex mutex_;
    std::condition_variable freed_;
    std::set<std::uint64_t> holders_;
    std::atomic<int> waiting_{0};
    std::vector<std::function<void()>> wakes_;
};

}  // namespace vexu::host
