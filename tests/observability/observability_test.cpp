// What an operator sees of vexu-httpd serving vexu.so: the error log's line and
// the status listener's counts for each way a request can fail, counts that
// match a mixed load, the access log read by goaccess, /status and /healthz.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

// The parser, compiled into this test.
#include <boost/json/src.hpp>

#include <algorithm>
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
#include "gateway/forwarder_fixture.h"
#include "support/eventually.h"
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

// A series the page does not have gives -1, as the check on requests(500) in the client-closed
// test relies on. An expected 0 therefore proves that the series is there and has counted nothing.
double value(const samples& counts, const std::string& series) {
    return sample_value(counts, series);
}

// Splits at newlines and drops them. Text after the last newline counts as a line too, so a line
// without its newline yet is included, and empty text gives no lines.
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
    // Starts the host with the caller's options first and the fixed ones after them. Port 0 lets
    // the system choose the status port, which is then read from the line the host prints. A
    // constructor cannot use gtest's ASSERT macros, so a failure is recorded and status_port stays
    // 0; that is why the tests check it for 0 before they go on.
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
        // rfind with position 0 can match only at the start of the line, so this is a starts-with
        // test.
        if (!line || line->rfind(prefix, 0) != 0) {
            ADD_FAILURE() << "no status line: " << line.value_or("(none)");
            return;
        }
        // stoi stops at the first character that is no digit, so text after the port does not
        // matter.
        status_port = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
    }
    // Makes a proper stop part of every test that started a host: a stop that fails adds a failure
    // to the test. A host that did not start is left alone, since the constructor has already
    // reported it.
    ~observed_host() {
        if (served && served->host->started()) {
            EXPECT_TRUE(served->host->stop());
        }
    }

    std::uint16_t port() const { return served->port(); }

    // Sends Connection: close, so each call takes a connection of its own. The mixed-load test
    // relies on this when it expects as many accepted connections as requests.
    std::optional<reply> get(const std::string& target) const {
        return host_test::exchange(port(), request_text("GET", target, "Connection: close\r\n"));
    }
    // The same request to the status listener. These requests are not among those counted: the
    // mixed-load test scrapes several times and still expects the totals to equal what it sent to
    // the main port.
    std::optional<reply> status_get(const std::string& target) const {
        return host_test::exchange(status_port,
                                   request_text("GET", target, "Connection: close\r\n"));
    }

    // /metrics as the Prometheus client's parser reads it.
    std::optional<std::string> metrics_page() const {
        // No answer, or one that is not 200, gives nullopt and no test failure here, which leaves
        // the caller to decide. A wrong content type does fail the test, but the page is still
        // returned.
        auto page = status_get("/metrics");
        if (!page || page->status != 200) {
            return std::nullopt;
        }
        EXPECT_EQ(page->field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return page->body;
    }
    // One scrape of the moment, without waiting. It suits values read while a request is in
    // flight. A page that cannot be had fails the test and gives an empty map, for which value
    // finds no series.
    samples scrape() const {
        auto page = metrics_page();
        EXPECT_TRUE(page);
        return page ? parse_metrics_page(*page, logs) : samples{};
    }
    // Scrapes until the host has counted total requests. Tests use it after their last request,
    // since a client can hold its answer before the host has counted it; a plain scrape could then
    // read one too few.
    samples scrape_after(double total) const {
        return scrape_until_counted([this] { return metrics_page(); }, total, logs);
    }

    // The error log's lines once there are count of them.
    std::vector<std::string> error_lines(std::size_t count) const {
        // Each try reads the whole file again and replaces lines, so what is returned is the last
        // reading even when the wait ran out. There may be more than count lines or fewer, so
        // callers compare the size exactly to catch a surplus line as well as a lacking one.
        std::vector<std::string> lines;
        host_test::eventually(
            [&] { return (lines = lines_of(logs.read("errors.log"))).size() >= count; },
            "the error log's lines");
        return lines;
    }

    // Declared before served, so it is destroyed after it: the directory with the error log is
    // still there while the host stops and writes its last lines.
    temp_dir logs;
    std::optional<served_module> served;
    // Stays 0 until the host has started and has named its status port.
    std::uint16_t status_port = 0;
};

// Waits (bounded) until the gateway has connected to the backend.
bool wait_connected(const scripted_backend& backend) {
    // Tests call this before they send a second request, signal the host or close the client, so
    // that the first request is known to have reached the backend by then.
    return static_cast<bool>(host_test::eventually([&] { return backend.connection_count() > 0; },
                                                   "the gateway at the backend"));
}

// The whole text is the key looked up in the samples, so the labels must stand in the page's
// order, cause before server. failures("closing", "closed") gives
// vexu_backend_failures_total{cause="closed",server="closing"}.
std::string failures(const std::string& server, const std::string& cause) {
    return "vexu_backend_failures_total{cause=\"" + cause + "\",server=\"" + server + "\"}";
}

// For the series whose only label is the server. The name goes in as it is, without escaping, so
// it suits names without quotes or backslashes.
std::string per_server(const std::string& name, const std::string& server) {
    return name + "{server=\"" + server + "\"}";
}

// requests(502) gives vexu_http_requests_total{code="502",method="GET"}. The method is part of the
// key, so a request refused before its method was read has to be looked up under "other".
std::string requests(unsigned code, const std::string& method = "GET") {
    return "vexu_http_requests_total{code=\"" + std::to_string(code) + "\",method=\"" + method +
           "\"}";
}

//------------------------------------------------------------------------------

TEST(FailureLog, EachCauseGivesOneLineAndOneCount) {
    refusing_port refusing;
    scripted_backend ok(Accepting().text("Content-Type: text/plain\r\n").text("fine").end());
    // Sends the pending count and reads, but never accepts: the gateway answers 503 and logs
    // pending=9 and the 4 bytes it received.
    scripted_backend busy(script().pending(9).read(1));
    scripted_backend closing(Accepting().close());
    // The 4 bytes that the closing backend also sends, and two 32-bit numbers after them, make the
    // bytes=12 expected in the log line. The answer's status is already 200 although the exchange
    // counts as failed.
    scripted_backend bad_record(Accepting().send_i32(9).send_i32(0).close());
    // Sends nothing at all, which is logged as no-pending-count with 0 bytes. The stalling backend
    // below does accept first and then goes quiet, so its cause is timeout with 4 bytes.
    scripted_backend silent(script().hold());
    scripted_backend stalling(Accepting().hold());
    // The 8192 bytes of content exceed the --max-response of 4096 given below, so the answer is a
    // 500. How many bytes had arrived by then is not fixed, and the words expected for this case
    // stop at "bytes=".
    scripted_backend large(Accepting().text("A: 1\r\n").binary(std::string(8192, 'x')).end());
    vexu::backend::unaccepting_listener unaccepting;
    // The maxconn line follows the last section and so belongs to "full" alone. That server shares
    // the port of "ok", which does accept, so its 503 comes from the limit of 0 and not from the
    // backend.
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
    // Both limits are small enough for a test to exceed: 4096 for the large backend's answer, and
    // 64 for the request further down that declares a body of 100.
    observed_host host(ini, {"--max-response", "4096", "--max-body", "64"});
    ASSERT_NE(host.status_port, 0);

    // Request -> status, the error line's words after the request, and the count.
    struct Case {
        // Also tells the cases apart in the log, as each query names another server and each
        // server fails in one way only.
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
    // The error lines expected so far. Of the 11 cases only "ok" writes none, so it ends at 10.
    std::size_t lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The requests go one at a time, each after the line of the one before it has been seen,
        // so the last line of the log belongs to this case.
        auto answer = host.get("/vexu.dll?" + c.query);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (!c.words.empty()) {
            auto log = host.error_lines(++lines);
            // An exact count: a line too many fails here too. Had the "ok" request written one,
            // the next case would find two lines where it expects one.
            ASSERT_EQ(log.size(), lines);
            const std::string& line = log.back();
            const std::string request =
                " client=127.0.0.1 request=\"GET /vexu.dll?" + c.query + " HTTP/1.1\" ";
            // The request and the words after it are searched for as one text, so a field added or
            // moved between them fails the case. The words end at "ms=" at the latest, since the
            // time differs from run to run.
            EXPECT_NE(line.find(request + c.words), std::string::npos) << line;
        }
    }

    // Refusals of the host itself, and a client's text that tries to forge a line.
    {
        // Declares a body of 100 bytes against the limit of 64 and sends none of it, so the 413
        // must come from the declared length. The quote in the target must reach the log as \", or
        // it would end the request field early.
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
        // The escape \x01 ends before the x, which is no hexadecimal digit, so the path holds one
        // control byte. No request can be read from this, and the log line shows a dash in its
        // place.
        ASSERT_TRUE(c.send("BREW /\x01x\r\n\r\n"));
        auto answer = c.read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400u);
    }
    // Each line is written once its answer has gone out, so these two may come
    // in either order.
    auto log = host.error_lines(lines + 2);
    // Checked before log is indexed below, since error_lines also returns when its wait has run
    // out with fewer lines.
    ASSERT_EQ(log.size(), lines + 2);
    // Joined so that each of the two expected texts may be found in either line.
    const std::string last_two = log[lines] + "\n" + log[lines + 1];
    EXPECT_NE(last_two.find(" request=\"GET /vexu.dll?a\\\"b HTTP/1.1\" status=413 "
                            "cause=body-too-large ms="),
              std::string::npos)
        << last_two;
    EXPECT_NE(last_two.find(" request=- status=400 cause=bad-request ms="), std::string::npos)
        << last_two;

    // 11 cases and the two refusals, 13 requests in all. Both refusals are counted as requests
    // although neither reached a backend.
    const samples counts = host.scrape_after(std::size(cases) + 2);
    for (const Case& c : cases) {
        // Every case has a series of its own, so 1 shows both that its failure was counted and
        // that no other case was counted in its place.
        EXPECT_EQ(value(counts, c.series), 1) << c.series;
    }
    // A request counts as forwarded even when its exchange then fails.
    EXPECT_EQ(value(counts, per_server("vexu_backend_forwarded_total", "stalling")), 1);
    // 0 and not -1: a cause that has not occurred for this server still has its series.
    EXPECT_EQ(value(counts, failures("closing", "timeout")), 0);
    // The six are refused, unaccepting, junk, closing, silent and stalling. The bad record had
    // already been answered with 200, and the answer that was too large gave 500.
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

// Fills the host's only place with a request held at the backend, so that a second one must be
// refused. The order matters: if the gate opened before the second request was sent, both could be
// served.
TEST(FailureLog, AFullQueueIsLoggedAndCounted) {
    // The backend answers the first request once the second has been refused.
    scripted_backend slow(Accepting().await_gate().end());
    // One worker and no queue leave room for a single request.
    observed_host host(Section("slow", "127.0.0.1", slow.port()),
                       {"--threads", "1", "--queue", "0"});
    ASSERT_NE(host.status_port, 0);
    std::thread first([&] { EXPECT_EQ(host.get("/vexu.dll?name=slow")->status, 200u); });
    // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
    // ends the whole test program. The checks that may return come after the join.
    EXPECT_TRUE(wait_connected(slow));
    auto refused = host.get("/vexu.dll?name=slow");
    // Opened whatever the second request gave, because the first thread cannot end before it.
    slow.open_gate();
    first.join();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503u);
    auto log = host.error_lines(1);
    ASSERT_EQ(log.size(), 1u);
    // No server stands between status and cause: the host itself refused the request before any
    // backend was involved.
    EXPECT_NE(log[0].find("status=503 cause=queue-full ms="), std::string::npos) << log[0];
    const samples counts = host.scrape_after(2);
    EXPECT_EQ(value(counts, requests(503)), 1);
    EXPECT_EQ(value(counts, per_server("vexu_backend_relayed_total", "slow")), 1);
    // The host's own 503 must not be charged to the backend as a busy answer, although its status
    // is the same.
    EXPECT_EQ(value(counts, per_server("vexu_backend_busy_total", "slow")), 0);
}

//------------------------------------------------------------------------------

TEST(StatusListener, CountsUnderAMixedLoadEqualWhatWasSent) {
    // Three backends, each giving one outcome however often it is asked: relayed, busy, and closed
    // before the end of the answer. That makes the totals exact whatever the order in which the
    // clients' requests arrive.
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
    // The client threads only add to this counter; the one check is made after they have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> load;
    // Each of the 8 threads sends the six requests 25 times, one after the other, which makes 200
    // of each kind and 1200 in all.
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
    // The threads use host, mix and wrong by reference, so they must have ended before any ASSERT
    // can leave the test.
    for (auto& thread : load) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);

    // 8 * 25 = 200 requests of each kind. The samples are doubles as well, and whole numbers of
    // this size are exact in them, so comparing for equality is sound.
    const double each = clients * rounds;
    // Waits for all 1200, so that the gauges below are read when no request is left.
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
    // 200 is the answer to three of the six kinds, so its count is 600. Two kinds go to "ok",
    // which gives 400 forwarded. A busy backend counts as forwarded as well, while one that closes
    // early is not counted as relayed. The three gauges must be back at 0.
    for (const auto& e : expected) {
        EXPECT_EQ(value(counts, e.series), e.value) << e.series;
    }
    // Busy and closing write an error line each time, 2 * 200 = 400. The 404 for an unknown name
    // writes none, and the exact comparison would show it.
    EXPECT_EQ(host.error_lines(each * 2).size(), each * 2);

    // goaccess reads every line of the access log in its combined format.
    auto report =
        run_program({"/usr/bin/goaccess", access.file("access.log"), "--log-format=COMBINED",
                     "--no-global-config", "-o", access.file("report.json")});
    // Checked first, since a failed run may leave no report to read.
    ASSERT_EQ(report.status, 0) << report.err;
    const std::string json = access.read("report.json");
    const std::string total = std::to_string(static_cast<int>(each * mix.size()));
    // The numbers are searched for as text: "total_requests": 1200. The start of the report is
    // printed when it is not found.
    EXPECT_NE(json.find("\"total_requests\": " + total), std::string::npos) << json.substr(0, 600);
    EXPECT_NE(json.find("\"valid_requests\": " + total), std::string::npos);
    // Together with the valid count above, this shows that no line was skipped as unreadable.
    EXPECT_NE(json.find("\"failed_requests\": 0"), std::string::npos);

    // With the manual's format line, goaccess reads the microseconds field too.
    auto timed = run_program({"/usr/bin/goaccess", access.file("access.log"),
                              "--log-format=%h %^[%d:%t %^] \"%r\" %s %b \"%R\" \"%u\" %D %^",
                              "--date-format=%d/%b/%Y", "--time-format=%T", "--no-global-config",
                              "-o", access.file("timed.json")});
    ASSERT_EQ(timed.status, 0) << timed.err;
    // Parsed this time, because the name "total" alone would not tell which of the nested values
    // was found.
    const auto parsed = boost::json::parse(access.read("timed.json"));
    // to_number converts whichever kind of number the parser stored, integer or floating point.
    EXPECT_EQ(parsed.at("general").at("valid_requests").to_number<double>(), each * mix.size());
    // The sum of the times served. It can be above 0 only if goaccess took the %D field from the
    // lines.
    EXPECT_GT(parsed.at("requests")
                  .at("metadata")
                  .at("cumts")
                  .at("total")
                  .at("value")
                  .to_number<double>(),
              0);
}

TEST(StatusListener, PagesEscapeNamesAndTheMountKeepsItsAnswers) {
    scripted_backend ok(Accepting().end());
    // A server name with characters that mean something in HTML, as the status page must show
    // every configured server.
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
    // The separation holds both ways: the module's mount is not served on the status listener
    // either.
    EXPECT_EQ(host.status_get("/vexu.dll?Copyright")->status, 404u);

    auto page = host.status_get("/status");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->field("Content-Type"), "text/html; charset=utf-8");
    // The configured name contains this very text, so its absence shows that the page escapes
    // names.
    EXPECT_EQ(page->body.find("<b>"), std::string::npos);

    // The status paths are only for reading, and HTTP requires a 405 to name the methods that are
    // allowed.
    auto post = host_test::exchange(host.status_port,
                                    request_text("POST", "/metrics", "Connection: close\r\n", "x"));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405u);
    EXPECT_EQ(post->field("Allow"), "GET, HEAD");
}

// Names cut to the counters' room stay apart and UTF-8 (the page is parsed as such).
TEST(StatusListener, LongServerNamesKeepTheirOwnSeries) {
    // Both long names lead to the same busy backend, so only the name can keep their counts apart.
    scripted_backend busy(script().pending(9).read(1));
    observed_host host(Section(long_name_one, "127.0.0.1", busy.port()) +
                       Section(long_name_two, "127.0.0.1", busy.port()));
    ASSERT_NE(host.status_port, 0);
    // The first name twice and the second once. The different numbers let the checks below notice
    // a mix-up.
    for (const std::string* name :
         {&long_name_query_one, &long_name_query_one, &long_name_query_two}) {
        ASSERT_EQ(host.get("/vexu.dll?name=" + *name)->status, 503u);
    }
    const auto counts = samples_from(host.scrape_after(3), "vexu_backend_busy_total{server=\"aaaa");
    // Had both names been cut to the same label, there would be one series here.
    ASSERT_EQ(counts.size(), 2u);
    // The map orders the two by their cut names, so which comes first is left open: 2 + 1 and 1 +
    // 2 both pass, while the next check rules out equal counts.
    EXPECT_EQ(counts.begin()->second + std::next(counts.begin())->second, 3);
    EXPECT_NE(counts.begin()->second, std::next(counts.begin())->second);
}

// Holds a request at the backend while the host is told to stop. That request keeps the host
// running long enough for its status to be asked, so the gate may open only after the 503 has been
// seen.
TEST(StatusListener, HealthzTurns503WhenTheHostStops) {
    // The request in flight ends once the stopping host has said so.
    scripted_backend slow(Accepting().await_gate().end());
    observed_host host(Section("slow", "127.0.0.1", slow.port()));
    ASSERT_NE(host.status_port, 0);
    auto healthy = host.status_get("/healthz");
    ASSERT_TRUE(healthy);
    EXPECT_EQ(healthy->status, 200u);

    // On a thread of its own, as the answer comes only after the gate opens. It must still be a
    // 200: a stopping host finishes what it has begun.
    std::thread request([&] { EXPECT_EQ(host.get("/vexu.dll?name=slow")->status, 200u); });
    EXPECT_TRUE(wait_connected(slow));
    // Sent only once the request has reached the backend; sent earlier, it could stop a host with
    // nothing in flight, which might be gone before it is asked.
    host.served->host->signal(SIGTERM);
    // Until the request in flight is done, the host still answers its status.
    std::optional<reply> stopping;
    EXPECT_TRUE(eventually(
        [&] { return (stopping = host.status_get("/healthz")) && stopping->status == 503; },
        "/healthz answering 503"));
    // Opened even if the 503 was never seen, since the thread could not be joined otherwise. The
    // checks that may leave the test follow the join.
    slow.open_gate();
    request.join();
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->status, 503u);
    EXPECT_EQ(stopping->body, "stopping\n");
    EXPECT_EQ(host.served->host->wait_exit(), 0);
}

//------------------------------------------------------------------------------

// The value of the one sample whose series starts with prefix; -1 for none.
double first_with(const samples& counts, const std::string& prefix) {
    // The samples are ordered by series, so the first key not below prefix is the first one that
    // starts with it, if there is one. The rfind at 0 tells that case from a later, unrelated
    // series. This allows a lookup when a label's value is not known to the test, such as the
    // compiler.
    auto found = counts.lower_bound(prefix);
    return found != counts.end() && found->first.rfind(prefix, 0) == 0 ? found->second : -1;
}

// promtool's lint of a metrics page: its output, empty when it finds nothing.
std::string promtool_findings(const std::string& page, const temp_dir& scratch) {
    // promtool reads the page from its standard input, hence the file and the shell that redirects
    // it.
    scratch.write("page.txt", page);
    auto checked = run_program(
        {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + scratch.file("page.txt")});
    // Warnings that leave the exit status at 0 are returned as well. A failed run always gives
    // some text, so it cannot pass for a page without findings even if promtool printed nothing.
    return checked.status == 0
               ? checked.out + checked.err
               : "exit " + std::to_string(checked.status) + ": " + checked.out + checked.err;
}

// A client that leaves before its answer is counted as 499 and not held against the server. The
// steps must keep their order: request at the backend, client closed and the close noticed, and
// only then the backend's answer.
TEST(ClientClosed, AClientThatLeavesIs499AndNoServerError) {
    scripted_backend slow(Accepting().await_gate().text("A: 1\r\n").text("late").end());
    refusing_port refusing;
    temp_dir access;
    observed_host host(Section("slow", "127.0.0.1", slow.port()) +
                           Section("refused", "127.0.0.1", refusing.port()),
                       {"--access-log", access.file("access.log")});
    ASSERT_NE(host.status_port, 0);
    // The module asks for the host's socket waits in its first call, so that the
    // next runs on the io thread, which then meets the client's close before the
    // backend's answer.
    EXPECT_EQ(host.get("/vexu.dll?name=refused")->status, 502u);
    {
        connection leaving(host.port());
        // Sent without Connection: close and without reading an answer, as this client leaves
        // before there is one.
        ASSERT_TRUE(leaving.send(request_text("GET", "/vexu.dll?name=slow", "")));
        ASSERT_TRUE(wait_connected(slow));
        // Waits until the close has been noticed; otherwise the gate below could let the answer
        // win.
        ASSERT_TRUE(leaving.close_and_wait_seen());
    }
    slow.open_gate();  // the backend answers only once the client has gone
    const samples counts = host.scrape_after(2);
    EXPECT_EQ(value(counts, requests(499)), 1);
    // -1 and not 0: no GET has been counted with 500, so the page does not even have the series.
    EXPECT_EQ(value(counts, requests(500)), -1);
    EXPECT_EQ(value(counts, "vexu_http_client_closed_total"), 1);
    // The backend did answer: its count is a relayed one.
    EXPECT_EQ(value(counts, per_server("vexu_backend_relayed_total", "slow")), 1);
    const std::string line = access.read("access.log");
    // The dash in the place of the byte count stands for an answer of which nothing was sent.
    EXPECT_NE(line.find("\"GET /vexu.dll?name=slow HTTP/1.1\" 499 - "), std::string::npos) << line;
    // Not a failure of the server's: no error log line. A failure after it is
    // logged, so the log has been written up to it.
    EXPECT_EQ(host.get("/vexu.dll?name=refused")->status, 502u);
    const auto errors = host.error_lines(2);
    // One line for each of the two refused requests. A line for the client that left would make
    // three.
    ASSERT_EQ(errors.size(), 2u);
    for (const std::string& error : errors) {
        EXPECT_NE(error.find("name=refused"), std::string::npos) << error;
    }
}

//------------------------------------------------------------------------------

TEST(DashboardMetrics, EveryServerAndTheHostHaveTheirSeriesFromTheStart) {
    // Follows the metrics through a host's life: before any request, with one exchange in flight,
    // after it, after a reload that succeeds and after one that is refused.
    scripted_backend quick(Accepting().text("A: 1\r\n").text("fine").end());
    scripted_backend slow(Accepting().await_gate().end());
    refusing_port refusing;
    // The maxconn line belongs to the last section, "capped". The server "never" gets no request
    // in this test.
    const std::string ini = Section("quick", "127.0.0.1", quick.port()) +
                            Section("never", "127.0.0.1", refusing.port()) +
                            Section("capped", "127.0.0.1", slow.port()) + "maxconn 3\n";
    temp_dir access;
    observed_host host(ini, {"--access-log", access.file("access.log")});
    ASSERT_NE(host.status_port, 0);

    // Before any request: every configured server, at zero.
    const auto page = host.metrics_page();
    ASSERT_TRUE(page);
    // Run on the first page, so the series that are still at zero must satisfy the lint too.
    EXPECT_EQ(promtool_findings(*page, host.logs), "");
    samples counts = parse_metrics_page(*page, host.logs);
    // Zeros and not missing series: value would give -1 for a server that appears only with its
    // first request.
    for (const std::string server : {"quick", "never", "capped"}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(value(counts, per_server("vexu_backend_forwarded_total", server)), 0);
        EXPECT_EQ(value(counts, failures(server, "connect-refused")), 0);
        EXPECT_EQ(value(counts, per_server("vexu_backend_sent_bytes_total", server)), 0);
        EXPECT_EQ(value(counts, per_server("vexu_backend_exchanges_in_flight", server)), 0);
        EXPECT_EQ(value(counts,
                        "vexu_backend_exchange_duration_seconds_bucket{le=\"0.0001\","
                        "server=\"" +
                            server + "\"}"),
                  0);
    }
    EXPECT_EQ(value(counts, per_server("vexu_backend_max_exchanges", "capped")), 3);
    // Looked up with count, as the point is that a server without a limit has no such series, not
    // that its value is 0.
    EXPECT_EQ(counts.count(per_server("vexu_backend_max_exchanges", "quick")), 0u);  // none set
    EXPECT_EQ(first_with(counts, "vexu_build_info{boost=\"1.81.0\",compiler=\""), 1);
    EXPECT_EQ(value(counts, "vexu_config_generation"), 0);
    EXPECT_EQ(value(counts, "vexu_reloads_total"), 0);
    // A Unix time in seconds. A zero or a time since boot would be far below the bound.
    EXPECT_GT(value(counts, "process_start_time_seconds"), 1.7e9);
    EXPECT_GT(value(counts, "process_resident_memory_bytes"), 0);
    // More than the three standard streams, since the host also has its listeners open.
    EXPECT_GT(value(counts, "process_open_fds"), 3);
    EXPECT_GT(value(counts, "process_max_fds"), value(counts, "process_open_fds"));
    EXPECT_GE(value(counts, "process_cpu_seconds_total"), 0);

    // Bytes each way, and an exchange in flight beside its limit.
    EXPECT_EQ(host.get("/vexu.dll?name=quick&k=v")->status, 200u);
    // The held exchange needs its own thread. From wait_connected until the gate opens, exactly
    // one exchange of "capped" is in flight.
    std::thread running([&] { EXPECT_EQ(host.get("/vexu.dll?name=capped")->status, 200u); });
    EXPECT_TRUE(wait_connected(slow));
    // A plain scrape: the held request is not finished, so waiting for a count of two would not
    // end.
    counts = host.scrape();
    EXPECT_EQ(value(counts, per_server("vexu_backend_exchanges_in_flight", "capped")), 1);
    EXPECT_EQ(value(counts, per_server("vexu_backend_exchanges_in_flight", "quick")), 0);
    slow.open_gate();
    running.join();
    // Two requests have finished, quick's and capped's. With both counted, the gauge must have
    // gone down again.
    counts = host.scrape_after(2);
    EXPECT_EQ(value(counts, per_server("vexu_backend_exchanges_in_flight", "capped")), 0);
    // As the gateway reported them in the access log.
    const std::string log = access.read("access.log");
    // Reads the number after the first " key=" in the log, or -1 if there is none. For "sent" it
    // skips 4 + 2 characters, the key with its blank and equals sign, and stod stops after the
    // number. The first match is in quick's line, because that request was done before capped's
    // could end.
    auto word = [&log](const std::string& key) {
        const auto at = log.find(" " + key + "=");
        return at == std::string::npos ? -1.0 : std::stod(log.substr(at + key.size() + 2));
    };
    // More than the length word alone, so the comparison below is not between two empty requests.
    EXPECT_GT(word("sent"), 4);
    EXPECT_EQ(value(counts, per_server("vexu_backend_sent_bytes_total", "quick")), word("sent"));
    EXPECT_EQ(value(counts, per_server("vexu_backend_received_bytes_total", "quick")),
              word("bytes"));

    // A reload that takes over names the servers it adds; one refused is counted.
    host.served->drive.write("vexu.ini", ini + Section("added", "127.0.0.1", quick.port()));
    // The file is written before the signal, and the scrape waits for the message on standard
    // error; otherwise it could still show the state before the reload.
    host.served->host->signal(SIGHUP);
    ASSERT_TRUE(host.served->host->wait_for_error_line("reloaded module"));
    counts = host.scrape();
    EXPECT_EQ(value(counts, "vexu_reloads_total"), 1);
    EXPECT_EQ(value(counts, "vexu_reload_failures_total"), 0);
    EXPECT_EQ(value(counts, "vexu_config_generation"), 1);
    EXPECT_GT(value(counts, "vexu_reload_last_success_timestamp_seconds"), 1.7e9);
    // The added server is there at zero before any request, as the others were at the start.
    EXPECT_EQ(value(counts, per_server("vexu_backend_forwarded_total", "added")), 0);
    // A section header that is never closed, which makes the host refuse the file.
    host.served->drive.write("vexu.ini", ini + "[broken\n");
    host.served->host->signal(SIGHUP);
    ASSERT_TRUE(host.served->host->wait_for_error_line("reload refused"));
    counts = host.scrape();
    // Counts attempts, so the refused reload makes it 2. The generation below stays at 1, because
    // the configuration from the first reload remains in force.
    EXPECT_EQ(value(counts, "vexu_reloads_total"), 2);
    EXPECT_EQ(value(counts, "vexu_reload_failures_total"), 1);
    EXPECT_EQ(value(counts, "vexu_config_generation"), 1);
}

//------------------------------------------------------------------------------

// Each line of a JSON log read with Python's json module (UTF-8 strictly), printed
// back with sorted keys; values that differ from run to run become "*", a
// time that has the documented form becomes true, and so does a count of bytes
// sent that is a number above the length word's 4. A line that does not parse
// makes it fail.
exit_result read_json_lines(const std::string& path) {
    static const char* const program = R"(
import json, re, sys
for line in open(sys.argv[1], encoding="utf-8", errors="strict"):
    o = json.loads(line)
    o["time"] = bool(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?[+-]\d{4}", o["time"]))
    for k in ("duration_us", "ms", "log_parameter"):
        if k in o:
            o[k] = "*"
    if "us" in o.get("exchange", {}):
        o["exchange"]["us"] = "*"
    if "sent" in o.get("exchange", {}):
        o["exchange"]["sent"] = type(o["exchange"]["sent"]) is int and o["exchange"]["sent"] > 4
    print(json.dumps(o, sort_keys=True))
)";
    // The path is passed as an argument and not pasted into the program, so it needs no quoting
    // for Python.
    return run_program({"/usr/bin/python3", "-c", program, path});
}

// Compares complete lines after the changing values have been replaced, so a field that is
// missing, added or renamed fails the test, and so does wrong escaping.
TEST(JsonLogs, EveryLineParsesAndHoldsTheFieldsOfTheTextLines) {
    scripted_backend ok(Accepting().text("A: 1\r\n").text("fine").end());
    refusing_port refusing;
    temp_dir access;
    observed_host host(
        Section("ok", "127.0.0.1", ok.port()) + Section("refused", "127.0.0.1", refusing.port()),
        {"--access-log", access.file("access.log"), "--access-log-format", "json",
         "--error-log-format", "json"});
    ASSERT_NE(host.status_port, 0);
    // Quotes, a backslash, a tab, UTF-8 and a byte that is not UTF-8.
    const std::string fields =
        "Referer: http://x/\"q\"\\\r\nUser-Agent: caf\xC3\xA9\t\xFF\r\nConnection: close\r\n";
    auto relayed = exchange(host.port(), request_text("GET", "/vexu.dll?name=ok&k=v", fields));
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->status, 200u);
    auto refused = host.get("/vexu.dll?name=refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 502u);
    // Both requests must have been counted before the access log is read. The samples themselves
    // are not needed.
    host.scrape_after(2);
    // Only the refused request is a failure, so there is one error line.
    ASSERT_EQ(host.error_lines(1).size(), 1u);

    const auto lines = read_json_lines(access.file("access.log"));
    ASSERT_EQ(lines.status, 0) << lines.err << access.read("access.log");
    // Both ports are chosen at run time and have to be put into the expected lines.
    const std::string port = std::to_string(ok.port());
    const std::string refused_port = std::to_string(refusing.port());
    // Sorted keys; the two requests may be logged in either order.
    const std::string relayed_line =
        R"({"bytes": )" + std::to_string(relayed->body.size()) +
        R"(, "duration_us": "*", "exchange": {"backend": "127.0.0.1:)" + port +
        R"(", "bytes": 34, "outcome": "relayed", "sent": true, "server": "ok", "us": "*"}, )"
        R"("log_parameter": "*", "method": "GET", "referer": "http://x/\"q\"\\", )"
        R"("remote": "127.0.0.1", "request": "GET /vexu.dll?name=ok&k=v HTTP/1.1", )"
        R"("status": 200, "time": true, "user_agent": "caf\u00e9\t\ufffd"})";
    const std::string refused_line =
        R"({"bytes": )" + std::to_string(refused->body.size()) +
        R"(, "duration_us": "*", "exchange": {"backend": "127.0.0.1:)" + refused_port +
        R"(", "bytes": 0, "cause": "connect-refused", "outcome": "failed", "server": "refused", )"
        R"("us": "*"}, "log_parameter": "*", "method": "GET", "referer": "", )"
        R"("remote": "127.0.0.1", "request": "GET /vexu.dll?name=refused HTTP/1.1", )"
        R"("status": 502, "time": true, "user_agent": ""})";
    const auto access_lines = lines_of(lines.out);
    // The two lines are then searched for one by one, as their order is not fixed.
    ASSERT_EQ(access_lines.size(), 2u) << lines.out;
    EXPECT_NE(std::find(access_lines.begin(), access_lines.end(), relayed_line), access_lines.end())
        << lines.out;
    EXPECT_NE(std::find(access_lines.begin(), access_lines.end(), refused_line), access_lines.end())
        << lines.out;

    const auto errors = read_json_lines(host.logs.file("errors.log"));
    ASSERT_EQ(errors.status, 0) << errors.err << host.logs.read("errors.log");
    // Compares the whole output with its newline, so a second error line would fail here as well.
    EXPECT_EQ(errors.out, R"({"backend": "127.0.0.1:)" + refused_port +
                              R"(", "bytes": 0, "cause": "connect-refused", )"
                              R"("client": "127.0.0.1", "ms": "*", )"
                              R"("request": "GET /vexu.dll?name=refused HTTP/1.1", )"
                              R"("server": "refused", "status": 502, "time": true})"
                              "\n");
}

// A loopback port that was free a moment ago, for a program that takes its
// port on its command line.
std::uint16_t free_port() {
    // Binds to port 0, lets the system choose, and asks with getsockname which port it was. The
    // socket never listens or connects, so closing it frees the port at once. Another program
    // could take the port before the caller does. Returns 0 if a step fails.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads the room it has from this variable and writes the address's size back.
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// A Prometheus server on loopback that scrapes one target every second.
class prometheus_server {
  public:
    // Writes the configuration before starting the program, which reads it at its start. Its data
    // also goes to dir, so dir must outlive this object. The test declares dir first, and
    // destruction in reverse order then stops Prometheus before the directory goes.
    prometheus_server(std::uint16_t target, const temp_dir& dir) : port_(free_port()) {
        dir.write("prometheus.yml",
                  "global:\n  scrape_interval: 1s\nscrape_configs:\n"
                  "  - job_name: vexu\n    static_configs:\n"
                  "      - targets: ['127.0.0.1:" +
                      std::to_string(target) + "']\n");
        process_.emplace(std::vector<std::string>{
            "/usr/bin/prometheus", "--config.file=" + dir.file("prometheus.yml"),
            "--storage.tsdb.path=" + dir.file("data"),
            "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
    }
    // SIGTERM asks for an orderly end, and waiting for it keeps the program from writing to the
    // directory while that is being removed.
    ~prometheus_server() {
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->wait_exit(), 0);
    }

    // The series an instant query gives: labels (without name, job and instance) and
    // value, once the query has status success; empty when it has no result.
    std::map<std::string, std::string> query(const std::string& expression) const {
        // The expression goes into the URL as it stands, so it must not contain a blank, an
        // ampersand or a plus sign.
        auto answer = host_test::get(port_, "/api/v1/query?query=" + expression);
        std::map<std::string, std::string> series;
        // No failure is recorded here: right after its start the server may not answer yet, and
        // query_until simply asks again.
        if (!answer || answer->status != 200) {
            return series;
        }
        boost::system::error_code ec;
        const boost::json::value parsed = boost::json::parse(answer->body, ec);
        // A body that is not JSON sets ec instead of throwing. Both this and an unsuccessful query
        // are real faults, unlike an answer that has not come yet, so they fail the test.
        if (ec || parsed.at("status") != "success") {
            ADD_FAILURE() << answer->body;
            return series;
        }
        for (const auto& sample : parsed.at("data").at("result").as_array()) {
            // Each label adds "name=value " with a blank after it, also after the last one.
            // Expected keys are therefore written "server=alpha ", and a result without further
            // labels has the empty key.
            std::string labels;
            for (const auto& [name, label] : sample.at("metric").as_object()) {
                if (name != "__name__" && name != "job" && name != "instance") {
                    labels += std::string(name) + "=" + std::string(label.as_string()) + " ";
                }
            }
            // Each value is a pair of a time and a number written as a string, so values are
            // compared as text: "1" and not 1.
            series[labels] = std::string(sample.at("value").as_array().at(1).as_string());
        }
        return series;
    }

    // Queries until the answer is expected, within the wait bound.
    ::testing::AssertionResult query_until(const std::string& expression,
                                           const std::map<std::string, std::string>& expected) {
        // The target is scraped once a second, so an answer may lag behind the host. The query is
        // repeated until the whole map is equal, which also means that no other series is in the
        // result. It is asked at least once, before the limit is looked at.
        const auto limit = std::chrono::steady_clock::now() + wait_bound;
        std::map<std::string, std::string> last;
        while ((last = query(expression)) != expected) {
            // Gives up early when the program has ended, since no further query could then
            // succeed.
            if (std::chrono::steady_clock::now() > limit || process_->ended()) {
                std::string seen;
                // Puts the last answer into the failure message, so that a wrong value can be told
                // from a missing series.
                for (const auto& [labels, value] : last) {
                    seen += "{" + labels + "} " + value + "; ";
                }
                return ::testing::AssertionFailure()
                       << expression << " gave: " << seen
                       << (process_->ended() ? "(prometheus has ended)" : "");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ::testing::AssertionSuccess();
    }

  private:
    std::uint16_t port_;
    // Optional so that the constructor can write the configuration first and start the program
    // afterwards.
    std::optional<background_process> process_;
};

TEST(DashboardMetrics, ARealPrometheusScrapesEveryServerFromTheStart) {
    scripted_backend ok(Accepting().text("A: 1\r\n").text("fine").end());
    refusing_port refusing;
    // The limit belongs to "beta", the last section, and "alpha" has none.
    observed_host host(Section("alpha", "127.0.0.1", ok.port()) +
                       Section("beta", "127.0.0.1", refusing.port()) + "maxconn 2\n");
    ASSERT_NE(host.status_port, 0);
    temp_dir dir;
    // Declared after host and dir and so destroyed first: the scrapes end before the host is
    // stopped.
    prometheus_server prometheus(host.status_port, dir);

    // Prometheus sets "up" to 1 for a target whose scrape succeeded. Its only labels, job and
    // instance, are left out by query, hence the empty key.
    EXPECT_TRUE(prometheus.query_until("up", {{"", "1"}}));
    // Both servers before any request, the limit of the one that has one, the
    // build and the process.
    EXPECT_TRUE(prometheus.query_until("vexu_backend_forwarded_total",
                                       {{"server=alpha ", "0"}, {"server=beta ", "0"}}));
    // The exact comparison also shows that "alpha" has no such series.
    EXPECT_TRUE(prometheus.query_until("vexu_backend_max_exchanges", {{"server=beta ", "2"}}));
    // count drops the labels, so the test need not know the compiler that the build series names.
    EXPECT_TRUE(prometheus.query_until("count(vexu_build_info)", {{"", "1"}}));
    EXPECT_TRUE(prometheus.query_until("count(process_start_time_seconds)", {{"", "1"}}));

    EXPECT_EQ(host.get("/vexu.dll?name=alpha")->status, 200u);
    EXPECT_EQ(host.get("/vexu.dll?name=beta")->status, 502u);
    // The refused request to "beta" counts as forwarded too, and the failure shows only in the
    // next query.
    EXPECT_TRUE(prometheus.query_until("vexu_backend_forwarded_total",
                                       {{"server=alpha ", "1"}, {"server=beta ", "1"}}));
    // The cause label comes before the server in the key, as in the answer. "alpha" stays in the
    // result with 0, since every server has the series from the start.
    EXPECT_TRUE(prometheus.query_until("vexu_backend_failures_total{cause=\"connect-refused\"}",
                                       {{"cause=connect-refused server=alpha ", "0"},
                                        {"cause=connect-refused server=beta ", "1"}}));
}

}  // namespace
}  // namespace host_test
