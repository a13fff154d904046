// Sixteen answers of 64 MiB at once against a budget of 256 MiB: every request gets
// its whole answer or the host's 503, and the host stays within the budget and its
// fixed overhead. It takes a GiB of the test's own memory, and runs alone.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "fault_fixture.h"

namespace fault_test {
namespace {

using host_test::request_text;
using vexu::backend::scripted_backend;

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(AnswerMemory, SixteenAnswersOf64MibAtOnceStayWithinTheBudget) {
    constexpr std::uint64_t budget = 256 * MiB;
    scripted_backend backend(flooded_answer(64 * MiB));
    gateway_host gateway(section("big", backend.port(), 120, 1000, "busy"),
                         {"--max-buffered", std::to_string(budget), "--max-response",
                          std::to_string(128 * MiB), "--threads", "16", "--send-timeout", "5"});
    memory_watch memory(gateway.served.host->pid());
    std::vector<std::optional<reply>> answers(16);
    std::vector<std::thread> clients;
    for (auto& answer : answers) {
        clients.emplace_back([&] {
            answer = host_test::exchange(
                gateway.port(), request_text("GET", "/vexu.dll?name=big", "Connection: close\r\n"));
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    // Each gets its whole answer, or the host's 503 for an answer that found no room.
    std::size_t whole = 0;
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        if (answer->status == 200) {
            EXPECT_EQ(answer->body.size(), 64 * MiB);
            EXPECT_EQ(answer->body.find_first_not_of('\0'), std::string::npos);
            ++whole;
        } else {
            EXPECT_EQ(answer->status, 503u);
            EXPECT_FALSE(answer->field("Retry-After").empty());
        }
    }
    EXPECT_GE(whole, 1u);
    if (!host_test::built_with_address_sanitizer()) {
        EXPECT_LT(memory.largest(), budget + 64 * MiB) << memory.largest() / MiB << " MiB";
    }
}

}  // namespace
}  // namespace fault_test
