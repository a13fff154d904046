// What an operator sees of vexu-httpd serving vexu.so: the error log's line and
// the status listener's counts for each way a request can fail, counts that
// match a mixed load, the access log read by goaccess, /status and /healthz.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/scripted_backend.h"
#include "backend/unaccepting_listener.h"
#include "forwarder/forwarder_fixture.h"
#include "support/http_client.h"
#include "support/httpd_process.h"
#include "support/metrics_page.h"

using namespace std::string_literals;
using fwd_test::Accepting;
using fwd_test::Section;
using vexu::backend::script;
using vexu::backend::scripted_backend;

namespace host_test {
namespace {

using samples = metric_samples;

double value(const samples& counts, const std::string& series) {
    return sample_value(counts, series);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// vexu-httpd with the real module, an error log file and a status listener.
class observed_host {
  public:
    observed_host(const std::string& ini, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(),
                     {"--error-log", logs.file("errors.log"), "--status-listen", "127.0.0.1:0"});
        served.emplace(real_module_path(), std::move(extra), ini);
        if (!served->host->started()) {
            ADD_FAILURE() << "host did not start: " << served->host->error_output();
            return;
        }
        auto line = served->host->next_line();
        const std::string prefix = "status on http://127.0.0.1:";
        if (!line || line->rfind(prefix, 0) != 0) {
            ADD_FAILURE() << "no status line: " << line.value_or("(none)");
            return;
        }
        status_port = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
    }
    ~observed_host() {
        if (served && served->host->started()) {
            EXPECT_TRUE(served->host->stop());
        }
    }

    std::uint16_t port() const { return served->port(); }

    std::optional<reply> get(const std::string& target) const {
        return host_test::exchange(port(), request_text("GET", target, "Connection: close\r\n"));
    }
    std::optional<reply> status_get(const std::string& target) const {
        return host_test::exchange(status_port,
                                   request_text("GET", target, "Connection: close\r\n"));
    }

    // /metrics as the Prometheus client's parser reads it.
    std::optional<std::string> metrics_page() const {
        auto page = status_get("/metrics");
        if (!page || page->status != 200) {
            return std::nullopt;
        }
        EXPECT_EQ(page->field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return page->body;
    }
    samples scrape() const {
        auto page = metrics_page();
        EXPECT_TRUE(page);
        return page ? parse_metrics_page(*page, logs) : samples{};
    }
    samples scrape_after(double total) const {
        return scrape_until_counted([this] { return metrics_page(); }, total, logs);
    }

    // The error log's lines once there are count of them.
    std::vector<std::string> error_lines(std::size_t count) const {
        const auto limit = std::chrono::steady_clock::now() + wait_bound;
        std::vector<std::string> lines;
        while ((lines = lines_of(logs.read("errors.log"))).size() < count &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

    temp_dir logs;
    std::optional<served_module> served;
    std::uint16_t status_port = 0;
};

// Waits (bounded) until the gateway has connected to the backend.
bool wait_connected(const scripted_backend& backend) {
    const auto limit = std::chrono::steady_clock::now() + wait_bound;
    while (backend.connection_count() == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string failures(const std::string& server, const std::string& cause) {
    return "vexu_backend_failures_total{cause=\"" + cause + "\",server=\"" + server + "\"}";
}

std::string per_server(const std::string& name, const std::string& server) {
    return name + "{server=\"" + server + "\"}";
}

std::string requests(unsigned code, const std::string& method = "GET") {
    return "vexu_http_requests_total{code=\"" + std::to_string(code) + "\",method=\"" + method +
           "\"}";
}

//------------------------------------------------------------------------------

TEST(FailureLog, EachCauseGivesOneLineAndOneCount) {
    refusing_port refusing;
    scripted_backend ok(Accepting().text("Content-Type: text/plain\r\n").text("fine").end());
    scripted_backend busy(script().pending(9).read(1));
    scripted_backend closing(Accepting().close());
    scripted_backend bad_record(Accepting().send_i32(9).send_i32(0).close());
    scripted_backend silent(script().hold());
    scripted_backend stalling(Accepting().hold());
    scripted_backend large(Accepting().text("A: 1\r\n").binary(std::string(8192, 'x')).end());
    vexu::backend::unaccepting_listener unaccepting;
    const std::string ini =
        Section("ok", "127.0.0.1", ok.port()) + Section("busy", "127.0.0.1", busy.port()) +
        Section("refused", "127.0.0.1", refusing.port()) + Section("junk", "127.0.0.1.9", 80) +
        Section("closing", "127.0.0.1", closing.port()) +
        Section("bad", "127.0.0.1", bad_record.port()) +
        Section("silent", "127.0.0.1", silent.port(), 1) +
        Section("stalling", "127.0.0.1", stalling.port(), 1) +
        Section("large", "127.0.0.1", large.port()) +
        Section("unaccepting", "127.0.0.1", unaccepting.port(), 1) +
        Section("full", "127.0.0.1", ok.port()) + "maxconn 0\n";
    observed_host host(ini, {"--max-response", "4096", "--max-body", "64"});
    ASSERT_NE(host.status_port, 0);

    // Request -> status, the error line's words after the request, and the count.
    struct Case {
        std::string query;
        unsigned status;
        std::string words;  // "" for no error line
        std::string series;
    } const cases[] = {
        {"name=ok", 200, "", per_server("vexu_backend_relayed_total", "ok")},
        {"name=busy", 503,
         "status=503 server=busy backend=127.0.0.1:" + std::to_string(busy.port()) +
             " cause=busy pending=9 bytes=4 ms=",
         per_server("vexu_backend_busy_total", "busy")},
        {"name=refused", 502,
         "status=502 server=refused backend=127.0.0.1:" + std::to_string(refusing.port()) +
             " cause=connect-refused bytes=0 ms=",
         failures("refused", "connect-refused")},
        {"name=unaccepting", 502,
         "status=502 server=unaccepting backend=127.0.0.1:" + std::to_string(unaccepting.port()) +
             " cause=connect-timeout bytes=0 ms=",
         failures("unaccepting", "connect-timeout")},
        {"name=full", 503,
         "status=503 server=full backend=127.0.0.1:" + std::to_string(ok.port()) +
             " cause=maxconn bytes=0 ms=",
         per_server("vexu_backend_busy_total", "full")},
        {"name=junk", 502,
         "status=502 server=junk backend=127.0.0.1.9:80 cause=connect-failed bytes=0 ms=",
         failures("junk", "connect-failed")},
        {"name=closing", 502,
         "status=502 server=closing backend=127.0.0.1:" + std::to_string(closing.port()) +
             " cause=closed bytes=4 ms=",
         failures("closing", "closed")},
        {"name=bad", 200,
         "status=200 server=bad backend=127.0.0.1:" + std::to_string(bad_record.port()) +
             " cause=bad-record bytes=12 ms=",
         failures("bad", "bad-record")},
        {"name=silent", 502,
         "status=502 server=silent backend=127.0.0.1:" + std::to_string(silent.port()) +
             " cause=no-pending-count bytes=0 ms=",
         failures("silent", "no-pending-count")},
        {"name=stalling", 502,
         "status=502 server=stalling backend=127.0.0.1:" + std::to_string(stalling.port()) +
             " cause=timeout bytes=4 ms=",
         failures("stalling", "timeout")},
        {"name=large", 500,
         "status=500 server=large backend=127.0.0.1:" + std::to_string(large.port()) +
             " cause=answer-too-large bytes=",
         failures("large", "answer-too-large")},
    };
    std::size_t lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto answer = host.get("/vexu.dll?" + c.query);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (!c.words.empty()) {
            auto log = host.error_lines(++lines);
            ASSERT_EQ(log.size(), lines);
            const std::string& line = log.back();
            const std::string request =
                " client=127.0.0.1 request=\"GET /vexu.dll?" + c.query + " HTTP/1.1\" ";
            EXPECT_NE(line.find(request + c.words), std::string::npos) << line;
        }
    }

    // Refusals of the host itself, and a client's text that tries to forge a line.
    {
        connection c(host.port());
        ASSERT_TRUE(
            c.send("GET /vexu.dll?a\"b HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                   "Connection: close\r\n\r\n"));
        auto answer = c.read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 413u);
    }
    {
        connection c(host.port());
        ASSERT_TRUE(c.send("BREW /\x01x\r\n\r\n"));
        auto answer = c.read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400u);
    }
    // Each line is written once its answer has gone out, so these two may come
    // in either order.
    auto log = host.error_lines(lines + 2);
    ASSERT_EQ(log.size(), lines + 2);
    const std::string last_two = log[lines] + "\n" + log[lines + 1];
    EXPECT_NE(last_two.find(" request=\"GET /vexu.dll?a\\\"b HTTP/1.1\" status=413 "
                            "cause=body-too-large ms="),
              std::string::npos)
        << last_two;
    EXPECT_NE(last_two.find(" request=- status=400 cause=bad-request ms="), std::string::npos)
        << last_two;

    const samples counts = host.scrape_after(std::size(cases) + 2);
    for (const Case& c : cases) {
        EXPECT_EQ(value(counts, c.series), 1) << c.series;
    }
    EXPECT_EQ(value(counts, per_server("vexu_backend_forwarded_total", "stalling")), 1);
    EXPECT_EQ(value(counts, failures("closing", "timeout")), 0);
    EXPECT_EQ(value(counts, requests(502)), 6);
    EXPECT_EQ(value(counts, requests(413)), 1);
    EXPECT_EQ(value(counts, "vexu_backend_exchange_duration_seconds_count{server=\"silent\"}"), 1);
    // The exchange that waited for its deadline is in a bucket of a second or more.
    EXPECT_EQ(value(counts,
                    "vexu_backend_exchange_duration_seconds_bucket{le=\"0.5\",server=\"silent\"}"),
              0);
    // The connection that sent BREW got no method of its own: the request was not read.
    EXPECT_EQ(value(counts, requests(400, "other")), 1);
}

TEST(FailureLog, AFullQueueIsLoggedAndCounted) {
    scripted_backend slow(Accepting().sleep(std::chrono::milliseconds(1500)).end());
    observed_host host(Section("slow", "127.0.0.1", slow.port()),
                       {"--threads", "1", "--queue", "0"});
    ASSERT_NE(host.status_port, 0);
    std::thread first([&] { EXPECT_EQ(host.get("/vexu.dll?name=slow")->status, 200u); });
    EXPECT_TRUE(wait_connected(slow));
    auto refused = host.get("/vexu.dll?name=slow");
    first.join();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503u);
    auto log = host.error_lines(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("status=503 cause=queue-full ms="), std::string::npos) << log[0];
    const samples counts = host.scrape_after(2);
    EXPECT_EQ(value(counts, requests(503)), 1);
    EXPECT_EQ(value(counts, per_server("vexu_backend_relayed_total", "slow")), 1);
    EXPECT_EQ(value(counts, per_server("vexu_backend_busy_total", "slow")), 0);
}

//------------------------------------------------------------------------------

TEST(StatusListener, CountsUnderAMixedLoadEqualWhatWasSent) {
    scripted_backend ok(Accepting().text("Content-Type: text/plain\r\n").text("fine").end());
    scripted_backend busy(script().pending(9).read(1));
    scripted_backend closing(Accepting().text("A: 1\r\n").close());
    temp_dir access;
    observed_host host(Section("ok", "127.0.0.1", ok.port()) +
                           Section("busy", "127.0.0.1", busy.port()) +
                           Section("closing", "127.0.0.1", closing.port()),
                       {"--access-log", access.file("access.log")});
    ASSERT_NE(host.status_port, 0);

    // Query -> status; every client sends each of them rounds times.
    const std::vector<std::pair<std::string, unsigned>> mix = {
        {"/vexu.dll?name=ok&k=v", 200},  {"/vexu.dll?name=ok", 200},
        {"/vexu.dll?name=busy", 503},    {"/vexu.dll?name=closing", 502},
        {"/vexu.dll?name=nowhere", 404}, {"/vexu.dll?Copyright", 200},
    };
    constexpr int clients = 8;
    constexpr int rounds = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> load;
    for (int t = 0; t < clients; ++t) {
        load.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                for (const auto& [target, status] : mix) {
                    auto answer = host.get(target);
                    if (!answer || answer->status != status) {
                        ++wrong;
                    }
                }
            }
        });
    }
    // Scrapes while the load runs parse as well.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(host.scrape().empty());
    }
    for (auto& thread : load) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);

    const double each = clients * rounds;
    const samples counts = host.scrape_after(each * mix.size());
    struct Expected {
        std::string series;
        double value;
    } const expected[] = {
        {requests(200), each * 3},
        {requests(503), each},
        {requests(502), each},
        {requests(404), each},
        {"vexu_http_request_duration_seconds_count", each * mix.size()},
        {per_server("vexu_backend_forwarded_total", "ok"), each * 2},
        {per_server("vexu_backend_relayed_total", "ok"), each * 2},
        {per_server("vexu_backend_busy_total", "busy"), each},
        {per_server("vexu_backend_forwarded_total", "busy"), each},
        {failures("closing", "closed"), each},
        {per_server("vexu_backend_relayed_total", "closing"), 0},
        {"vexu_backend_exchange_duration_seconds_count{server=\"ok\"}", each * 2},
        {"vexu_connections_accepted_total", each * mix.size()},
        {"vexu_requests_in_flight", 0},
        {"vexu_queue_depth", 0},
        {"vexu_workers_busy", 0},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(value(counts, e.series), e.value) << e.series;
    }
    EXPECT_EQ(host.error_lines(each * 2).size(), each * 2);

    // goaccess reads every line of the access log in its combined format.
    auto report =
        run_program({"/usr/bin/goaccess", access.file("access.log"), "--log-format=COMBINED",
                     "--no-global-config", "-o", access.file("report.json")});
    ASSERT_EQ(report.status, 0) << report.err;
    const std::string json = access.read("report.json");
    const std::string total = std::to_string(static_cast<int>(each * mix.size()));
    EXPECT_NE(json.find("\"total_requests\": " + total), std::string::npos) << json.substr(0, 600);
    EXPECT_NE(json.find("\"valid_requests\": " + total), std::string::npos);
    EXPECT_NE(json.find("\"failed_requests\": 0"), std::string::npos);
}

TEST(StatusListener, PagesEscapeNamesAndTheMountKeepsItsAnswers) {
    scripted_backend ok(Accepting().end());
    observed_host host(Section("<b>&co", "127.0.0.1", ok.port()));
    ASSERT_NE(host.status_port, 0);
    ASSERT_EQ(host.get("/vexu.dll?name=%3Cb%3E%26co")->status, 400u);  // %26 splits the form
    ASSERT_EQ(host_test::exchange(host.port(),
                                  request_text("POST", "/vexu.dll",
                                               "Content-Type: application/x-www-form-urlencoded"
                                               "\r\nConnection: close\r\n",
                                               "name=<b>&co"))
                  ->status,
              400u);
    // The status paths are the listener's alone.
    EXPECT_EQ(host.get("/metrics")->status, 404u);
    EXPECT_EQ(host.status_get("/vexu.dll?Copyright")->status, 404u);

    auto page = host.status_get("/status");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->body.find("<b>"), std::string::npos);

    auto post = host_test::exchange(host.status_port,
                                    request_text("POST", "/metrics", "Connection: close\r\n", "x"));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405u);
    EXPECT_EQ(post->field("Allow"), "GET, HEAD");
}

// Names cut to the counters' room stay apart and UTF-8 (the page is parsed as such).
TEST(StatusListener, LongServerNamesKeepTheirOwnSeries) {
    scripted_backend busy(script().pending(9).read(1));
    observed_host host(Section(long_name_one, "127.0.0.1", busy.port()) +
                       Section(long_name_two, "127.0.0.1", busy.port()));
    ASSERT_NE(host.status_port, 0);
    for (const std::string* name :
         {&long_name_query_one, &long_name_query_one, &long_name_query_two}) {
        ASSERT_EQ(host.get("/vexu.dll?name=" + *name)->status, 503u);
    }
    const auto counts = samples_from(host.scrape_after(3), "vexu_backend_busy_total{server=\"aaaa");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts.begin()->second + std::next(counts.begin())->second, 3);
    EXPECT_NE(counts.begin()->second, std::next(counts.begin())->second);
}

TEST(StatusListener, HealthzTurns503WhenTheHostStops) {
    scripted_backend slow(Accepting().sleep(std::chrono::milliseconds(1500)).end());
    observed_host host(Section("slow", "127.0.0.1", slow.port()));
    ASSERT_NE(host.status_port, 0);
    auto healthy = host.status_get("/healthz");
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 200u);

    std::thread request([&] { EXPECT_EQ(host.get("/vexu.dll?name=slow")->status, 200u); });
    EXPECT_TRUE(wait_connected(slow));
    host.served->host->signal(SIGTERM);
    // Until the request in flight is done, the host still answers its status.
    std::optional<reply> stopping;
    for (int i = 0; i < 50 && !(stopping && stopping->status == 503); ++i) {
        stopping = host.status_get("/healthz");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->status, 503u);
    EXPECT_EQ(stopping->body, "stopping\n");
    request.join();
    EXPECT_EQ(host.served->host->wait_exit(), 0);
}

}  // namespace
}  // namespace host_test
