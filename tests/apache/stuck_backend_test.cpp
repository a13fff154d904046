// Backends that would hold Apache's workers: one that never accepts and one that
// sends flat out both end at the server's deadline, and one that accepts and never
// answers takes no more than its maxconn of them, so static files and healthy
// backends are served meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "apache_server.h"
#include "backend/scripted_backend.h"
#include "backend/unaccepting_listener.h"
#include "backend/wire.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace apache_test {
namespace {

using host_test::connection;
using host_test::request_text;
using vexu::backend::script;
using vexu::backend::scripted_backend;

constexpr int kTimeout = 2;
// One child, so that its workers are all there are and maxconn counts them all.
constexpr const char* kOneChild =
    "StartServers 1\nServerLimit 1\nThreadsPerChild 16\nMaxRequestWorkers 16\n";

std::string section(const std::string& name, std::uint16_t port, const std::string& more = {},
                    int timeout = kTimeout) {
    return "[" + name + "]\nserver=127.0.0.1, " + std::to_string(port) +
           "\ntimeout=" + std::to_string(timeout) + "\nmessage=\"" + name + " is busy\"\n" + more;
}

std::size_t busy_lines(const apache_server& apache) {
    const std::string log = apache.drive_file("Busy.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// Sends each target on a connection of its own without reading the answers.
std::vector<std::unique_ptr<connection>> send_all(std::uint16_t port, const std::string& target,
                                                  std::size_t count) {
    std::vector<std::unique_ptr<connection>> sent;
    for (std::size_t i = 0; i < count; ++i) {
        sent.push_back(std::make_unique<connection>(port));
        EXPECT_TRUE(sent.back()->send(
            request_text("GET", target + "&i=" + std::to_string(i), "Connection: close\r\n")));
    }
    return sent;
}

class ApacheStuckBackends : public ::testing::Test {
  protected:
    void SetUp() override {
        if (under_thread_sanitizer()) {
            GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
        }
    }
};

TEST_F(ApacheStuckBackends, ABackendThatNeverAcceptsFreesTheWorkersAtTheDeadline) {
    vexu::backend::unaccepting_listener listener;
    apache_setup setup;
    setup.ini = section("stuck", listener.port());
    setup.directives = kOneChild;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();
    apache.dir().write("htdocs/static.txt", "static");

    // Twice the workers: the second half waits for the first to give up, and
    // without the deadline would not be answered at all.
    auto stuck = send_all(apache.port(), "/vexu.dll?name=stuck", 32);
    auto file = host_test::get(apache.port(), "/static.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200u);
    EXPECT_EQ(file->body, "static");
    for (auto& conn : stuck) {
        auto reply = conn->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 502u);
        EXPECT_NE(reply->body.find("stuck is busy"), std::string::npos) << reply->body;
    }
    EXPECT_EQ(busy_lines(apache), 32u);
    EXPECT_TRUE(apache.stop());
}

TEST_F(ApacheStuckBackends, ABackendSendingFlatOutIsCutOffAtTheDeadline) {
    // Text records of nearly 4 GiB of NULs each: nothing is relayed, and data is
    // always waiting past the deadline. Loopback moves 4 GiB in about a second, so
    // there are eight: more than the deadline can see.
    std::string record_start;
    vexu::backend::append_u32(record_start, vexu::backend::record_text);
    vexu::backend::append_u32(record_start, 0xFFFFFFF0u);
    script flat_out;
    flat_out.pending(0).read_request();
    for (int record = 0; record < 8; ++record) {
        flat_out.send(record_start).flood(0xFFFFFFF0u);
    }
    scripted_backend flood(flat_out);
    apache_setup setup;
    setup.ini = section("flood", flood.port());
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    auto reply = host_test::get(apache.port(), "/vexu.dll?name=flood");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502u);
    EXPECT_NE(reply->body.find("flood is busy"), std::string::npos) << reply->body;
    EXPECT_EQ(busy_lines(apache), 1u);
    // The close came while the flood went on (a module that reads on while data is
    // waiting takes all of it), and after far more than the socket buffers hold.
    ASSERT_TRUE(flood.wait_finished(1, host_test::wait_bound));
    const auto seen = flood.connections().at(0);
    EXPECT_TRUE(seen.send_failed) << "the flood ran to its end";
    EXPECT_GT(seen.sent, 64u << 20) << "the module gave up before it read on";
    EXPECT_TRUE(apache.stop());
}

TEST_F(ApacheStuckBackends, ABurstToAStuckServerLeavesTheOthersServed) {
    constexpr std::size_t kBurst = 420;
    constexpr std::size_t kMaxConn = 8;
    // The stuck server's deadline is far beyond any wait here: the healthy answers
    // come while its exchanges hold their workers, which end when the backend goes.
    scripted_backend stuck(script().hold());
    scripted_backend healthy(
        script().pending(0).read_request().text("Content-Type: text/plain\r\n").text("fine").end());
    apache_setup setup;
    setup.ini = section("stuck", stuck.port(), "maxconn=" + std::to_string(kMaxConn) + "\n", 600) +
                section("healthy", healthy.port());
    setup.directives = kOneChild;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    auto burst = send_all(apache.port(), "/vexu.dll?name=stuck", kBurst);
    // One that waited behind the stuck exchanges would not be answered.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("healthy request " + std::to_string(i));
        auto reply = host_test::get(apache.port(), "/vexu.dll?name=healthy&i=" + std::to_string(i));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->body, "fine");
    }
    EXPECT_TRUE(host_test::eventually([&] { return stuck.connection_count() == kMaxConn; },
                                      "the stuck exchanges at the backend"));
    for (const auto& held : stuck.connections()) {
        EXPECT_FALSE(held.finished) << "a stuck exchange ended while the others were served";
    }
    stuck.stop();
    std::size_t failures = 0;
    for (auto& conn : burst) {
        auto reply = conn->read_reply();
        ASSERT_TRUE(reply);
        if (reply->status == 502) {
            ++failures;
        } else {
            ASSERT_EQ(reply->status, 503u);
            EXPECT_EQ(reply->body, "stuck is busy");
        }
    }
    EXPECT_EQ(failures, kMaxConn);
    EXPECT_EQ(stuck.connection_count(), kMaxConn);
    EXPECT_EQ(busy_lines(apache), kBurst);
    EXPECT_TRUE(apache.stop());
}

}  // namespace
}  // namespace apache_test
