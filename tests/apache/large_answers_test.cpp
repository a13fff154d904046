// Relayed answers from empty to 64 MiB through both hosts, the per-answer limit
// held while an answer is built, and the child's budget across answers: the bytes
// arrive whole, in order, an answer past the limit ends the exchange as it passes
// it, and answers beyond the budget get a 503 to try again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apache_server.h"
#include "backend/scripted_backend.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace apache_test {
namespace {

using host_test::request_text;
using vexu::backend::script;
using vexu::backend::scripted_backend;

constexpr std::uint32_t MiB = 1024 * 1024;

const std::vector<std::uint32_t> sizes = {
    0, 1, 4095, 4096, 4097, 64 * 1024, MiB, 6710886, 64 * MiB,
};

// Bytes that show a lost, doubled or moved piece.
std::string pattern(std::uint32_t size) {
    std::string bytes(size, '\0');
    for (std::uint32_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131u) ^ (i >> 12));
    }
    return bytes;
}

// The header text, then the body in binary records of at most 1 MiB.
script answer_of(const std::string& body) {
    script s;
    s.pending(0).read_request().text("Content-Type: application/octet-stream\r\n");
    for (std::size_t at = 0; at < body.size(); at += MiB) {
        s.binary(std::string_view(body).substr(at, MiB));
    }
    return s.end();
}

std::string ini_for(std::uint16_t port) {
    return "[big]\r\nserver=127.0.0.1, " + std::to_string(port) +
           "\r\ntimeout=60\r\nmessage=\"busy\"\r\n";
}

const std::string close_header = "Connection: close\r\n";

// A line "Name:   N kB" of /proc/PID/status, in bytes.
std::uint64_t status_bytes(int pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    std::uint64_t kib = 0;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream words(line);
        if (words >> key >> kib && key == name + ":") {
            return kib * 1024;
        }
    }
    return 0;
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++n;
    }
    return n;
}

// The pids of the children that served the requests, once the access log
// shows `lines` of them (it is written after the answer has gone).
std::set<int> children(const apache_server& apache, std::size_t lines) {
    std::string log;
    host_test::eventually(
        [&] {
            log = apache.access_log();
            return count_of(log, "\n") >= lines;
        },
        "the access log's lines");
    std::istringstream lines_of(log);
    std::set<int> pids;
    std::string line;
    while (std::getline(lines_of, line)) {
        pids.insert(std::stoi(line));
    }
    return pids;
}

// vexu-httpd and Apache, both serving the real module with one backend and one
// per-answer limit.
struct both_hosts {
    both_hosts(std::uint16_t backend_port, std::uint64_t limit)
        : ours(host_test::real_module_path(), {"--max-response", std::to_string(limit)},
               ini_for(backend_port)),
          apache(setup_for(backend_port, limit)) {}

    static apache_setup setup_for(std::uint16_t backend_port, std::uint64_t limit) {
        apache_setup setup;
        setup.ini = ini_for(backend_port);
        setup.directives = "VexuMaxResponse " + std::to_string(limit) + "\n";
        return setup;
    }
    ::testing::AssertionResult started() {
        if (!ours.host->started()) {
            return ::testing::AssertionFailure() << ours.host->error_output();
        }
        if (!apache.started()) {
            return ::testing::AssertionFailure() << apache.error_log() << apache.early_errors();
        }
        return ::testing::AssertionSuccess();
    }

    host_test::served_module ours;
    apache_server apache;
};

TEST(LargeAnswers, EverySizeArrivesWholeThroughBothHosts) {
    if (under_thread_sanitizer()) {
        GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
    }
    std::vector<std::string> bodies;
    for (auto size : sizes) {
        bodies.push_back(pattern(size));
    }
    // Connection i plays the answer of size i, for each host in turn.
    scripted_backend backend([&](std::size_t i) { return answer_of(bodies[i % sizes.size()]); });
    both_hosts hosts(backend.port(), 128 * MiB);
    ASSERT_TRUE(hosts.started());

    for (std::uint16_t port : {hosts.ours.port(), hosts.apache.port()}) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            SCOPED_TRACE((port == hosts.ours.port() ? "vexu-httpd, " : "Apache, ") +
                         std::to_string(sizes[i]) + " bytes");
            auto answer =
                host_test::exchange(port, request_text("GET", "/vexu.dll?name=big", close_header));
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200u);
            EXPECT_EQ(answer->field("Content-Type"), "application/octet-stream");
            EXPECT_EQ(answer->body.size(), sizes[i]);
            EXPECT_EQ(std::hash<std::string>{}(answer->body), std::hash<std::string>{}(bodies[i]));
        }
    }
}

TEST(LargeAnswers, AnAnswerPastTheLimitEndsAsItPassesItInBothHosts) {
    if (under_thread_sanitizer()) {
        GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
    }
    // 384 MiB sent flat out, to a limit of 1 MiB.
    scripted_backend backend(script()
                                 .pending(0)
                                 .read_request()
                                 .text("Content-Type: application/octet-stream\r\n")
                                 .send_i32(11)
                                 .send_i32(384 * MiB)
                                 .flood(384 * MiB)
                                 .end());
    both_hosts hosts(backend.port(), MiB);
    ASSERT_TRUE(hosts.started());

    for (std::uint16_t port : {hosts.ours.port(), hosts.apache.port()}) {
        auto answer =
            host_test::exchange(port, request_text("GET", "/vexu.dll?name=big", close_header));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500u);
    }
    ASSERT_TRUE(backend.wait_finished(2, host_test::wait_bound));
    for (const auto& log : backend.connections()) {
        EXPECT_TRUE(log.send_failed);  // the gateway closed long before the end
    }
}

// One child of 16 threads with an answer budget; timeout: Apache's Timeout, how
// long the oldest answer waits for room and a worker for a client to read.
apache_setup one_child(std::uint16_t backend_port, std::uint64_t budget, int timeout) {
    apache_setup setup;
    setup.ini = ini_for(backend_port);
    setup.directives = "VexuMaxBuffered " + std::to_string(budget) +
                       "\nVexuMaxResponse 67108864\nTimeout " + std::to_string(timeout) +
                       "\nStartServers 1\nServerLimit 1\nThreadsPerChild 16\n"
                       "MaxRequestWorkers 16\nMinSpareThreads 1\nMaxSpareThreads 16\n";
    return setup;
}

// Answers of 16 MiB against a budget of 64 MiB; smaller under the address
// sanitizer, whose copies are slow.
class ApacheAnswerMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        if (under_thread_sanitizer()) {
            GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
        }
    }
    const bool slow = host_test::built_with_address_sanitizer();
    const std::uint64_t budget = slow ? 8 * MiB : 64 * std::uint64_t{MiB};
    const std::uint32_t size = slow ? 4 * MiB : 16 * MiB;
};

TEST_F(ApacheAnswerMemory, LargeAnswersBeyondTheBudgetGetTheirBodyOr503) {
    // Sixteen answers at once, four times what the child may hold.
    constexpr int clients = 16;
    const std::string body = pattern(size);
    scripted_backend backend(answer_of(body));

    apache_server apache(one_child(backend.port(), budget, 10));
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    auto first = host_test::get(apache.port(), "/vexu.dll?Copyright");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200u);
    const std::set<int> served = children(apache, 1);
    ASSERT_EQ(served.size(), 1u);
    const int child = *served.begin();
    const std::uint64_t before = status_bytes(child, "VmRSS");
    ASSERT_GT(before, 0u);

    std::vector<std::optional<host_test::reply>> answers(clients);
    std::vector<std::thread> threads;
    for (auto& a : answers) {
        threads.emplace_back([&] {
            a = host_test::exchange(apache.port(),
                                    request_text("GET", "/vexu.dll?name=big", close_header));
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const std::uint64_t peak = status_bytes(child, "VmHWM");

    std::size_t whole = 0;
    std::size_t refused = 0;
    const std::size_t expected_hash = std::hash<std::string>{}(body);
    for (const auto& a : answers) {
        ASSERT_TRUE(a);  // nothing hangs
        if (a->status == 200) {
            EXPECT_EQ(a->body.size(), size);
            EXPECT_EQ(std::hash<std::string>{}(a->body), expected_hash);
            ++whole;
        } else {
            EXPECT_EQ(a->status, 503u);
            EXPECT_EQ(a->field("Retry-After"), "1");
            ++refused;
        }
    }
    EXPECT_GE(whole, 1u);
    EXPECT_GE(refused, 1u);
    // Each refusal is the child's memory, not the backend's: logged with its cause,
    // and no busy log line.
    EXPECT_EQ(count_of(apache.error_log(), "cause=answer-memory-full"), refused)
        << apache.error_log();
    EXPECT_EQ(apache.drive_file("Busy.log"), "");
    EXPECT_EQ(children(apache, 1 + clients), served);
    // The stated bound is the budget and the blocks kept for the next answers
    // (32 MiB), beside the child's own memory; a generous margin beyond it for
    // what the threads keep. The answers together would take 256 MiB.
    if (!slow) {  // the address sanitizer keeps what is freed
        EXPECT_LT(peak - before, budget + 32 * MiB + 64 * MiB)
            << (peak - before) / MiB << " MiB more than before";
    }
    std::cout << "child peak: " << (peak - before) / MiB << " MiB above " << before / MiB
              << " MiB; " << whole << " whole, " << refused << " refused\n";
}

// An answer larger than the budget ever gives one answer is too large, not a
// moment's lack of room: 500, as for one past VexuMaxResponse.
TEST_F(ApacheAnswerMemory, AnAnswerLargerThanTheBudgetAllowsGets500) {
    scripted_backend backend(answer_of(pattern(2 * MiB)));
    apache_server apache(one_child(backend.port(), MiB, 10));
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();
    auto answer =
        host_test::exchange(apache.port(), request_text("GET", "/vexu.dll?name=big", close_header));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500u);
    EXPECT_EQ(answer->field("Retry-After"), "");
    EXPECT_NE(apache.error_log().find("cause=answer-too-large"), std::string::npos)
        << apache.error_log();
}

// Clients that ask for large answers and never read them hold a worker each only
// while their answer has room: the others are refused, and their workers serve
// the next requests.
TEST_F(ApacheAnswerMemory, UnreadLargeAnswersLeaveWorkersForOtherRequests) {
    constexpr std::size_t clients = 48;  // three for each of the child's workers
    scripted_backend backend(answer_of(pattern(size)));
    // A worker whose client does not read stays held past the test's waits.
    apache_server apache(one_child(backend.port(), budget, 120));
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    std::vector<std::unique_ptr<host_test::connection>> unread;
    for (std::size_t i = 0; i < clients; ++i) {
        unread.push_back(std::make_unique<host_test::connection>(apache.port()));
        ASSERT_TRUE(unread.back()->send(request_text("GET", "/vexu.dll?name=big")));
    }
    // Every request reaches the extension: none waits for a worker meanwhile.
    host_test::eventually([&] { return backend.connection_count() >= clients; },
                          "every request at the backend");
    EXPECT_EQ(backend.connection_count(), clients);
    auto small = host_test::get(apache.port(), "/vexu.dll?Copyright");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200u);
    for (auto& c : unread) {
        c->reset();
    }
}

}  // namespace
}  // namespace apache_test
