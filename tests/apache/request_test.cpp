// What the extension sees of a request served by Apache, and the limits the
// binding keeps, through the echo test module.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apache_server.h"
#include "body_digest.h"
#include "support/http_client.h"

namespace apache_test {
namespace {

using host_test::connection;
using host_test::exchange;
using host_test::request_text;

// Both limits go into the server's configuration and into the cases below, so that a changed value
// moves the tested boundaries with it.
constexpr std::size_t max_body = 200000;
constexpr std::size_t max_response = 300000;

// One Apache serves all tests of this suite. Its error log therefore gathers lines from all of
// them, so a test may look for its own line but not count lines, and no test may leave the server
// unable to serve the next one.
class ApacheRequests : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (under_thread_sanitizer()) {
            // The server pointer stays null here. SetUp skips each test before it would use the
            // pointer, and TearDownTestSuite checks it.
            return;
        }
        apache_setup setup;
        setup.extension = test_module_path("echo");
        setup.ini = "";
        // The second mount is written with a trailing slash, yet it must also answer for the bare
        // path, as the "mount itself" case checks.
        setup.mounts = "VexuMount /vexu.dll\nVexuMount /scripts/other.dll/\n";
        // The two-second timeout bounds how long a stalled body can hold a request, and thus how
        // long the 408 test takes. The two Location blocks lie below the mount, to show that
        // Apache's own rules still hold for paths the extension serves.
        setup.directives =
            "Timeout 2\n"
            "VexuMaxBody " +
            std::to_string(max_body) + "\nVexuMaxResponse " + std::to_string(max_response) +
            "\n"
            "<Location /vexu.dll/limited>\n  LimitRequestBody 1000\n</Location>\n"
            "<Location /vexu.dll/private>\n  Require all denied\n</Location>\n";
        server = std::make_unique<apache_server>(setup);
    }
    static void TearDownTestSuite() {
        if (server) {
            EXPECT_TRUE(server->stop());
            server.reset();
        }
    }
    void SetUp() override {
        if (under_thread_sanitizer()) {
            GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
        }
        ASSERT_TRUE(server->started()) << server->error_log() << server->early_errors();
    }
    static std::uint16_t port() { return server->port(); }

    static std::unique_ptr<apache_server> server;
};

std::unique_ptr<apache_server> ApacheRequests::server;

// Writes body in the HTTP chunked coding: the size of each piece in hexadecimal, then its bytes,
// then a zero chunk that ends the body. 100000 bytes in pieces of 7000 give 14 chunks headed 1b58
// and a last one of 2000 bytes headed 7d0. An empty body gives the end mark alone. piece must be
// above zero, or the loop would not advance.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string text;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        std::size_t n = std::min(piece, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        text += size + body.substr(at, n) + "\r\n";
    }
    return text + "0\r\n\r\n";
}

// Steps through the alphabet by 7, giving a, h, o, v, c and so on, and repeats after 26 letters.
// Neighbouring bytes differ, so lost or reordered data is likely to change the digest. Being
// letters only, the body can never contain the text "method=" that other tests search for.
std::string pattern(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return body;
}

TEST_F(ApacheRequests, TheRequestBlockHoldsWhatTheClientSent) {
    const std::string close = "Connection: close\r\n";
    const std::string big = pattern(150000);
    const std::string chunked_body = pattern(100000);
    struct block_case {
        const char* what;
        std::string request;
        std::vector<std::pair<std::string, std::string>> expected;
        std::string line = {};  // a line of the body, for the variables
    };
    // The extension gets at most 49152 bytes, 48 KiB, of the body up front. Of the 150000-byte
    // POST the other 100848 must be read later, and length and digest show that they arrive whole
    // and in order. For the chunked POST, total is the decoded length, 100000, without the chunk
    // headers. path_info arrives decoded, %20 as a space, and is (null) when nothing follows the
    // mount. A variable's size counts the terminating zero, so "seen" has size 5.
    const std::vector<block_case> cases = {
        {"GET without a body",
         request_text("GET", "/vexu.dll?a=1&b=2", close),
         {{"method", "GET"},
          {"query", "a=1&b=2"},
          {"path_info", "(null)"},
          {"total", "0"},
          {"available", "0"},
          {"content_type", ""},
          {"remote_addr", "127.0.0.1"}}},
        {"small POST",
         request_text("POST", "/vexu.dll", close + "Content-Type: text/plain\r\n", "name=x&y=z"),
         {{"method", "POST"},
          {"query", ""},
          {"total", "10"},
          {"available", "10"},
          {"body", "name=x&y=z"},
          {"content_type", "text/plain"}}},
        {"POST larger than the read-ahead",
         request_text("POST", "/vexu.dll?chunk=10000", close, big),
         {{"total", "150000"},
          {"available", "49152"},
          {"body_length", "150000"},
          {"body_fnv", test_module::body_digest(big)},
          {"read_error", ""}}},
        {"chunked POST",
         request_text("POST", "/vexu.dll", close + "Transfer-Encoding: chunked\r\n") +
             chunked(chunked_body, 7000),
         {{"total", "100000"},
          {"available", "49152"},
          {"body_length", "100000"},
          {"body_fnv", test_module::body_digest(chunked_body)}}},
        {"path info",
         request_text("GET", "/vexu.dll/a/b%20c?q", close),
         {{"path_info", "/a/b c"}, {"query", "q"}}},
        {"second mount", request_text("GET", "/scripts/other.dll/x", close), {{"path_info", "/x"}}},
        {"mount itself",
         request_text("GET", "/scripts/other.dll", close),
         {{"path_info", "(null)"}}},
        {"a header as a variable",
         request_text("GET", "/vexu.dll?var=HTTP_X_PROBE", close + "X-Probe: seen\r\n"),
         {},
         "var HTTP_X_PROBE ok=1 size=5 value=seen\n"},
        {"one of the server's own variables",
         request_text("GET", "/vexu.dll?var=REQUEST_SCHEME", close),
         {},
         "var REQUEST_SCHEME ok=1 size=5 value=http\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = exchange(port(), c.request);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200u) << reply->body;
        EXPECT_EQ(reply->field("Content-Type"), "text/plain");
        auto seen = reply->echo();
        for (const auto& [key, value] : c.expected) {
            EXPECT_EQ(seen[key], value) << key << " in\n" << reply->body;
        }
        // Cases without a line leave it empty, and an empty string is found in any body, so this
        // check then passes.
        EXPECT_NE(reply->body.find(c.line), std::string::npos) << reply->body;
    }
}

TEST_F(ApacheRequests, VariablesComeFromTheRequestAsApacheSeesIt) {
    auto from_other =
        exchange(port(), request_text("GET", "/vexu.dll", "Connection: close\r\n"), "127.0.0.2");
    ASSERT_TRUE(from_other);
    EXPECT_EQ(from_other->echo()["remote_addr"], "127.0.0.2");

    // A value that does not fit: the size needed, the buffer untouched.
    auto small = exchange(
        port(), request_text("GET", "/vexu.dll?var=REMOTE_ADDR&size=4", "Connection: close\r\n"));
    ASSERT_TRUE(small);
    EXPECT_NE(small->body.find("var REMOTE_ADDR ok=0 size=10 errno=122 untouched=1"),
              std::string::npos)
        << small->body;
    auto software = exchange(
        port(), request_text("GET", "/vexu.dll?var=SERVER_SOFTWARE", "Connection: close\r\n"));
    ASSERT_TRUE(software);
    EXPECT_NE(software->body.find("value=Apache"), std::string::npos) << software->body;
}

TEST_F(ApacheRequests, LimitsAndLocationsAnswerBeforeTheExtensionRuns) {
    struct limit_case {
        const char* what;
        std::string head;  // the request up to its body; no body bytes follow
        unsigned status;
    };
    // The Content-Length cases send no body, so the 413 must come from the header alone; a server
    // that waited for the body would run into its timeout instead. The chunked cases carry their
    // body in head, because only reading it shows its size. There the first four chunks add up to
    // exactly 200000, which is still allowed, and the last 10 bytes go over. With LimitRequestBody
    // the third chunk of 500 passes 1000. /vexu.dllx shows that a mount matches whole path
    // segments and not just a prefix.
    const std::vector<limit_case> cases = {
        {"Content-Length over VexuMaxBody",
         "POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(max_body + 1) +
             "\r\n\r\n",
         413},
        {"Content-Length that does not fit 32 bits",
         "POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967295\r\n\r\n", 413},
        {"Content-Length over LimitRequestBody",
         "POST /vexu.dll/limited HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413},
        {"chunked body over VexuMaxBody",
         "POST /vexu.dll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(pattern(max_body + 10), 50000),
         413},
        {"chunked body over LimitRequestBody",
         "POST /vexu.dll/limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(pattern(1500), 500),
         413},
        {"a Location that denies", "GET /vexu.dll/private HTTP/1.1\r\nHost: x\r\n\r\n", 403},
        {"outside every mount", "GET /vexu.dllx HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"another path", "GET /other/vexu.dll HTTP/1.1\r\nHost: x\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connection conn(port());
        ASSERT_TRUE(conn.send(c.head));
        auto reply = conn.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
        // Apache's own page: the extension never saw the request.
        EXPECT_EQ(reply->body.find("method="), std::string::npos) << reply->body;
    }
}

TEST_F(ApacheRequests, AnAnswerOverVexuMaxResponseIsA500) {
    // The echo module's answer is its report (under 1 KiB) and fill bytes.
    struct answer_case {
        std::size_t fill;
        unsigned status;
    };
    // A fill of 295904 bytes plus a report of under 1024 stays below 300000. A fill of 300000
    // already reaches the limit, and the report takes the answer over it.
    for (const auto& c : {answer_case{max_response - 4096, 200}, answer_case{max_response, 500}}) {
        SCOPED_TRACE(c.fill);
        auto reply =
            exchange(port(), request_text("GET", "/vexu.dll?fill=" + std::to_string(c.fill),
                                          "Connection: close\r\n"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.status == 200) {
            EXPECT_GE(reply->body.size(), c.fill);
        }
    }
    // Looks for the text anywhere in the log, because the server and its log are shared with the
    // other tests.
    EXPECT_NE(server->error_log().find("the extension wrote more than " +
                                       std::to_string(max_response) + " bytes"),
              std::string::npos)
        << server->error_log();
}

TEST_F(ApacheRequests, AStalledBodyGets408WhileOthersAreServed) {
    // Stalls inside the read-ahead, and later, inside the extension's ReadClient.
    connection early(port());
    // Only 10 of 1000 bytes arrive, so the request stalls before the extension is called.
    ASSERT_TRUE(early.send("POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                           pattern(10)));
    connection late(port());
    // 60000 bytes are more than the 49152 read ahead, so the extension starts and then waits for
    // the remaining 40000. The announced 100000 stay under VexuMaxBody, otherwise the answer would
    // be 413.
    ASSERT_TRUE(late.send("POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                          pattern(60000)));
    // Sent while both stalled requests are still open, and answered before either of them is read.
    auto other = exchange(port(), request_text("GET", "/vexu.dll?k=v", "Connection: close\r\n"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200u);
    for (connection* stalled : {&early, &late}) {
        auto reply = stalled->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 408u) << reply->body;
        // Matters most for the late request: its extension was already running, and none of its
        // report may show in the 408 page.
        EXPECT_EQ(reply->body.find("method="), std::string::npos) << reply->body;
    }
}

TEST_F(ApacheRequests, ClientsThatLeaveHarmNoOtherRequest) {
    {
        connection mid_body(port());
        ASSERT_TRUE(
            mid_body.send("POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                          pattern(60000)));
        // Drops the connection with 40000 bytes of the body still owed, while the server is
        // reading.
        mid_body.reset();
    }
    {
        connection mid_response(port());
        ASSERT_TRUE(mid_response.send(
            request_text("GET", "/vexu.dll?fill=8000000", "Connection: close\r\n")));
        // Leaves without reading any of the answer it asked for.
        mid_response.reset();
    }
    // The server must still answer, and with this request's own query rather than anything left
    // from the two broken ones.
    auto after = exchange(port(), request_text("GET", "/vexu.dll?k=v", "Connection: close\r\n"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200u);
    EXPECT_EQ(after->echo()["query"], "k=v");
}

TEST_F(ApacheRequests, KeepAliveCarriesSeveralRequests) {
    connection conn(port());
    // GET and POST alternate on one connection. If a POST body were not read to its end, its
    // remaining bytes would be taken for the start of the next request and that round would fail.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string body = "n=" + std::to_string(i);
        ASSERT_TRUE(conn.send(i % 2 == 0 ? request_text("GET", "/vexu.dll?" + body)
                                         : request_text("POST", "/vexu.dll", {}, body)));
        auto reply = conn.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_TRUE(reply->keep_alive);
        // On a connection that stays open the length is what tells the client where this answer
        // ends.
        EXPECT_EQ(reply->field("Content-Length"), std::to_string(reply->body.size()));
        // The same text travels as the query in even rounds and as the body in odd ones, so it is
        // looked up under the matching key.
        EXPECT_EQ(i % 2 == 0 ? reply->echo()["query"] : reply->echo()["body"], body);
    }
}

}  // namespace
}  // namespace apache_test
