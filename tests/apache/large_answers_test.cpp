// Relayed answers from empty to 64 MiB through both hosts, and the per-answer
// limit held while an answer is built: the bytes arrive whole, in order, and an
// answer past the limit ends the exchange as it passes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apache_server.h"
#include "backend/scripted_backend.h"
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

}  // namespace
}  // namespace apache_test
