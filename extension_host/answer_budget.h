// The answer bytes a host holds for all its requests together: vexu-httpd's
// --max-buffered for its process, mod_vexu's VexuMaxBuffered for each child. An
// answer takes bytes while the module builds it and while the host holds it, and
// gives them back once the host is done with it, so that neither answers being
// built nor slow readers make the host hold more than the budget. Answers up to
// small_answer bytes may fill the whole budget, larger ones only seven eighths of
// it, so that small answers still find room while big ones have taken the rest; a
// call starts only while a small answer would find room.
//
// An answer that finds no room is refused at once, all but one: the oldest large
// answer holding room waits for it, up to its wait limit, while every younger one
// that asks is refused and gives its room back. So growing answers that meet at
// the budget's edge cannot hold each other up, the oldest finishes, and at most
// one call waits.
//
// Taking and giving back room is a compare-and-swap on one counter; the lock is
// only for the large answers' order and for those who wait.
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

namespace vexu::extension_host {

class answer_budget {
  public:
    static constexpr std::uint64_t small_answer = 64 * 1024;

    enum class refusal {
        none,
        busy,       // no room now
        too_large,  // more than the budget could ever give one answer
    };

    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    // The host's side of a wait for room: its clock, and how a thread sleeps on it.
    class clock {
      public:
        virtual ~clock() = default;
        virtual time_point now() const = 0;
        // Sleeps on woken, which releases lock meanwhile, until it is notified or
        // the clock passes until; it may return sooner, and the budget looks again.
        virtual void wait_until(std::condition_variable& woken, std::unique_lock<std::mutex>& lock,
                                time_point until) const = 0;
    };
    // The steady clock, slept on as it is.
    static const clock& steady();

    explicit answer_budget(std::uint64_t capacity, const clock& waits = steady())
        : capacity_(capacity), clock_(waits) {}
    answer_budget(const answer_budget&) = delete;
    answer_budget& operator=(const answer_budget&) = delete;

    // One answer's bytes; what it holds goes back when it is destroyed. A share
    // is used by one thread at a time.
    class share : public output_room {
      public:
        // wait_limit: how long this answer waits for room while it is the oldest
        // large one; zero for a call that must never wait, as one on an io thread,
        // which would hold up every connection of that thread meanwhile.
        explicit share(answer_budget& budget, duration wait_limit = duration::zero())
            : budget_(budget),
              age_(budget.next_age_.fetch_add(1, std::memory_order_relaxed)),
              wait_limit_(wait_limit) {}
        share(const share&) = delete;
        share& operator=(const share&) = delete;
        ~share() override { hold(0); }

        // Holds total bytes in all for this answer: less always succeeds; more is
        // refused when there is no room, after a wait for the oldest large answer;
        // a refusal keeps what was held. refused() says why the last refusal came,
        // also after later holds that succeed: the module's own short answer to
        // the refusal must not hide why the answer was refused.
        bool hold(std::uint64_t total) override;
        refusal refused() const { return refused_; }
        std::uint64_t held() const { return held_; }

      private:
        friend class answer_budget;
        answer_budget& budget_;
        const std::uint64_t age_;
        const duration wait_limit_;
        std::uint64_t held_ = 0;
        bool large_ = false;  // among the large answers holding room, in their order
        refusal refused_ = refusal::none;
    };

    std::uint64_t capacity() const { return capacity_; }
    // The most one large answer may hold.
    std::uint64_t largest_answer() const { return capacity_ - capacity_ / 8; }
    // Bytes held by all answers now.
    std::uint64_t held() const { return held_.load(); }
    // Whether a small answer would find room now.
    bool has_room() const { return held() + small_answer <= capacity_; }
    // Whether a call waits for room now, in a hold or through when_room.
    bool someone_waits() const { return waiting_.load() > 0; }

    // Calls wake once a small answer would find room: at once when it would now,
    // otherwise on the thread that gives the room back. For a call that waits for
    // room before it starts; wake must be quick and must not call the budget.
    void when_room(std::function<void()> wake);

  private:
    std::uint64_t limit_for(std::uint64_t answer_total) const {
        return answer_total <= small_answer ? capacity_ : largest_answer();
    }
    bool try_take(std::uint64_t more, std::uint64_t limit);
    refusal take(share& s, std::uint64_t total);
    refusal wait_for(share& s, std::uint64_t more, std::uint64_t limit);
    void give_back(share& s, std::uint64_t total);
    void join(share& s);
    void leave(share& s);
    bool is_oldest(const share& s) const { return !large_.empty() && *large_.begin() == s.age_; }
    void wake_waiters(std::unique_lock<std::mutex> lock);

    const std::uint64_t capacity_;
    const clock& clock_;
    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> next_age_{0};
    // Those in a hold's wait and in wakes_: whoever gives room back looks at
    // them, under the lock, only while there are any.
    std::atomic<int> waiting_{0};

    std::mutex mutex_;
    std::condition_variable freed_;
    std::set<std::uint64_t> large_;  // the ages of the large answers holding room
    std::vector<std::function<void()>> wakes_;
};

}  // namespace vexu::extension_host
