#include "host/connection/answer_budget.h"

#include "host/connection/host_clock.h"

namespace vexu::host {

namespace {

class host_clock_waits final : public answer_budget::clock {
  public:
    answer_budget::time_point now() const override {
        return answer_budget::time_point(host_clock::now().time_since_epoch());
    }
    // While the clock is moved by hand, the sleep is short, so that a move past
    // the limit is seen soon.
    void wait_until(std::condition_variable& woken, std::unique_lock<std::mutex>& lock,
                    answer_budget::time_point until) const override {
        woken.wait_for(lock, host_clock_traits::to_wait_duration(until - now()));
    }
};

}  // namespace

const answer_budget::clock& budget_clock() {
    static const host_clock_waits waits;
    return waits;
}

}  // namespace vexu::host
