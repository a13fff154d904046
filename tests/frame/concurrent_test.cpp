/*
 * Runs 8 threads of 50 requests each against one server, to show that simultaneous requests keep
 * their texts apart. Each request carries its thread and turn number, has a host of its own and
 * expects its text echoed back.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/command_server.h"
#include "support/test_host.h"
#include "test_extension.h"

namespace {

// Requests on many threads at once share only the server object and its table.
TEST(ConcurrentRequests, EachGetsItsOwnAnswer) {
    TestExtension server;
    constexpr int kThreads = 8;
    constexpr int kRequests = 50;
    std::vector<std::vector<std::string>> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it; each thread appends to its own
        // vector in the presized answers, so no lock is needed.
        threads.emplace_back([t, &answers] {
            for (int i = 0; i < kRequests; ++i) {
                const std::string strText =
                    "name=t" + std::to_string(t) + "&i=" + std::to_string(i);
                TestHost host(i % 2 == 0 ? "GET" : "POST", i % 2 == 0 ? strText : "",
                              i % 2 == 0 ? "" : strText);
                // From 0 to 4 bytes of a POST body come with the block; the rest has to be read.
                host.nAvailable = static_cast<std::size_t>(i % 5);
                if (host.Run() != HSE_STATUS_SUCCESS) {
                    answers[t].push_back("failed");
                    continue;
                }
                answers[t].push_back(host.Body() == strText ? "ok" : host.Body());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(answers[t], std::vector<std::string>(kRequests, "ok")) << t;
    }
    EXPECT_EQ(server.Calls().size(), static_cast<std::size_t>(kThreads * kRequests));
}

}  // namespace
