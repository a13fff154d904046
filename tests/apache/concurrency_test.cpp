// Many requests at once through mod_vexu and the real extension: served by
// several of Apache's child processes, one busy log shared by all of them, and a
// graceful restart under load that loses nothing and reads vexu.ini again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apache_server.h"
#include "backend/scripted_backend.h"
#include "support/http_client.h"

namespace apache_test {
namespace {

using host_test::connection;
using host_test::exchange;
using host_test::request_text;
using namespace std::chrono_literals;

// Each exchange holds its worker a little, so that the requests overlap.
vexu::backend::script slow_answer() {
    // The 50 ms sleep stands between reading the request and the first byte of the answer, so a
    // worker waits that long with its request open. Without it, requests could finish one after
    // another and few children would be needed.
    return vexu::backend::script()
        .pending(0)
        .read_request()
        .sleep(50ms)
        .text("Content-Type: text/plain\r\n")
        .text("answered")
        .end();
}

// Both sections point at the same backend port and differ in maxpending: with -1, [full] turns
// down each request with 503 and its message, while [demo] serves. `more` lands after the last
// line of [full], so it must open with a section header of its own, or its keys would belong to
// [full].
std::string ini_for(std::uint16_t port, const std::string& more = {}) {
    std::string backend = "server=127.0.0.1, " + std::to_string(port) + "\r\n";
    return "[demo]\r\n" + backend + "timeout=10\r\nmessage=\"Demo is busy\"\r\n" + "[full]\r\n" +
           backend + "maxpending=-1\r\nmessage=\"Full\"\r\n" + more;
}

class ApacheConcurrency : public ::testing::Test {
  protected:
    void SetUp() override {
        if (under_thread_sanitizer()) {
            GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
        }
    }
    // GoogleTest builds a new fixture for each test, so the recorded requests start at none and
    // can be counted exactly. The servers are locals of the test bodies and so are gone before
    // this backend is destroyed.
    vexu::backend::scripted_backend backend{slow_answer()};
};

// Sends every request before reading any answer, so that all are in flight.
std::vector<std::optional<host_test::reply>> all_at_once(std::uint16_t port,
                                                         const std::vector<std::string>& targets) {
    // Held by pointer, so that a growing vector moves only the pointers and each connection stays
    // where it was built.
    std::vector<std::unique_ptr<connection>> connections;
    for (const auto& target : targets) {
        connections.push_back(std::make_unique<connection>(port));
        // EXPECT rather than ASSERT, which can only be used in a function returning void. A failed
        // send is recorded and the rest goes on.
        EXPECT_TRUE(connections.back()->send(request_text("GET", target, "Connection: close\r\n")));
    }
    std::vector<std::optional<host_test::reply>> replies;
    // Read in the order of sending, so reply i belongs to target i; a missing reply keeps its
    // place as an empty optional.
    for (auto& conn : connections) {
        replies.push_back(conn->read_reply());
    }
    return replies;
}

TEST_F(ApacheConcurrency, ConcurrentRequestsAreSpreadOverTheChildren) {
    apache_setup setup;
    setup.ini = ini_for(backend.port());
    // 8 children with 25 threads each make 200 workers, one for each request below. As one child
    // has only 25, a burst of 200 overlapping requests needs more than one child.
    setup.directives = "ThreadsPerChild 25\nMaxRequestWorkers 200\nServerLimit 8\n";
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    std::vector<std::string> targets;
    for (int i = 0; i < 200; ++i) {
        targets.push_back("/vexu.dll?name=demo&i=" + std::to_string(i));
    }
    auto replies = all_at_once(apache.port(), targets);
    std::size_t answered = 0;
    for (const auto& reply : replies) {
        if (reply && reply->status == 200 && reply->body == "answered") {
            ++answered;
        }
    }
    EXPECT_EQ(answered, 200u);
    // Counted at the backend too: a request forwarded twice would give more than 200 here although
    // each client got one good answer.
    EXPECT_EQ(backend.requests().size(), 200u);

    // A child logs a request after its answer has left: stopped, all are logged.
    EXPECT_TRUE(apache.stop());
    std::set<std::string> children;
    std::istringstream log(apache.access_log());
    std::string pid, status, url;
    std::size_t logged = 0;
    // The extraction splits at white space, which fits the log's three fields as long as no URL
    // holds a blank.
    while (log >> pid >> status >> url) {
        if (url.find("name=demo") != std::string::npos) {
            children.insert(pid);
            ++logged;
        }
    }
    EXPECT_EQ(logged, 200u);
    EXPECT_GE(children.size(), 2u) << apache.access_log();
}

TEST_F(ApacheConcurrency, BusyAnswersFromAllChildrenShareOneNumbering) {
    apache_setup setup;
    setup.ini = ini_for(backend.port());
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    std::vector<std::string> targets(50, "/vexu.dll?name=full&k=v");
    auto replies = all_at_once(apache.port(), targets);
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 503u);
        EXPECT_EQ(reply->body, "Full");
    }
    // A multiset keeps repeated numbers: a 51st line that repeats a 7 would vanish in a set, but
    // makes the comparison fail here.
    std::multiset<long> numbers;
    // Read while the server still runs, so the test also relies on each line being in the file by
    // the time its answer has arrived.
    std::istringstream log(apache.drive_file("Busy.log"));
    for (std::string line; std::getline(log, line);) {
        // Only the number at the start of the line is read; a line without one gives 0, which is
        // not among the expected 1 to 50.
        numbers.insert(std::strtol(line.c_str(), nullptr, 10));
    }
    std::multiset<long> expected;
    for (long n = 1; n <= 50; ++n) {
        expected.insert(n);
    }
    EXPECT_EQ(numbers, expected) << apache.drive_file("Busy.log");
    EXPECT_TRUE(apache.stop());
}

TEST_F(ApacheConcurrency, AGracefulRestartUnderLoadLosesNothingAndRereadsTheServers) {
    apache_setup setup;
    setup.ini = ini_for(backend.port());
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        // `t` is copied because the loop goes on changing it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        clients.emplace_back([&, t] {
            // The upper bound ends a client even if `stop` is never set.
            for (int i = 0; !stop && i < 100000; ++i) {
                auto reply = exchange(
                    apache.port(), request_text("GET", "/vexu.dll?name=demo&t=" + std::to_string(t),
                                                "Connection: close\r\n"));
                if (!reply || reply->status != 200 || reply->body != "answered") {
                    ++failed;
                }
                ++done;
            }
        });
    }
    auto wait_for_done = [&](int count) {
        // Gives up after 2000 waits of 10 ms, about 20 seconds.
        for (int i = 0; i < 2000 && done < count; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return done >= count;
    };
    // From here to the joins only EXPECT is used: an ASSERT would return with the threads still
    // joinable, and their destructors would then end the whole program.
    EXPECT_TRUE(wait_for_done(40));
    apache.dir().write("drive/vexu.ini",
                       ini_for(backend.port(), "[later]\r\nserver=127.0.0.1, 9\r\n"));
    EXPECT_TRUE(apache.graceful_restart());
    // Each of the 8 clients has at most one request under way at this point, so of the next 40 to
    // finish at least 32 began after the restart was seen to be complete.
    int at_restart = done;
    EXPECT_TRUE(wait_for_done(at_restart + 40));
    stop = true;
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(failed, 0) << "of " << done;

    auto listing = host_test::get(apache.port(), "/vexu.dll?ListServer");
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->body.find("[later]"), std::string::npos) << listing->body;
    EXPECT_TRUE(apache.stop());
}

}  // namespace
}  // namespace apache_test
