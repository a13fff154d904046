// What a host's clock under the answer budget must give its waits for room:
// the oldest large answer waits until the clock passes its limit, not sooner,
// and is then refused, keeping what it held.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "extension_host/answer_budget.h"
#include "support/eventually.h"

namespace vexu::test {

inline void expect_wait_ends_at_its_limit(
    const extension_host::answer_budget::clock& clock,
    const std::function<void(extension_host::answer_budget::duration)>& advance) {
    using namespace std::chrono_literals;
    using extension_host::answer_budget;
    constexpr std::uint64_t MiB = 1024 * 1024;
    answer_budget budget(8 * MiB, clock);
    answer_budget::share oldest(budget, 30s);
    answer_budget::share younger(budget);
    ASSERT_TRUE(oldest.hold(MiB));
    ASSERT_TRUE(younger.hold(6 * MiB));

    auto grown = std::async(std::launch::async, [&] { return oldest.hold(2 * MiB); });
    ASSERT_TRUE(host_test::eventually([&] { return budget.someone_waits(); }, "the oldest waits"));
    advance(29s);
    EXPECT_EQ(grown.wait_for(20ms), std::future_status::timeout);  // not yet at its limit
    advance(1s);
    ASSERT_EQ(grown.wait_for(host_test::wait_bound), std::future_status::ready);
    EXPECT_FALSE(grown.get());
    EXPECT_EQ(oldest.refused(), answer_budget::refusal::busy);
    EXPECT_EQ(budget.held(), 7 * MiB);  // it keeps what it held
    EXPECT_FALSE(budget.someone_waits());
}

}  // namespace vexu::test
