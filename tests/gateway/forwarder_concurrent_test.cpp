// Many requests through the Default handler of one extension object at once: busy
// answers and relayed answers side by side, each thread with its own test host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forwarder_fixture.h"
#include "registry/gateway_extension.h"
#include "support/test_host.h"

using namespace std::string_literals;
using vexu::backend::script;
using vexu::backend::scripted_backend;

namespace fwd_test {

// Runs 50 requests in parallel against one shared extension, the even ones to a backend that
// reports itself busy and the odd ones to a backend that answers. Threads store their outcomes by
// index, and checking starts after all of them are joined. The relay's payloads are then compared
// as a sorted list, and the busy log must hold an unbroken numbering.
TEST(ForwarderConcurrent, BusyAndRelayedAnswersSideBySide) {
    constexpr int kRequests = 50;
    const host_test::temp_dir drive(host_test::as_drive_c);
    // A pending count of 9 is above the section's default maxpending of 3, so the gateway turns
    // these requests away.
    scripted_backend busy(script().pending(9).read(1));
    scripted_backend relay(Accepting().text("Content-Type: text/plain\r\n").text("done").end());
    drive.write("vexu.ini", Section("busy", "127.0.0.1", busy.port()) +
                                Section("relay", "127.0.0.1", relay.port()));
    auto pExtension = std::make_unique<CGatewayExtension>();

    struct SOutcome {
        std::string strStatus;
        std::string strBody;
    };
    // Sized before the threads start: each thread writes its own element and the vector does not
    // reallocate, so no lock is needed.
    std::vector<SOutcome> outcomes(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        // The index is captured by value because the loop changes it while threads are running.
        threads.emplace_back([i, &outcomes] {
            const std::string strQuery =
                (i % 2 == 0 ? "name=busy&n="s : "name=relay&n="s) + std::to_string(i);
            TestHost host("GET", strQuery);
            host.Run();
            outcomes[static_cast<std::size_t>(i)] = {host.strStatusLine, host.Body()};
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::vector<std::string> expectedPayloads;
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        const SOutcome& outcome = outcomes[static_cast<std::size_t>(i)];
        if (i % 2 == 0) {
            EXPECT_EQ(outcome.strStatus, "503 Service Unavailable");
            EXPECT_EQ(outcome.strBody, "Busy now, try later");
        } else {
            EXPECT_EQ(outcome.strStatus, "200 OK");
            EXPECT_EQ(outcome.strBody, "done");
            const std::string strField = std::to_string(i);
            const std::string strQuery = "name=relay&n=" + strField;
            // The literal is split before 127 because "\0" followed directly by 1 would be read as
            // one octal escape.
            expectedPayloads.push_back("n\0"s + strField +
                                       "\0CGIIP\0"
                                       "127.0.0.1\0CGIStr\0"s +
                                       strQuery + std::string(9, '\0'));
        }
    }
    ASSERT_TRUE(relay.wait_finished(kRequests / 2, std::chrono::seconds(20)));
    std::vector<std::string> payloads = relay.requests();
    // Arrival order depends on thread scheduling, so both lists are sorted before they are
    // compared.
    std::sort(payloads.begin(), payloads.end());
    std::sort(expectedPayloads.begin(), expectedPayloads.end());
    EXPECT_EQ(payloads, expectedPayloads);

    // One line per busy answer, numbered 1 to 25 once each and in file order.
    const std::vector<long> numbers = BusyNumbers(drive);
    std::vector<long> expected(kRequests / 2);
    for (std::size_t n = 0; n < expected.size(); ++n) {
        expected[n] = static_cast<long>(n + 1);
    }
    EXPECT_EQ(numbers, expected);
}

}  // namespace fwd_test
