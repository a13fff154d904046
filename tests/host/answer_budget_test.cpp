// vexu-httpd's answer budget waits on host_clock: moving it by hand past a
// wait's limit ends the wait, as it does the host's timers.
#include "host/connection/answer_budget.h"

#include <gtest/gtest.h>

#include "host/connection/host_clock.h"
#include "support/answer_budget_wait.h"

namespace vexu::host {
namespace {

TEST(HostAnswerBudget, AWaitForRoomEndsWhenTheHostClockPassesItsLimit) {
    host_clock::drive_by_hand();
    test::expect_wait_ends_at_its_limit(budget_clock(),
                                        [](host_clock::duration by) { host_clock::advance(by); });
}

}  // namespace
}  // namespace vexu::host
