// What a module sees of a request and how the host turns what it produces into
// the answer, through the test modules.
#include <gtest/gtest.h>

#include <regex>

#include "modules/body_digest.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/httpd_process.h"
#include "test_modules.h"

namespace host_test {
namespace {

// How much of a longer body is expected to be in the request block already when the module is
// called; the rest has to come through ReadClient.
constexpr std::size_t read_ahead = 48 * 1024;

// The i / 251 term shifts the letters by one every 251 bytes, so the text repeats after 26 * 251 =
// 6526 bytes instead of 26. At i = 251 it gives 1758 % 26 = 16, 'q', where i * 7 alone would give
// 'p'. A lost or swapped read buffer therefore changes the digest.
std::string pattern_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return body;
}

// GoogleTest builds a new fixture object for each test, so each one has its own host process and
// drive directory and sees no connections or files of another.
class EchoModule : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running against a host that did not start.
    void SetUp() override { ASSERT_TRUE(served.host->started()) << served.host->error_output(); }
    std::uint16_t port() const { return served.port(); }
    served_module served{test_module_path("echo")};
};

TEST_F(EchoModule, AGetFillsTheRequestBlock) {
    connection c(port());
    ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll/p%20i/x?name=demo&a=%41+b")));
    auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->field("Content-Type"), "text/plain");
    auto echo = answer->echo();
    EXPECT_EQ(echo["method"], "GET");
    // The query reaches the module still encoded, with %41 and + as sent, while the path info
    // below has its %20 decoded to a space.
    EXPECT_EQ(echo["query"], "name=demo&a=%41+b");
    EXPECT_EQ(echo["path_info"], "/p i/x");
    EXPECT_EQ(echo["content_type"], "");
    // The module echoes the result of comparing cbSize with its own structure size, so 1 means
    // they agree.
    EXPECT_EQ(echo["cb_size"], "1");
    // The major version is in the high word and the minor in the low one: 4.0 is 262144.
    EXPECT_EQ(echo["version"], std::to_string((4 << 16) | 0));
    EXPECT_EQ(echo["total"], "0");
    EXPECT_EQ(echo["available"], "0");
    // The return value and the size of a read past the end: it succeeds and delivers zero bytes.
    EXPECT_EQ(echo["read_after_end"], "1/0");
    EXPECT_EQ(echo["remote_addr"], "127.0.0.1");
}

TEST_F(EchoModule, NoQueryIsAnEmptyTextAndNoPathInfoANull) {
    auto answer = get(port(), "/vexu.dll");
    ASSERT_TRUE(answer);
    auto echo = answer->echo();
    EXPECT_EQ(echo["query"], "");
    // This is the echo module's own text for a null pointer, which keeps null apart from an empty
    // path info.
    EXPECT_EQ(echo["path_info"], "(null)");
}

TEST_F(EchoModule, ASmallPostArrivesWholeInTheRequestBlock) {
    connection c(port());
    ASSERT_TRUE(c.send(request_text("POST", "/vexu.dll?Cmd",
                                    "Content-Type: application/x-www-form-urlencoded\r\n",
                                    "name=demo&k=v")));
    auto echo = c.read_reply()->echo();
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["query"], "Cmd");
    EXPECT_EQ(echo["content_type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(echo["total"], "13");
    EXPECT_EQ(echo["available"], "13");
    // The whole body is in the request block, so the module's read loop has nothing left to fetch.
    EXPECT_EQ(echo["body_reads"], "0");
    EXPECT_EQ(echo["body"], "name=demo&k=v");
}

TEST_F(EchoModule, APostLargerThanTheReadAheadComesThroughReadClient) {
    // This is 307217 bytes, of which 49152 are read ahead and 258065 remain for ReadClient. The
    // odd 17 keeps the end off a buffer boundary.
    std::string body = pattern_body(300 * 1024 + 17);
    connection c(port());
    ASSERT_TRUE(c.send(request_text("POST", "/vexu.dll", "", body)));
    auto echo = c.read_reply()->echo();
    EXPECT_EQ(echo["total"], std::to_string(body.size()));
    EXPECT_EQ(echo["available"], std::to_string(read_ahead));
    EXPECT_EQ(echo["body_length"], std::to_string(body.size()));
    // The exact count is left open because a single read may deliver less than the module asked
    // for.
    EXPECT_NE(echo["body_reads"], "0");
    EXPECT_EQ(echo["body_fnv"], test_module::body_digest(body));
    EXPECT_EQ(echo["read_error"], "");
    // The connection carries on after a body read by the module.
    ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?next")));
    // Body bytes left unread on the connection would be taken for the start of this request and
    // spoil it.
    EXPECT_EQ(c.read_reply()->echo()["query"], "next");
}

TEST_F(EchoModule, AChunkedPostIsReadWholeAndItsLengthReported) {
    std::string body = pattern_body(100 * 1024 + 3);
    std::string request =
        "POST /vexu.dll?chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The fixed sizes add up to 99643 of the 102403 bytes, so the last chunk carries 2760. The
    // 65536 chunk runs across the end of the read-ahead.
    std::size_t sizes[] = {1, 4096, 65536, 10, 30000, body.size()};  // the last: the rest
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        size = std::min(size, body.size() - at);
        char length[16];
        // Chunk sizes are written in hexadecimal, so 65536 goes out as 10000.
        std::snprintf(length, sizeof length, "%zx", size);
        request += std::string(length) + "\r\n" + body.substr(at, size) + "\r\n";
        at += size;
    }
    // The zero-size chunk ends the body; the trailer field after it must not be counted in the
    // total or show up in the digest.
    request += "0\r\nX-Trailer: t\r\n\r\n";
    ASSERT_EQ(at, body.size());
    connection c(port());
    ASSERT_TRUE(c.send(request));
    auto echo = c.read_reply()->echo();
    // The request states no length, so the host can only know this total by having decoded all
    // chunks before it calls the module.
    EXPECT_EQ(echo["total"], std::to_string(body.size()));
    EXPECT_EQ(echo["available"], std::to_string(read_ahead));
    EXPECT_EQ(echo["body_length"], std::to_string(body.size()));
    EXPECT_EQ(echo["body_fnv"], test_module::body_digest(body));
}

TEST_F(EchoModule, CurlPostsLargeAndChunkedBodies) {
    std::string body = pattern_body(200 * 1024);
    served.drive.write("upload.bin", body);
    auto url = "http://127.0.0.1:" + std::to_string(port()) + "/vexu.dll?curl";
    // The @ prefix makes curl take the data from the file, and --data-binary sends it unchanged.
    std::string upload = "@";
    upload += served.drive.file("upload.bin");
    for (bool chunked : {false, true}) {
        std::vector<std::string> argv{"/usr/bin/curl", "-s",  "--max-time", "20",
                                      "--data-binary", upload};
        if (chunked) {
            // Given this header, curl sends the body in chunks instead of stating a
            // Content-Length.
            argv.insert(argv.end(), {"-H", "Transfer-Encoding: chunked"});
        }
        argv.push_back(url);
        auto result = run_program(argv);
        ASSERT_EQ(result.status, 0) << result.err;
        // curl prints only the body of the answer, so just that part of the reply is filled in
        // before its echo lines are parsed.
        reply parsed;
        parsed.body = result.out;
        auto echo = parsed.echo();
        EXPECT_EQ(echo["total"], std::to_string(body.size())) << chunked;
        EXPECT_EQ(echo["body_fnv"], test_module::body_digest(body)) << chunked;
    }
}

// A server variable asked for with a buffer of a given size, and what comes back.
struct variable_case {
    const char* query;
    const char* expected;
};

TEST_F(EchoModule, GetServerVariableOverTheWire) {
    const variable_case cases[] = {
        {"var=REMOTE_ADDR&size=16", "REMOTE_ADDR ok=1 size=10 value=127.0.0.1"},
        {"var=REMOTE_ADDR&size=10", "REMOTE_ADDR ok=1 size=10 value=127.0.0.1"},
        {"var=REMOTE_ADDR&size=9", "REMOTE_ADDR ok=0 size=10 errno=122 untouched=1"},
        {"var=REQUEST_METHOD&size=16", "REQUEST_METHOD ok=1 size=4 value=GET"},
        {"var=HTTP_X_TEST&size=64", "HTTP_X_TEST ok=1 size=6 value=hello"},
        {"var=SERVER_NAME&size=64", "SERVER_NAME ok=1 size=10 value=127.0.0.1"},
        {"var=NO_SUCH_THING&size=64", "NO_SUCH_THING ok=0 size=64 errno=1413 untouched=1"},
    };
    for (const auto& c : cases) {
        connection conn(port());
        // The X-Test field is what the HTTP_X_TEST row reads back: hello and its NUL make 6.
        ASSERT_TRUE(conn.send(
            request_text("GET", std::string("/vexu.dll?") + c.query, "X-Test: hello\r\n")));
        auto answer = conn.read_reply();
        ASSERT_TRUE(answer) << c.query;
        EXPECT_EQ(answer->echo()["var"], c.expected) << c.query;
    }
}

TEST_F(EchoModule, TheServerProtocolIsTheRequestsVersion) {
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        auto answer = exchange(port(), std::string("GET /vexu.dll?var=SERVER_PROTOCOL&size=16 ") +
                                           version + "\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(answer) << version;
        EXPECT_EQ(answer->echo()["var"],
                  std::string("SERVER_PROTOCOL ok=1 size=9 value=") + version);
    }
}

TEST_F(EchoModule, TheServerPortIsThePortListenedOn) {
    auto answer = get(port(), "/vexu.dll?var=SERVER_PORT&size=16");
    ASSERT_TRUE(answer);
    auto expected = std::to_string(port());
    EXPECT_EQ(
        answer->echo()["var"],
        "SERVER_PORT ok=1 size=" + std::to_string(expected.size() + 1) + " value=" + expected);
}

TEST(Ipv6, RemoteAddrOfAnIpv6PeerIsItsText) {
    temp_dir drive;
    // Port 0 lets the system pick a free port, which the test then takes from the host.
    host_process host({"--listen", "[::1]:0", "--module", test_module_path("echo"), "--drive-c",
                       drive.path(), "--access-log", "off"});
    // Only a failure to listen skips the test; a host that fails to start for another reason still
    // fails the assertion below.
    if (!host.started() && host.error_output().find("cannot listen") != std::string::npos) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(host.started());
    EXPECT_EQ(host.first_line(),
              "listening on http://[::1]:" + std::to_string(host.port()) + "/vexu.dll");
    connection c(host.port(), "::1");
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?v6", "Connection: close\r\n")));
    auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    // The address comes without the brackets that it has in a URL.
    EXPECT_EQ(answer->echo()["remote_addr"], "::1");
}

//------------------------------------------------------------------------------

class HeaderModule : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(served.host->started()) << served.host->error_output(); }
    served_module served{test_module_path("header")};
};

TEST_F(HeaderModule, OnlyValidModuleFieldsReachTheClient) {
    connection c(served.port());
    ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?case=mixed")));
    auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->field("X-Good"), "yes");
    // The continuation line is dropped while the field it was attached to keeps its own value.
    EXPECT_EQ(answer->field("X-Folded"), "a");
    EXPECT_EQ(answer->field("Content-Type"), "text/plain");
    // This body looks like a response of its own, yet it must arrive as plain body bytes because
    // the header block had already ended.
    const std::string body = "HTTP/1.1 200 OK\r\nX-Smuggled: 1\r\n\r\nbody";
    EXPECT_EQ(answer->body, body);
    // The length is that of the bytes really sent, not the 9999 the module claimed.
    EXPECT_EQ(answer->field("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(answer->count("Content-Length"), 1u);
    for (const char* dropped : {"Transfer-Encoding", "Connection", "Set-Cookie", "X-Injected",
                                "Bad Name", "X-Smuggled"}) {
        EXPECT_EQ(answer->count(dropped), 0u) << dropped;
    }
    // The raw header is searched as well, since a lookup by name would miss text that survived
    // inside another line or field.
    for (const char* text : {"Set-Cookie", "no field", "folded-part", "9999"}) {
        EXPECT_EQ(answer->raw_header.find(text), std::string::npos) << text;
    }
    // The framing held: the connection goes on with the next answer.
    ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?case=lf-only")));
    auto next = c.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 201u);
}

// The module's case, and the status, kept fields and body of the answer.
struct header_case {
    const char* name;
    unsigned status;
    // Only the fields listed here are compared, so a row does not have to name those the host
    // adds.
    std::vector<std::pair<std::string, std::string>> fields;
    // Null leaves the body unchecked, whereas an empty text demands an empty body.
    const char* body;
};

TEST_F(HeaderModule, HeaderBlocksEndAtTheFirstEmptyLine) {
    // In split-in-body the X-Late field arrives through WriteClient and still belongs to the
    // header, and write-only names no status and gets 200. A line break in the status discards the
    // module's answer in favour of a 500.
    const header_case cases[] = {
        {"lf-only", 201, {{"X-Good", "yes"}, {"X-Also", "2"}}, "body"},
        {"split-in-body", 202, {{"X-Good", "yes"}, {"X-Late", "1"}}, "body"},
        {"write-only", 200, {{"X-Good", "yes"}}, "body"},
        {"no-content", 204, {{"X-Good", "yes"}}, ""},
        {"status-injection", 500, {{"Content-Type", "text/html"}}, nullptr},
    };
    for (const auto& c : cases) {
        auto answer = get(served.port(), std::string("/vexu.dll?case=") + c.name);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name;
        for (const auto& [name, value] : c.fields) {
            EXPECT_EQ(answer->field(name), value) << c.name << " " << name;
        }
        if (c.body != nullptr) {
            EXPECT_EQ(answer->body, c.body) << c.name;
        }
        EXPECT_EQ(answer->count("Set-Cookie"), 0u) << c.name;
    }
    auto no_content = get(served.port(), "/vexu.dll?case=no-content");
    // A 204 answer has no body, so HTTP allows it no Content-Length; the text the module wrote is
    // discarded.
    EXPECT_EQ(no_content->count("Content-Length"), 0u);
}

TEST(SilentModule, AModuleThatProducesNothingGetsTheHosts500) {
    served_module served(test_module_path("silent"));
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    auto answer = get(served.port(), "/vexu.dll?x");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500u);
    EXPECT_EQ(answer->field("Content-Type"), "text/html");
}

TEST(ErrorModule, TheResponseIsSentAndThenTheConnectionClosed) {
    served_module served(test_module_path("error"));
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    connection c(served.port());
    // The request does not ask for the connection to be closed, so the close seen below follows
    // from the module's error status.
    ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?x")));
    auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403u);
    EXPECT_EQ(answer->body, "refused");
    EXPECT_EQ(answer->field("Connection"), "close");
    EXPECT_TRUE(c.wait_closed());
}

TEST(SlowModule, AResetClientIsReportedToTheModuleAsConnectionReset) {
    served_module served(test_module_path("slow"));
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    // The request that waits for the reset comes first on its connection, or after
    // others (which its worker then reads and runs itself).
    for (int before : {0, 2}) {
        const std::string report_name = "result" + std::to_string(before);
        {
            connection c(served.port());
            for (int i = 0; i < before; ++i) {
                ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?ms=1")));
                ASSERT_TRUE(c.read_reply()) << before;
            }
            std::string in = "in" + std::to_string(before);
            ASSERT_TRUE(c.send(request_text(
                "GET", "/vexu.dll?mark=" + in + "&wait_reset=1&report=" + report_name)));
            ASSERT_TRUE(served.drive.wait_for(in));
            c.reset();
        }
        std::string report;
        EXPECT_TRUE(eventually(
            [&] {
                return (report = served.drive.read(report_name)).find('\n') != std::string::npos;
            },
            "the module's report"));
        EXPECT_EQ(report, "header=0 errno=10054 write=0 errno=10054\n") << before;
    }
    // The host goes on serving.
    EXPECT_EQ(get(served.port(), "/vexu.dll?ms=1")->status, 200u);
}

// Requests already waiting for a worker go before the next ones of a connection
// whose request the worker has just answered: b, queued (vexu_queue_depth 1 on
// /metrics) while a1 runs, is called before a2, in the order the module sees.
TEST(SlowModule, AQueuedRequestGoesBeforeTheNextOneOnABusyConnection) {
    temp_dir drive;
    host_process host({"--module", test_module_path("slow"), "--drive-c", drive.path(), "--threads",
                       "1", "--status-listen", "127.0.0.1:0"});
    ASSERT_TRUE(host.started()) << host.error_output();
    auto status_line = host.next_line();
    const std::string prefix = "status on http://127.0.0.1:";
    ASSERT_TRUE(status_line && status_line->rfind(prefix, 0) == 0) << status_line.value_or("");
    auto status_port = static_cast<std::uint16_t>(std::stoi(status_line->substr(prefix.size())));
    connection a(host.port());
    ASSERT_TRUE(a.send(request_text("GET", "/vexu.dll?id=a1&order=calls&mark=in&gate=go") +
                       request_text("GET", "/vexu.dll?id=a2&order=calls") +
                       request_text("GET", "/vexu.dll?id=a3&order=calls")));
    ASSERT_TRUE(drive.wait_for("in"));
    connection b(host.port());
    ASSERT_TRUE(b.send(request_text("GET", "/vexu.dll?id=b&order=calls")));
    ASSERT_TRUE(eventually(
        [&] {
            auto page = get(status_port, "/metrics");
            return page && page->body.find("\nvexu_queue_depth 1\n") != std::string::npos;
        },
        "b queued for the worker"));
    drive.write("go", "");
    ASSERT_TRUE(b.read_reply());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(a.read_reply()) << i;
    }
    EXPECT_EQ(drive.read("calls"), "a1\nb\na2\na3\n");
}

TEST(AccessLog, OneLinePerRequestAfterTheListeningLine) {
    temp_dir drive;
    host_process host({"--module", test_module_path("echo"), "--drive-c", drive.path()});
    ASSERT_TRUE(host.started()) << host.error_output();
    EXPECT_EQ(host.first_line(),
              "listening on http://127.0.0.1:" + std::to_string(host.port()) + "/vexu.dll");
    connection c(host.port());
    ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?logged",
                                    "Referer: http://r.test/\r\nUser-Agent: tester\r\n")));
    auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    // This path is not the module's, so the host answers 404, and that request must be logged too.
    ASSERT_TRUE(c.send(request_text("GET", "/missing")));
    ASSERT_TRUE(c.read_reply());

    auto first = host.next_line();
    ASSERT_TRUE(first);
    std::regex combined(
        R"(127\.0\.0\.1 - - \[\d\d/\w\w\w/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )"
        R"("GET /vexu\.dll\?logged HTTP/1\.1" 200 (\d+) "http://r\.test/" "tester" \d+ "-")");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*first, match, combined)) << *first;
    // The number after the status is the size of the body alone, without the header.
    EXPECT_EQ(match[1].str(), std::to_string(answer->body.size()));
    auto second = host.next_line();
    ASSERT_TRUE(second);
    EXPECT_NE(second->find("\"GET /missing HTTP/1.1\" 404 "), std::string::npos) << *second;
}

}  // namespace
}  // namespace host_test
