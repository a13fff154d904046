// The answer bytes the host holds for all its connections together. An answer
// takes bytes while the module writes it and gives them back once it has been
// sent, so slow readers cannot make the host hold more than the budget. A write
// that finds no room is refused at once: waiting would hold a worker, and the
// module's own copy of the answer, for as long as the slow readers take. Answers
// up to small_answer bytes may fill the whole budget, larger ones only seven
// eighths of it, so that small answers still find room while big ones have taken
// the rest; a call starts only while a small answer would fit.
#pragma once

#include <atomic>
#include <cstdint>

#include "extension_host/extension_call.h"

namespace vexu::host {

class answer_budget {
  public:
    static constexpr std::uint64_t small_answer = 64 * 1024;

    enum class refusal {
        none,
        busy,       // no room now
        too_large,  // more than the budget could ever give one answer
    };

    explicit answer_budget(std::uint64_t capacity) : capacity_(capacity) {}
    answer_budget(const answer_budget&) = delete;
    answer_budget& operator=(const answer_budget&) = delete;

    // One answer's bytes; what it holds goes back when it is destroyed.
    class share : public output_room {
      public:
        explicit share(answer_budget& budget) : budget_(budget) {}
        share(const share&) = delete;
        share& operator=(const share&) = delete;
        ~share() override { hold(0); }

        // Holds total bytes in all for this answer: less always succeeds; more is
        // refused when there is no room (refused() says why).
        bool hold(std::uint64_t total) override;
        refusal refused() const { return refused_; }
        std::uint64_t held() const { return held_; }

      private:
        answer_budget& budget_;
        std::uint64_t held_ = 0;
        refusal refused_ = refusal::none;
    };

    std::uint64_t capacity() const { return capacity_; }
    // Bytes held by all answers now.
    std::uint64_t held() const { return held_; }
    // Whether a small answer would find room now.
    bool has_room() const { return held_ + small_answer <= capacity_; }

  private:
    refusal take(std::uint64_t more, std::uint64_t answer_total);

    const std::uint64_t capacity_;
    std::atomic<std::uint64_t> held_{0};
};

}  // namespace vexu::host
