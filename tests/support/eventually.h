// Waiting for an event a test is not told of directly: a file, a metric, what a
// backend saw. The condition is looked at again and again until it holds; the
// wait fails the test only after the safety bound, which says nothing about how
// long the event should take.
//
//     EXPECT_TRUE(eventually([&] { return backend.connection_count() == 4; },
//                            "four connections to the backend"));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "support/httpd_process.h"

namespace host_test {

template <typename Condition>
::testing::AssertionResult eventually(Condition&& condition, std::string_view what,
                                      std::chrono::steady_clock::duration bound = wait_bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) {
            return ::testing::AssertionFailure() << "never happened: " << what;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionSuccess();
}

}  // namespace host_test
