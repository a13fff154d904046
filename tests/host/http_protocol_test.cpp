// HTTP on the wire: connections, framing, limits and bad input, against the echo
// test module.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/http_client.h"
#include "support/httpd_process.h"
#include "test_modules.h"

namespace host_test {
namespace {

// Drives a running host over raw sockets and checks both what comes back on the wire and what the
// module was handed. Each test gets a fresh fixture: start(), called by the test itself or by
// DocRoot's SetUp, launches a host into served, and port() then gives connections their target. A
// test sends exact bytes, reads answers with read_reply(), and uses echo() to turn a module answer
// back into the query, method or body length the module saw. Tests of limits and timeouts pass
// small values through start(), so that the host reacts within the harness's wait bound.
class HttpProtocol : public ::testing::Test {
  protected:
    // Has to run before port() or anything else that reads served. It returns void because
    // ASSERT_TRUE leaves the enclosing function with a bare return. Calling it again would destroy
    // the previous host before building the new one.
    void start(std::vector<std::string> extra = {}) {
        served.emplace(test_module_path("echo"), std::move(extra));
        ASSERT_TRUE(served->host->started()) << served->host->error_output();
    }
    // Dereferences served unchecked, so it is valid only after start() has filled it.
    std::uint16_t port() const { return served->port(); }
    std::optional<served_module> served;
};

TEST_F(HttpProtocol, Http11KeepsTheConnectionOpenForFurtherRequests) {
    start();
    connection c(port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?n=" + std::to_string(i))));
        auto answer = c.read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200u);
        EXPECT_EQ(answer->echo()["query"], "n=" + std::to_string(i));
        EXPECT_TRUE(answer->keep_alive);
        // Persistence is the default in HTTP/1.1, so the host is expected to leave the Connection
        // field out rather than confirm it.
        EXPECT_EQ(answer->count("Connection"), 0u);
    }
}

TEST_F(HttpProtocol, Http10ClosesUnlessItAsksForKeepAlive) {
    start();
    connection kept(port());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(kept.send("GET /vexu.dll?k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        auto answer = kept.read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200u);
        // Beast writes a version as major times ten plus minor, so 11 is HTTP/1.1: the answer
        // carries the host's own version even though the request was 1.0. That is why the next
        // check wants an explicit keep-alive, which a 1.0 client needs to see.
        EXPECT_EQ(answer->version, 11u);
        EXPECT_EQ(answer->field("Connection"), "keep-alive");
    }

    connection closed(port());
    ASSERT_TRUE(closed.send("GET /vexu.dll?c HTTP/1.0\r\n\r\n"));
    auto answer = closed.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->field("Connection"), "close");
    EXPECT_TRUE(closed.wait_closed());
}

TEST_F(HttpProtocol, PipelinedRequestsAreAnsweredInOrder) {
    start();
    connection c(port());
    std::string burst;
    for (int i = 0; i < 5; ++i) {
        // The third request is a POST with the 6-byte body "posted". If those bytes were not
        // consumed as its body, they would be parsed as the start of request 3, and the echoed ids
        // would go wrong from there.
        burst += request_text(i == 2 ? "POST" : "GET", "/vexu.dll?id=" + std::to_string(i), "",
                              i == 2 ? "posted" : "");
    }
    // A request the module never sees closes the burst. The host could answer it without waiting
    // for the module, so reading the 404 last shows that it does not overtake the five earlier
    // answers.
    burst += request_text("GET", "/nowhere");
    ASSERT_TRUE(c.send(burst));
    for (int i = 0; i < 5; ++i) {
        auto answer = c.read_reply();
        ASSERT_TRUE(answer) << i;
        auto echo = answer->echo();
        EXPECT_EQ(echo["query"], "id=" + std::to_string(i));
        EXPECT_EQ(echo["method"], i == 2 ? "POST" : "GET");
    }
    auto last = c.read_reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 404u);
}

// After a module request its worker holds the connection and reads what follows;
// whatever that needs (a body, a static answer, more header bytes than have come),
// the connection goes on in order.
TEST_F(HttpProtocol, AnyRequestMayFollowOneForTheModule) {
    start();
    connection c(port());
    const std::string large(100 * 1024, 'x');
    struct step {
        std::vector<std::string> pieces;  // sent with a pause between them
        unsigned status;
        std::string query;  // the echo's, for the module's answers
    };
    // All steps share one connection, so their order matters. A module request comes before each
    // kind of follow-up, the split step cuts the header inside the field name "Host", and the gzip
    // step has to stay last because its 400 ends the connection.
    const step steps[] = {
        {{request_text("GET", "/vexu.dll?first")}, 200, "first"},
        {{request_text("POST", "/vexu.dll?large", "", large)}, 200, "large"},
        {{request_text("GET", "/vexu.dll?again")}, 200, "again"},
        {{request_text("GET", "/nowhere")}, 404, ""},
        {{request_text("GET", "/vexu.dll?ok")}, 200, "ok"},
        {{"GET /vexu.dll?split HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, 200, "split"},
        {{"GET /vexu.dll?te HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"}, 400, ""},
    };
    for (const auto& s : steps) {
        for (std::size_t i = 0; i < s.pieces.size(); ++i) {
            if (i > 0) {
                // Without the pause both pieces could reach the host in a single read, and the
                // case of an incomplete header would not be exercised.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(c.send(s.pieces[i]));
        }
        auto answer = c.read_reply();
        ASSERT_TRUE(answer) << s.pieces[0];
        EXPECT_EQ(answer->status, s.status) << s.pieces[0];
        // An empty query marks a step whose answer does not come from the echo module, so there is
        // no echo body to look into.
        if (!s.query.empty()) {
            EXPECT_EQ(answer->echo()["query"], s.query);
        }
        if (s.query == "large") {
            EXPECT_EQ(answer->echo()["body_length"], std::to_string(large.size()));
        }
    }
    EXPECT_TRUE(c.wait_closed());  // after the 400
}

TEST_F(HttpProtocol, HeadGetsTheLengthButNoBody) {
    start();
    connection c(port());
    ASSERT_TRUE(c.send(request_text("HEAD", "/vexu.dll?h")));
    // The flag tells the parser that no body follows. Content-Length still announces one here, so
    // without the flag the read would wait for bytes that never come.
    auto head = c.read_reply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_NE(std::stoul(head->field("Content-Length")), 0u);
    EXPECT_EQ(head->body, "");
    // Nothing of the body follows: the next answer starts right after the header.
    ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?after")));
    auto next = c.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->echo()["query"], "after");
}

TEST_F(HttpProtocol, EveryAnswerHasDateServerAndItsOwnLength) {
    start();
    // One target is answered by the module and the other by the host itself, so both ways of
    // producing an answer have to add the same fields.
    for (const char* target : {"/vexu.dll?x", "/elsewhere"}) {
        auto answer = get(port(), target);
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->count("Date"), 1u) << target;
        EXPECT_EQ(answer->field("Server"), "vexu-httpd/1.1") << target;
        EXPECT_EQ(answer->field("Content-Length"), std::to_string(answer->body.size())) << target;
    }
}

TEST_F(HttpProtocol, PathsOutsideTheMountAreNotFound) {
    start();
    // The near misses show that the mount is matched as a whole segment and by case. The last two
    // climb above the root: if the surplus ".." were merely dropped, both would become /vexu.dll
    // and be answered with 200 instead of 404.
    for (const char* target : {"/", "/vexu.dllx", "/vexu.dl", "/index.html", "/VEXU.DLL",
                               "/../vexu.dll", "/x/../../vexu.dll"}) {
        auto answer = get(port(), target);
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->status, 404u) << target;
    }
    // A longer path is still the module's when the mount is followed by a slash. The rest arrives
    // as path_info without the query, so "/vexu.dll/deeper/path?q" gives "/deeper/path".
    auto below = get(port(), "/vexu.dll/deeper/path?q");
    ASSERT_TRUE(below);
    EXPECT_EQ(below->status, 200u);
    EXPECT_EQ(below->echo()["path_info"], "/deeper/path");
}

TEST_F(HttpProtocol, AnotherMountPath) {
    start({"--mount", "/cgi/gw.dll"});
    EXPECT_EQ(served->host->first_line(),
              "listening on http://127.0.0.1:" + std::to_string(port()) + "/cgi/gw.dll");
    auto answer = get(port(), "/cgi/gw.dll?m");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(get(port(), "/vexu.dll?m")->status, 404u);
}

// A raw request and the status the host answers it with; each connection closes.
struct bad_request_case {
    const char* name;
    std::string request;
    unsigned status;
};

TEST_F(HttpProtocol, MalformedRequestsAreRefusedAndTheConnectionClosed) {
    start({"--max-body", "1000"});
    // Several cases leave the end of the body ambiguous, and guessing would turn leftover bytes
    // into another request. With lengths 1 and 2 before "ab", the first reading leaves "b" over;
    // with length 3 and chunked, the length covers "0\r\n" of a 5-byte chunked body and leaves 2
    // bytes. The statuses also separate causes: 400 for bad syntax, 417 for an unknown
    // expectation, 431 for header size and 505 for another major version.
    const bad_request_case cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"no version", "GET /vexu.dll\r\n\r\n", 400},
        {"field without colon", "GET /vexu.dll HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
        {"space before colon", "GET /vexu.dll HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"no host", "GET /vexu.dll HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET /vexu.dll HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"two lengths",
         "POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         400},
        {"bad length", "POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\nab", 400},
        {"length and chunked",
         "POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"unknown coding", "POST /vexu.dll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         400},
        {"bad chunk",
         "POST /vexu.dll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"relative target", "GET vexu.dll HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"bad escape", "GET /vexu%zz.dll HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded nul", "GET /vexu.dll%00 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"control in target", "GET /vexu.dll?\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"http 2", "GET /vexu.dll HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"fragment", "GET /vexu.dll?a#b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"http 0.9", "GET /vexu.dll HTTP/0.9\r\n\r\n", 400},
        {"odd expectation", "GET /vexu.dll HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417},
        {"header over 16 KiB",
         "GET /vexu.dll HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
         431},
        {"many fields over 16 KiB",
         [] {
             std::string r = "GET /vexu.dll HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 1000; ++i) {
                 // Each field is short, so the limit has to apply to the header as a whole. A line
                 // takes 17 bytes plus the digits of i; over 1000 fields that is 17000 + 2890 =
                 // 19890 bytes, past the 16384 of 16 KiB.
                 r += "X-F" + std::to_string(i) + ": 0123456789\r\n";
             }
             return r + "\r\n";
         }(),
         431},
    };
    for (const auto& c : cases) {
        // Every case needs its own connection, since the host closes it after refusing the
        // request.
        connection conn(port());
        ASSERT_TRUE(conn.send(c.request)) << c.name;
        auto answer = conn.read_reply();
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name;
        EXPECT_EQ(answer->field("Connection"), "close") << c.name;
        EXPECT_TRUE(conn.wait_closed()) << c.name;
    }
    // The host is still fine.
    EXPECT_EQ(get(port(), "/vexu.dll?still")->status, 200u);
}

TEST_F(HttpProtocol, OptionsForTheServerAndLaterMinorVersions) {
    start({});
    connection c(port());
    // The target "*" means the server as a whole rather than a path, so the host answers by
    // itself, and the connection stays usable for the next request.
    ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto options = c.read_reply();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 204u);
    EXPECT_EQ(options->field("Allow"), "GET, HEAD, POST, OPTIONS");
    EXPECT_EQ(options->body, "");
    EXPECT_TRUE(options->keep_alive);
    // A higher minor version is served as HTTP/1.1, with its default of keeping the connection
    // open, unlike HTTP/2.0, which gets 505.
    ASSERT_TRUE(c.send("GET /vexu.dll?later HTTP/1.5\r\nHost: x\r\n\r\n"));
    auto later = c.read_reply();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200u);
    EXPECT_EQ(later->version, 11u);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the raw
    // header begins with this text.
    EXPECT_EQ(later->raw_header.rfind("HTTP/1.1 200", 0), 0u) << later->raw_header;
    EXPECT_TRUE(later->keep_alive);
}

TEST_F(HttpProtocol, ABodyOverTheLimitIsRefusedBeforeItIsRead) {
    start({"--max-body", "1000"});
    connection c(port());
    // Only the header is sent: the answer must not wait for the body.
    ASSERT_TRUE(c.send("POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n"));
    auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413u);
    EXPECT_TRUE(c.wait_closed());

    connection chunked(port());
    std::string body = "POST /vexu.dll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A chunked body announces no total, so the host has to add up what arrives. Hex 190 is 400
    // bytes, which makes the running total 400, 800, then 1200, and the third chunk passes 1000.
    // The closing zero chunk is never sent, so the 413 cannot depend on seeing the end.
    for (int i = 0; i < 3; ++i) {
        body += "190\r\n" + std::string(400, 'c') + "\r\n";
    }
    ASSERT_TRUE(chunked.send(body));
    answer = chunked.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413u);

    connection exact(port());
    // Exactly 1000 bytes are accepted: the limit is inclusive, and 1001 above is the first length
    // refused.
    ASSERT_TRUE(exact.send(request_text("POST", "/vexu.dll", "", std::string(1000, 'e'))));
    answer = exact.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->echo()["body_length"], "1000");
}

TEST_F(HttpProtocol, ASlowHeaderGets408WhileOtherClientsAreServed) {
    start({"--header-timeout", "2"});
    connection slow(port());
    // The blank line that ends a header is held back, so the host goes on waiting until its header
    // timeout runs out.
    ASSERT_TRUE(slow.send("GET /vexu.dll?slow HTTP/1.1\r\nHost: x\r\n"));
    // This uses a connection of its own while the slow one is still pending, so it fails if an
    // unfinished header holds up other clients.
    auto other = get(port(), "/vexu.dll?other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200u);
    auto answer = slow.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 408u);
    EXPECT_TRUE(slow.wait_closed());
}

TEST_F(HttpProtocol, AStalledBodyGets408BeforeAndAfterTheModuleIsCalled) {
    start({"--body-timeout", "2"});
    // Stalls within the read-ahead: the module is never called.
    connection early(port());
    ASSERT_TRUE(early.send("POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                           std::string(10, 'a')));
    // Stalls after the read-ahead: the module waits in ReadClient.
    connection late(port());
    // 60000 of the announced 100000 bytes are sent, which is enough to get the module called and
    // still leaves it 40000 short.
    ASSERT_TRUE(late.send("POST /vexu.dll HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                          std::string(60000, 'b')));
    EXPECT_EQ(get(port(), "/vexu.dll?meanwhile")->status, 200u);
    // Both timeouts run at the same time. Reading one after the other is fine, because an answer
    // that comes early waits in the socket.
    for (connection* c : {&early, &late}) {
        auto answer = c->read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 408u);
        EXPECT_TRUE(c->wait_closed());
    }
}

TEST_F(HttpProtocol, IdleKeepAliveConnectionsAreClosed) {
    start({"--idle-timeout", "1"});
    connection c(port());
    ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?once")));
    auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->keep_alive);
    EXPECT_TRUE(c.wait_closed());  // no answer: an idle connection just closes
}

TEST_F(HttpProtocol, AClientLeavingMidResponseHarmsNoOtherRequest) {
    start();
    // An answer of 8 MiB that the client stops reading and resets.
    connection leaving(port());
    ASSERT_TRUE(leaving.send(request_text("GET", "/vexu.dll?fill=8388608")));
    auto first = leaving.read_reply(true);  // the header only
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200u);
    // The reset makes the host's remaining writes of the 8 MiB fail, where an orderly close would
    // look like a client that has merely finished sending.
    leaving.reset();

    connection slow_reader(port());
    ASSERT_TRUE(slow_reader.send(request_text("GET", "/vexu.dll?fill=8388608")));
    // This client resets without reading anything, so the host may notice at any stage, from
    // reading the request to writing the answer.
    slow_reader.reset();

    // The echoed query ties each answer to its own request, so bytes left from the abandoned ones
    // would show up as a mismatch.
    for (int i = 0; i < 3; ++i) {
        auto answer = get(port(), "/vexu.dll?after=" + std::to_string(i));
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200u);
        EXPECT_EQ(answer->echo()["query"], "after=" + std::to_string(i));
    }
}

class DocRoot : public HttpProtocol {
  protected:
    // The tree has to exist before start(), because the host is given www as its document root on
    // the command line. Placing secret.txt beside www means that "/../secret.txt" would find a
    // real file if the path were allowed to climb.
    void SetUp() override {
        std::filesystem::create_directories(files.file("www/sub"));
        files.write("www/index.html", "<html>home</html>");
        files.write("www/sub/style.css", "p{}");
        files.write("secret.txt", "secret");
        // The link lies inside the root while its target lies outside, so checking the text of the
        // path alone would let it through.
        std::filesystem::create_symlink(files.file("secret.txt"), files.file("www/leak.txt"));
        start({"--docroot", files.file("www")});
    }
    temp_dir files;
};

TEST_F(DocRoot, ServesFilesWithTheirTypeForGetAndHead) {
    auto home = get(port(), "/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200u);
    EXPECT_EQ(home->field("Content-Type"), "text/html");
    EXPECT_EQ(home->body, "<html>home</html>");

    auto css = get(port(), "/sub/style.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->field("Content-Type"), "text/css");
    EXPECT_EQ(css->body, "p{}");

    connection c(port());
    ASSERT_TRUE(c.send(request_text("HEAD", "/index.html")));
    auto head = c.read_reply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    // "<html>home</html>" is 6 + 4 + 7 = 17 bytes; HEAD has to report the length that GET would
    // send.
    EXPECT_EQ(head->field("Content-Length"), "17");
    EXPECT_EQ(head->body, "");

    ASSERT_TRUE(c.send(request_text("POST", "/index.html", "", "x")));
    auto post = c.read_reply();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405u);
    EXPECT_EQ(post->field("Allow"), "GET, HEAD");
    // Its body was not read, so the connection cannot go on.
    EXPECT_EQ(post->field("Connection"), "close");

    // The module's mount still goes to the module.
    EXPECT_EQ(get(port(), "/vexu.dll?m")->echo()["query"], "m");
}

TEST_F(DocRoot, NoPathLeavesTheRoot) {
    // The targets reach for the same file by different routes: plain dot segments, encoded dots,
    // encoded slashes that become separators only after decoding, and the symbolic link. The last
    // two name a missing file and a directory without an index page, which get the same 404.
    for (const char* target :
         {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt",
          "/sub/..%2f..%2fsecret.txt", "/leak.txt", "/missing.html", "/sub/"}) {
        auto answer = get(port(), target);
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->status, 404u) << target;
        // Several targets contain the word "secret" themselves, so this also fails if the error
        // page repeats the requested path.
        EXPECT_EQ(answer->body.find("secret"), std::string::npos) << target;
    }
}

}  // namespace
}  // namespace host_test
