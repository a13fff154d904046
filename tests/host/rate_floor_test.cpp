/*
 * Checks the deadline that rate_floor computes for a transfer: the start plus the grace, plus the
 * time that the bytes so far earn at the minimum rate. The tests call start first, then add as
 * bytes move, with pause and resume around time that must not count. They pass in their own time
 * points and never sleep, so the expected values do not depend on how fast the test runs.
 */
#include "host/connection/rate_floor.h"

#include <gtest/gtest.h>

namespace vexu::host {
namespace {

using namespace std::chrono_literals;
using clock = rate_floor::clock;

TEST(RateFloor, EachByteEarnsTimeAfterTheGrace) {
    struct rate_case {
        std::uint64_t min_rate;
        std::chrono::seconds grace;
        std::uint64_t bytes;
        clock::duration expected;  // from the start
    };
    // In the last row 2^40 / 500 is 2199023255 seconds with 276 bytes left over, worth 552 ms.
    // Multiplying the bytes by 10^9 nanoseconds first would not fit in 64 bits.
    const rate_case cases[] = {
        {500, 30s, 0, 30s},  // nothing sent: the grace alone
        {500, 30s, 499, 30s + 998ms},
        {500, 30s, 1000, 32s},  // 1,000 bytes earn two seconds
        {500, 1s, 49152, 1s + 98304ms},
        {1, 0s, 86400, 86400s},  // a large count at a low rate does not overflow
        {500, 5s, 1ULL << 40, 5s + std::chrono::seconds((1ULL << 40) / 500) + 552ms},
    };
    const auto start = clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        rate_floor floor(c.min_rate, c.grace);
        floor.start(start);
        floor.add(c.bytes);
        // Compared as seconds in floating point, within a millisecond, which leaves room for
        // rounding.
        EXPECT_NEAR(std::chrono::duration<double>(floor.deadline() - start).count(),
                    std::chrono::duration<double>(c.expected).count(), 0.001);
    }
}

TEST(RateFloor, ANewStartForgetsWhatWasEarned) {
    rate_floor floor(100, 2s);
    const auto start = clock::now();
    floor.start(start);
    floor.add(10000);
    EXPECT_EQ(floor.deadline(), start + 102s);
    floor.start(start + 5s);
    EXPECT_EQ(floor.deadline(), start + 7s);
    floor.add(50);
    floor.add(50);
    // The two adds sum up to 100 bytes, one second at this rate: 5 + 2 + 1 = 8.
    EXPECT_EQ(floor.deadline(), start + 8s);
}

TEST(RateFloor, TimeWhilePausedDoesNotCount) {
    rate_floor floor(100, 2s);
    const auto start = clock::now();
    floor.start(start);
    floor.add(100);
    floor.pause(start + 1s);
    floor.pause(start + 2s);  // the first pause counts
    floor.resume(start + 11s);
    // The deadline was 2 + 1 = 3 s, and the pause from 1 s to 11 s moves it by 10. Had the second
    // pause counted, it would be 12.
    EXPECT_EQ(floor.deadline(), start + 13s);
    floor.resume(start + 20s);  // not paused: nothing moves
    EXPECT_EQ(floor.deadline(), start + 13s);
}

TEST(RateFloor, ARateOfZeroSetsNoDeadline) {
    rate_floor floor(0, 1s);
    floor.start(clock::now());
    EXPECT_EQ(floor.deadline(), clock::time_point::max());
}

}  // namespace
}  // namespace vexu::host
