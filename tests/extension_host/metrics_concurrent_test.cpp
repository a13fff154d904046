// The metrics block updated from many threads at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extension_host/metrics_block.h"
#include "extension_host/metrics_text.h"
#include "extension_host/request_outcome.h"
#include "metrics_sample.h"

namespace vexu::extension_host {
namespace {

using std::chrono::microseconds;

TEST(Metrics, ConcurrentReportsLoseNoCount) {
    auto metrics = std::make_unique<metrics_block>();
    constexpr int threads = 8;
    constexpr int each = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is taken by value because the loop goes on changing it while threads start; metrics is
        // taken by reference, which holds since the joins below come before it is destroyed.
        pool.emplace_back([&metrics, t] {
            const std::string report =
                "server=s" + std::to_string(t % 3) + " outcome=busy pending=1 us=10";
            for (int i = 0; i < each; ++i) {
                // The hold lives for one pass of the loop, so the gauge has to be back at 0 once
                // the threads are joined.
                gauge_hold in_flight(metrics->requests_in_flight);
                const request_outcome outcome{"GET", 503, microseconds(10), report, ""};
                record_request(*metrics, outcome, read_report(outcome.log_parameter));
            }
        });
    }
    for (auto& thread : pool) {
        thread.join();
    }
    const std::string text = metrics_text(*metrics, {});
    EXPECT_EQ(sample(text, "vexu_http_requests_total{code=\"503\",method=\"GET\"}"),
              threads * each);
    // Threads 0, 3 and 6 report s0, threads 1, 4 and 7 report s1, threads 2 and 5 report s2: 6000
    // + 6000 + 4000 = 16000.
    double busy = 0;
    for (int s = 0; s < 3; ++s) {
        busy += sample(text, "vexu_backend_busy_total{server=\"s" + std::to_string(s) + "\"}");
    }
    EXPECT_EQ(busy, threads * each);
    EXPECT_EQ(sample(text, "vexu_requests_in_flight"), 0);
}

}  // namespace
}  // namespace vexu::extension_host
