// What mod_vexu tells an operator: one warn line in Apache's error log for each
// failed request, and the vexu-status handler's counts, shared by every child.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apache_server.h"
#include "backend/scripted_backend.h"
#include "gateway/forwarder_fixture.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/metrics_page.h"

namespace apache_test {
namespace {

using fwd_test::Accepting;
using fwd_test::Section;
using host_test::connection;
using host_test::request_text;
using vexu::backend::script;
using vexu::backend::scripted_backend;
using namespace std::chrono_literals;

const std::string status_location =
    "<Location \"/vexu-status\">\nSetHandler vexu-status\n</Location>\n";

// Builds the series name as the page spells it, since samples are looked up by this whole string:
// ("vexu_backend_busy_total", "busy") gives vexu_backend_busy_total{server="busy"}. The name is
// not escaped here, so pass only names without quotes or backslashes.
std::string per_server(const std::string& name, const std::string& server) {
    return name + "{server=\"" + server + "\"}";
}

// The labels must stay in this order, code before method, because the lookup compares text and not
// label sets. requests(413, "POST") gives vexu_http_requests_total{code="413",method="POST"}.
std::string requests(unsigned code, const std::string& method = "GET") {
    return "vexu_http_requests_total{code=\"" + std::to_string(code) + "\",method=\"" + method +
           "\"}";
}

// The error log's lines that hold text.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
    // Works line by line, so a line that holds the text twice still counts once, and an empty log
    // gives an empty vector.
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

class ApacheObservability : public ::testing::Test {
  protected:
    // The skip has to be in SetUp: GoogleTest then leaves out the test body, whereas a skip inside
    // a helper would only return from that helper.
    void SetUp() override {
        if (under_thread_sanitizer()) {
            GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
        }
    }

    // Hands scrape_until_counted a way to fetch the page and the number of requests the test has
    // sent so far. Call it after the last request whose counts matter, and pass the full total
    // since the server first started, not the number since the previous scrape.
    host_test::metric_samples scrape_after(const apache_server& apache, double total) {
        return host_test::scrape_until_counted(
            [&]() -> std::optional<std::string> {
                auto page = host_test::get(apache.port(), "/vexu-status/metrics");
                if (!page || page->status != 200) {
                    return std::nullopt;
                }
                // EXPECT and not ASSERT, because a fatal assertion needs a function that returns
                // void and this lambda returns the page.
                EXPECT_EQ(page->field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
                return page->body;
            },
            total, scratch);
    }

    host_test::temp_dir scratch;
};

TEST_F(ApacheObservability, CountsFromEveryChildAddUpToWhatWasSent) {
    // The 50 ms pause keeps each "ok" exchange open for a while, so that requests overlap instead
    // of being served one after another by a single child.
    scripted_backend ok(
        Accepting().sleep(50ms).text("Content-Type: text/plain\r\n").text("ok").end());
    scripted_backend busy(script().pending(9).read(1));
    apache_setup setup;
    setup.ini = Section("ok", "127.0.0.1", ok.port()) + Section("busy", "127.0.0.1", busy.port());
    // 8 children of 25 threads make the 200 workers allowed, so the 160 connections opened below
    // can all be held at the same time. Raising the number of requests past 200 would leave some
    // waiting for a worker.
    setup.directives =
        "ThreadsPerChild 25\nMaxRequestWorkers 200\nServerLimit 8\n" + status_location;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    // All sent before any answer is read, so that several children serve them.
    constexpr int each = 80;
    // Owns the connections until the end of the test, so none is closed before its reply is read
    // in the second loop.
    std::vector<std::unique_ptr<connection>> connections;
    for (int i = 0; i < 2 * each; ++i) {
        connections.push_back(std::make_unique<connection>(apache.port()));
        // Even numbers go to "ok" and odd ones to "busy", 80 each: i=0 asks for name=ok&i=0, i=1
        // for name=busy&i=1.
        const std::string target = i % 2 == 0 ? "/vexu.dll?name=ok&i=" + std::to_string(i)
                                              : "/vexu.dll?name=busy&i=" + std::to_string(i);
        EXPECT_TRUE(connections.back()->send(request_text("GET", target, "Connection: close\r\n")));
    }
    int answered = 0;
    for (auto& conn : connections) {
        auto reply = conn->read_reply();
        // Adds 1 for a reply with either status and 0 for a missing reply or any other status. The
        // split between 200 and 503 is checked later, from the counters.
        answered += reply && (reply->status == 200 || reply->status == 503);
    }
    EXPECT_EQ(answered, 2 * each);

    std::set<std::string> children;
    std::istringstream log(apache.access_log());
    std::string pid, status, url;
    // Reads the access log as three blank-separated words a line: process id, status, URL. A
    // change of the log format that adds a field would shift the words and put something other
    // than process ids into the set.
    while (log >> pid >> status >> url) {
        children.insert(pid);
    }
    // Without at least two children the sums below would prove nothing about sharing, since one
    // process could have counted everything by itself.
    EXPECT_GE(children.size(), 2u) << apache.access_log();

    const auto samples = scrape_after(apache, 2 * each);
    struct Expected {
        std::string series;
        double value;
    } const expected[] = {
        {requests(200), each},
        {requests(503), each},
        {"vexu_http_request_duration_seconds_count", 2 * each},
        {per_server("vexu_backend_forwarded_total", "ok"), each},
        {per_server("vexu_backend_relayed_total", "ok"), each},
        {per_server("vexu_backend_busy_total", "busy"), each},
        {"vexu_backend_exchange_duration_seconds_count{server=\"ok\"}", each},
        {"vexu_requests_in_flight", 0},
    };
    // The values are doubles but compared exactly, which is sound because counts this small are
    // whole numbers that a double holds without rounding.
    for (const auto& e : expected) {
        EXPECT_EQ(host_test::sample_value(samples, e.series), e.value) << e.series;
    }
    // A lower bound, as the scrapes open connections to the same port on top of the 160.
    EXPECT_GE(host_test::sample_value(samples, "vexu_connections_accepted_total"), 2 * each);
    // Only the 80 busy answers leave a warn line; the 80 relayed ones leave none.
    EXPECT_EQ(lines_with(apache.error_log(), "vexu: client=").size(), std::size_t(each));
    EXPECT_TRUE(apache.stop());
}

// Names cut to the counters' room stay apart and UTF-8 (the page is parsed as such).
TEST_F(ApacheObservability, LongServerNamesKeepTheirOwnSeries) {
    scripted_backend busy(script().pending(9).read(1));
    apache_setup setup;
    // Both sections point at the same backend, so the names alone can keep the two series apart.
    setup.ini = Section(host_test::long_name_one, "127.0.0.1", busy.port()) +
                Section(host_test::long_name_two, "127.0.0.1", busy.port());
    setup.directives = status_location;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();
    // The first name is asked for twice and the second once. The uneven counts tell two separate
    // series from one request being counted under both names.
    for (const std::string* name :
         {&host_test::long_name_query_one, &host_test::long_name_query_one,
          &host_test::long_name_query_two}) {
        ASSERT_EQ(host_test::get(apache.port(), "/vexu.dll?name=" + *name)->status, 503u);
    }
    const auto counts =
        host_test::samples_from(scrape_after(apache, 3), "vexu_backend_busy_total{server=\"aaaa");
    ASSERT_EQ(counts.size(), 2u);
    // Which cut name sorts first is left open, so the test checks the sum, 2 + 1 = 3, and that the
    // two differ, instead of tying a count to a name.
    EXPECT_EQ(counts.begin()->second + std::next(counts.begin())->second, 3);
    EXPECT_NE(counts.begin()->second, std::next(counts.begin())->second);
    EXPECT_TRUE(apache.stop());
}

// A busy-log line the module cannot write is named in the request's warn line and
// counted (here Busy.log is a directory, which cannot be opened for writing).
TEST_F(ApacheObservability, ALostBusyLogLineIsLoggedAndCounted) {
    host_test::refusing_port refusing;
    apache_setup setup;
    setup.ini = Section("refused", "127.0.0.1", refusing.port());
    setup.directives = status_location;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();
    // Has to be in place before the first failing request, so that both requests meet it and both
    // lines are lost.
    std::filesystem::create_directory(apache.drive() + "/Busy.log");
    for (int i = 0; i < 2; ++i) {
        // Losing the log line must not change the answer: the client still gets the 502 of the
        // refused connection.
        EXPECT_EQ(host_test::get(apache.port(), "/vexu.dll?name=refused")->status, 502u);
    }
    const auto samples = scrape_after(apache, 2);
    EXPECT_EQ(host_test::sample_value(samples, "vexu_log_lines_lost_total{log=\"busy\"}"), 2);
    const auto warned = lines_with(apache.error_log(), "vexu: client=");
    ASSERT_EQ(warned.size(), 2u) << apache.error_log();
    for (const auto& line : warned) {
        // The text is the system's own message for opening a directory for writing (EISDIR).
        EXPECT_NE(line.find("busylog-lost=\"Is a directory\""), std::string::npos) << line;
    }
    EXPECT_TRUE(apache.stop());
}

TEST_F(ApacheObservability, EachFailureIsOneWarnLineNamingItsCause) {
    host_test::refusing_port refusing;
    scripted_backend closing(Accepting().close());
    scripted_backend ok(Accepting().end());
    apache_setup setup;
    // The third section's name is markup on purpose: the status page must show it escaped, which
    // is checked near the end.
    setup.ini = Section("closing", "127.0.0.1", closing.port()) +
                Section("refused", "127.0.0.1", refusing.port()) +
                Section("<i>ok</i>", "127.0.0.1", ok.port());
    // The limit separates the two POSTs below: the 100 bytes of x are over 16 and get 413, while
    // name=<i>ok</i> is 14 bytes and goes through.
    setup.directives = "VexuMaxBody 16\n" + status_location;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    EXPECT_EQ(host_test::get(apache.port(), "/vexu.dll?name=closing")->status, 502u);
    EXPECT_EQ(host_test::get(apache.port(), "/vexu.dll?name=refused")->status, 502u);
    EXPECT_EQ(host_test::exchange(apache.port(),
                                  request_text("POST", "/vexu.dll",
                                               "Content-Type: application/x-www-form-urlencoded\r\n"
                                               "Connection: close\r\n",
                                               std::string(100, 'x')))
                  ->status,
              413u);
    EXPECT_EQ(host_test::exchange(apache.port(),
                                  request_text("POST", "/vexu.dll",
                                               "Content-Type: application/x-www-form-urlencoded\r\n"
                                               "Connection: close\r\n",
                                               "name=<i>ok</i>"))
                  ->status,
              200u);
    // Four requests so far: two 502, one 413 and one 200.
    const auto samples = scrape_after(apache, 4);

    const std::string log = apache.error_log();
    // Cause -> the words its line must hold.
    struct Expected {
        const char* cause;
        std::string words;
    } const expected[] = {
        {"closed",
         "request=\"GET /vexu.dll?name=closing HTTP/1.1\" status=502 server=closing "
         "backend=127.0.0.1:" +
             std::to_string(closing.port()) + " cause=closed bytes=4"},
        {"connect-refused", "status=502 server=refused backend=127.0.0.1:" +
                                std::to_string(refusing.port()) + " cause=connect-refused"},
        {"body-too-large", "request=\"POST /vexu.dll HTTP/1.1\" status=413 cause=body-too-large"},
    };
    for (const auto& e : expected) {
        // The space after the cause makes the match end at the whole word, so "closed" would not
        // also find a longer cause that begins with it. It also requires another field to follow
        // the cause on the line.
        auto lines = lines_with(log, std::string("cause=") + e.cause + " ");
        // Fatal, because the checks below read lines[0], which does not exist when nothing
        // matched.
        ASSERT_EQ(lines.size(), 1u) << e.cause << "\n" << log;
        EXPECT_NE(lines[0].find(":warn]"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("vexu: client=127.0.0.1 "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(e.words), std::string::npos) << lines[0];
    }
    // Three lines for four requests: the one that succeeded adds none, and no failure is logged
    // twice.
    EXPECT_EQ(lines_with(log, "vexu: client=").size(), 3u) << log;

    EXPECT_EQ(host_test::sample_value(
                  samples, "vexu_backend_failures_total{cause=\"closed\",server=\"closing\"}"),
              1);
    EXPECT_EQ(
        host_test::sample_value(
            samples, "vexu_backend_failures_total{cause=\"connect-refused\",server=\"refused\"}"),
        1);
    EXPECT_EQ(host_test::sample_value(samples, requests(413, "POST")), 1);

    auto page = host_test::get(apache.port(), "/vexu-status");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<h2>&lt;i&gt;ok&lt;/i&gt;</h2>"), std::string::npos) << page->body;
    // The metrics page is there to be read, so a POST to it is answered 405.
    auto post = host_test::exchange(
        apache.port(), request_text("POST", "/vexu-status/metrics", "Connection: close\r\n", "x"));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405u);
    EXPECT_TRUE(apache.stop());
}

TEST_F(ApacheObservability, AClientThatLeavesIs499AndARestartIsAReload) {
    // The gate holds back the backend's answer until the test opens it, which puts the client's
    // departure in the middle of the exchange.
    scripted_backend slow(Accepting().await_gate().text("A: 1\r\n").text("late").end());
    scripted_backend unused(Accepting().end());
    apache_setup setup;
    setup.ini =
        Section("slow", "127.0.0.1", slow.port()) + Section("unused", "127.0.0.1", unused.port());
    setup.directives = status_location;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();
    {
        connection leaving(apache.port());
        ASSERT_TRUE(leaving.send(request_text("GET", "/vexu.dll?name=slow", "")));
        // Leaving before the request has reached the backend would test another case, with no
        // exchange to finish. The assertion after it makes a wait that ran out fatal.
        host_test::eventually([&] { return slow.connection_count() > 0; },
                              "the gateway at the backend");
        ASSERT_EQ(slow.connection_count(), 1u);
        ASSERT_TRUE(leaving.close_and_wait_seen());
    }
    slow.open_gate();  // the backend answers only once the client has gone
    const auto samples = scrape_after(apache, 1);
    EXPECT_EQ(host_test::sample_value(samples, requests(499)), 1);
    // -1 stands for a series that is not on the page, unlike the 0 of a series that is there and
    // has counted nothing. The request is thus counted under 499 alone.
    EXPECT_EQ(host_test::sample_value(samples, requests(500)), -1);
    EXPECT_EQ(host_test::sample_value(samples, requests(200)), -1);
    EXPECT_EQ(host_test::sample_value(samples, "vexu_http_client_closed_total"), 1);
    // The backend's side is counted by its own outcome: it gave its full answer, so the exchange
    // is a relayed one although nobody was left to receive it.
    EXPECT_EQ(host_test::sample_value(samples, per_server("vexu_backend_relayed_total", "slow")),
              1);
    // A server that never had an exchange has its series from the start.
    EXPECT_EQ(
        host_test::sample_value(samples, per_server("vexu_backend_forwarded_total", "unused")), 0);
    EXPECT_EQ(
        host_test::sample_value(samples, per_server("vexu_backend_exchanges_in_flight", "slow")),
        0);
    EXPECT_NE(apache.access_log().find(" 499 /vexu.dll?name=slow"), std::string::npos)
        << apache.access_log();
    // A client that goes away is no failure for the operator to act on, so it shows in the access
    // log and the counters but leaves no warn line.
    EXPECT_EQ(lines_with(apache.error_log(), "vexu: client=").size(), 0u) << apache.error_log();

    // A graceful restart is a reload, of the next generation; the counts of
    // before it stay.
    ASSERT_TRUE(apache.graceful_restart());
    // The total is still 1, as no request for the gateway was sent since the first scrape: the
    // count from before the restart has to satisfy it.
    const auto restarted = scrape_after(apache, 1);
    EXPECT_EQ(host_test::sample_value(restarted, "vexu_reloads_total"), 1);
    EXPECT_EQ(host_test::sample_value(restarted, "vexu_reload_failures_total"), 0);
    EXPECT_EQ(host_test::sample_value(restarted, "vexu_config_generation"), 1);
    // The value is Unix time in seconds, so the bound rules out a zero that was never set and a
    // time counted from the server's start.
    EXPECT_GT(host_test::sample_value(restarted, "vexu_reload_last_success_timestamp_seconds"),
              1.7e9);
    EXPECT_EQ(host_test::sample_value(restarted, "vexu_http_client_closed_total"), 1);
    EXPECT_TRUE(apache.stop());
}

}  // namespace
}  // namespace apache_test
