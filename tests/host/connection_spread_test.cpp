// The hand-out of connections over the io threads: the next goes to a thread with
// the fewest, ties in turn.
#include "host/connection/connection_spread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

using vexu::host::connection_spread;
using counts = std::vector<std::size_t>;

TEST(ConnectionSpread, EqualThreadsTakeConnectionsInTurn) {
    connection_spread spread(3);
    std::vector<std::size_t> order;
    for (int i = 0; i < 7; ++i) {
        order.push_back(spread.take());
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(spread.counts(), (counts{3, 2, 2}));
}

// In turn alone, the fourth connection would go to thread 0 again.
TEST(ConnectionSpread, ThreadLeftWithFewerTakesTheNext) {
    connection_spread spread(3);
    for (int i = 0; i < 3; ++i) {
        spread.take();
    }
    spread.leave(1);
    EXPECT_EQ(spread.take(), 1u);
    EXPECT_EQ(spread.counts(), (counts{1, 1, 1}));

    // A thread whose connections all ended takes the next ones until it catches up.
    for (int i = 0; i < 3; ++i) {
        spread.take();
    }
    spread.leave(2);
    spread.leave(2);
    EXPECT_EQ(spread.take(), 2u);
    EXPECT_EQ(spread.take(), 2u);
    EXPECT_EQ(spread.counts(), (counts{2, 2, 2}));
}

// Connections kept among others that end at random: every take lands on a thread
// that held the fewest, and the counts add up to what is left open.
TEST(ConnectionSpread, EveryTakeGoesToAThreadWithTheFewest) {
    connection_spread spread(5);
    std::mt19937 random(7);
    std::vector<std::size_t> short_lived;
    for (int i = 0; i < 2000; ++i) {
        const counts before = spread.counts();
        const std::size_t fewest = *std::min_element(before.begin(), before.end());
        const std::size_t thread = spread.take();
        ASSERT_EQ(before[thread], fewest) << "take " << i;
        if (i % 10 == 0) {
            continue;  // long-lived: kept to the end
        }
        short_lived.push_back(thread);
        if (random() % 2 == 0) {
            const std::size_t at = random() % short_lived.size();
            spread.leave(short_lived[at]);
            short_lived.erase(short_lived.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    for (std::size_t thread : short_lived) {
        spread.leave(thread);
    }
    const counts left = spread.counts();
    EXPECT_EQ(std::accumulate(left.begin(), left.end(), std::size_t{0}), 200u);
}

TEST(ConnectionSpread, LeaveOfNoThreadChangesNothing) {
    connection_spread spread(2);
    spread.take();
    spread.leave(static_cast<std::size_t>(-1));
    spread.leave(2);
    EXPECT_EQ(spread.counts(), (counts{1, 0}));
}

}  // namespace
