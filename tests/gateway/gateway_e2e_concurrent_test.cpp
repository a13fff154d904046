// Fifty busy answers at once through the host: the busy log numbers each event once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"

using vexu::backend::script;
using vexu::backend::scripted_backend;

namespace fwd_test {

TEST_F(GatewayE2E, ConcurrentBusyAnswersAreNumberedOnceEach) {
    constexpr int kRequests = 50;
    scripted_backend backend(script().pending(10).read(1));
    ASSERT_TRUE(Serve(Section("east", "127.0.0.1", backend.port()), {"--threads", "64"}));
    std::atomic<int> nBusyAnswers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([this, i, &nBusyAnswers] {
            const auto reply = Get("name=east&n=" + std::to_string(i));
            if (reply && reply->status == 503 && reply->body == "Busy now, try later") {
                ++nBusyAnswers;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(nBusyAnswers.load(), kRequests);
    EXPECT_EQ(backend.connection_count(), static_cast<std::size_t>(kRequests));

    std::vector<long> numbers = BusyNumbers(Drive());
    std::sort(numbers.begin(), numbers.end());
    std::vector<long> expected(kRequests);
    for (int n = 0; n < kRequests; ++n) {
        expected[static_cast<std::size_t>(n)] = n + 1;
    }
    EXPECT_EQ(numbers, expected);
}

}  // namespace fwd_test
