#include "host/logs/throttled_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexu::host {
namespace {

using namespace std::chrono_literals;

TEST(ThrottledLog, WritesOnceAnIntervalAndCountsWhatItHeldBack) {
    throttled_log log(1s);
    const auto t0 = throttled_log::clock::now();
    std::vector<std::string> written;
    // Ten a second for 2.5 seconds, as a failing accept with its pause does.
    for (int i = 0; i < 25; ++i) {
        if (auto line = log.admit("accept: Too many open files", t0 + i * 100ms)) {
            written.push_back(*line);
        }
    }
    const std::vector<std::string> expected = {
        "accept: Too many open files",
        "accept: Too many open files (9 more since the last report)",
        "accept: Too many open files (9 more since the last report)",
    };
    EXPECT_EQ(written, expected);
    // The four after the last report are told once the failures stop.
    EXPECT_EQ(log.flush(), "accept: Too many open files (4 more since the last report)");
    EXPECT_EQ(log.flush(), std::nullopt);
    // After a flush the next failure is written at once.
    EXPECT_EQ(log.admit("accept: Too many open files", t0 + 2500ms), "accept: Too many open files");
}

TEST(ThrottledLog, NothingHeldBackFlushesNothing) {
    throttled_log log(1s);
    EXPECT_EQ(log.flush(), std::nullopt);
    EXPECT_TRUE(log.admit("x", throttled_log::clock::now()));
    EXPECT_EQ(log.flush(), std::nullopt);
}

}  // namespace
}  // namespace vexu::host
