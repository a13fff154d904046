// The same requests to vexu-httpd and to Apache with mod_vexu, both serving
// build/vexu.so with one configuration: the answers must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apache_server.h"
#include "support/http_client.h"

namespace apache_test {
namespace {

using host_test::exchange;
using host_test::request_text;

// The sections demo and full name the same echo backend and differ in maxpending: with -1 even a
// pending count of 0 is too many, so full gives its busy message while demo relays. down points to
// a port that refuses connections. Both hosts get this same text, so any difference in their
// answers comes from the host.
std::string shared_ini(std::uint16_t echo_port, std::uint16_t refusing_port) {
    std::string echo = std::to_string(echo_port);
    return "[demo]\r\nserver=127.0.0.1, " + echo + "\r\ntimeout=5\r\nmessage=\"Demo is busy\"\r\n" +
           "[full]\r\nserver=127.0.0.1, " + echo +
           "\r\nmaxpending=-1\r\nmessage=\"Full, try later\"\r\n" + "[down]\r\nserver=127.0.0.1, " +
           std::to_string(refusing_port) + "\r\ntimeout=2\r\nmessage=\"Down for now\"\r\n";
}

struct exchange_case {
    const char* what;
    std::string request;
    // Checked against both hosts, so that two answers which agree but are both wrong still fail.
    unsigned status;
};

// Once with each echo backend: vexu-echo and the Python kit's echo.py.
class ApacheBinding : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ApacheBinding, AnswersAsVexuHttpdDoes) {
    if (under_thread_sanitizer()) {
        GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
    }
    // Runs the backend with the command given by the test parameter. It must outlive both hosts'
    // requests, so it is declared before them. A port of 0 means it did not come up.
    echo_backend echo(GetParam());
    ASSERT_NE(echo.port(), 0);
    host_test::refusing_port refusing;
    std::string ini = shared_ini(echo.port(), refusing.port());
    host_test::served_module ours(host_test::real_module_path(), {}, ini);
    ASSERT_TRUE(ours.host->started()) << ours.host->error_output();
    apache_setup setup;
    setup.ini = ini;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    const std::string close = "Connection: close\r\n";
    const std::string form = close + "Content-Type: application/x-www-form-urlencoded\r\n";
    // The order matters: further down cases[7] is taken as the busy answer and cases.back() as the
    // large one. A new case must go between those two, or the index there must change.
    const std::vector<exchange_case> cases = {
        {"list of servers", request_text("GET", "/vexu.dll?ListServer", close), 200},
        {"version page", request_text("GET", "/vexu.dll?Copyright", close), 200},
        {"path info", request_text("GET", "/vexu.dll/more/path?Copyright", close), 200},
        {"parameter count", request_text("GET", "/vexu.dll?ListServer&x", close), 400},
        {"unknown command", request_text("POST", "/vexu.dll?Nope", form, "a=b"), 501},
        {"gateway GET", request_text("GET", "/vexu.dll?name=demo&k=v&e=%3Cb%3E", close), 200},
        {"gateway POST", request_text("POST", "/vexu.dll", form, "name=demo&k=v+w&n=%41"), 200},
        {"busy answer", request_text("GET", "/vexu.dll?name=full&k=v", close), 503},
        {"transport failure", request_text("GET", "/vexu.dll?name=down", close), 502},
        {"unknown server", request_text("GET", "/vexu.dll?name=nobody", close), 404},
        {"first field not name", request_text("GET", "/vexu.dll?k=v&name=demo", close), 400},
        {"no query", request_text("GET", "/vexu.dll", close), 400},
        {"refused method", request_text("PUT", "/vexu.dll?Copyright", close, "x=1"), 405},
        {"relayed answer over 8 KiB",
         request_text("POST", "/vexu.dll", form, "name=demo&big=" + std::string(20000, 'x')), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto mine = exchange(ours.port(), c.request);
        auto theirs = exchange(apache.port(), c.request);
        ASSERT_TRUE(mine);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(mine->status, c.status) << mine->body;
        EXPECT_EQ(theirs->status, c.status) << theirs->body;
        EXPECT_EQ(theirs->reason, mine->reason);
        // A missing field reads as an empty string, so the count is compared too: it tells no
        // Content-Type from an empty one.
        EXPECT_EQ(theirs->count("Content-Type"), mine->count("Content-Type"));
        EXPECT_EQ(theirs->field("Content-Type"), mine->field("Content-Type"));
        EXPECT_EQ(theirs->body, mine->body);
        // One piece with its length, however long.
        EXPECT_EQ(theirs->field("Content-Length"), std::to_string(theirs->body.size()));
        EXPECT_EQ(theirs->count("Transfer-Encoding"), 0u);
    }
    // Makes sure the large case really was large. The 20000 letters come back in the echo, so the
    // loop above compared a relayed answer well beyond 8 KiB.
    auto large = exchange(apache.port(), cases.back().request);
    ASSERT_TRUE(large);
    EXPECT_GT(large->body.size(), 20000u);

    // The busy answer carries no type, so none may be guessed from ".dll".
    auto busy = exchange(apache.port(), cases[7].request);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->count("Content-Type"), 0u) << busy->raw_header;
    EXPECT_EQ(busy->body, "Full, try later");

    // Each answer that the gateway counts left one line in its own busy log.
    auto lines = [](const std::string& log) { return std::count(log.begin(), log.end(), '\n'); };
    // vexu-httpd received each case once and has two lines. Apache also received the two requests
    // after the loop: the large one is relayed normally and adds no line, while the repeated busy
    // one adds the third.
    EXPECT_EQ(lines(apache.drive_file("Busy.log")), 3) << apache.drive_file("Busy.log");
    EXPECT_EQ(lines(ours.drive.read("Busy.log")), 2) << ours.drive.read("Busy.log");
    EXPECT_TRUE(apache.stop());
}

// The names replace the default numbering of the instances. They may hold only letters and digits,
// since they become part of the test names, and their order follows the two commands above.
INSTANTIATE_TEST_SUITE_P(EchoBackends, ApacheBinding,
                         ::testing::Values(host_test::echo_command(), host_test::echo_py_command()),
                         [](const auto& info) {
                             return info.index == 0 ? std::string("VexuEcho")
                                                    : std::string("EchoPy");
                         });

TEST(ApacheMethods, OtherMethodsAreNotAllowedInBothHosts) {
    if (under_thread_sanitizer()) {
        GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
    }
    // No backend is started for this section. A refused method must be answered without contacting
    // one.
    const std::string ini = "[demo]\r\nserver=127.0.0.1, 9\r\n";
    host_test::served_module ours(host_test::real_module_path(), {}, ini);
    ASSERT_TRUE(ours.host->started()) << ours.host->error_output();
    apache_setup setup;
    setup.ini = ini;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    // Each method is sent to the version page, which answers 200 to a GET, so the method alone is
    // the cause of the 405.
    for (const char* method : {"PUT", "DELETE", "OPTIONS", "HEAD", "PATCH"}) {
        for (std::uint16_t port : {ours.port(), apache.port()}) {
            SCOPED_TRACE(std::string(method) + (port == ours.port() ? " vexu-httpd" : " Apache"));
            host_test::connection c(port);
            ASSERT_TRUE(
                c.send(request_text(method, "/vexu.dll?Copyright", "Connection: close\r\n")));
            // An answer to HEAD may announce a length but never carries a body. The reader has to
            // be told, or it could wait for bytes that do not come.
            auto answer = c.read_reply(std::string_view(method) == "HEAD");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 405u);
            EXPECT_EQ(answer->reason, "Method Not Allowed");
            EXPECT_EQ(answer->field("Allow"), "GET, POST");
            // A second Allow field would mean that the module and its host had each added one.
            EXPECT_EQ(answer->count("Allow"), 1u);
            EXPECT_EQ(answer->body, "");
        }
    }
    EXPECT_TRUE(apache.stop());
}

}  // namespace
}  // namespace apache_test
