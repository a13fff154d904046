// The Default command end to end: HTTP over loopback to vexu-httpd, which runs
// vexu.so, which forwards to a scripted backend.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/wire.h"
#include "e2e_fixture.h"

using namespace std::string_literals;
using vexu::backend::script;
using vexu::backend::scripted_backend;

namespace fwd_test {
namespace {

constexpr auto kBound = std::chrono::seconds(20);

std::string Fill(std::size_t nAddress) {
    return std::string(18 - nAddress, '\0');
}

// The payload for a form with nothing after the server name.
std::string BarePayload(const std::string& strQuery, const std::string& strAddress) {
    return "CGIIP\0"s + strAddress + "\0CGIStr\0"s + strQuery + Fill(strAddress.size());
}

script Then(script first, const script& rest) {
    first.steps.insert(first.steps.end(), rest.steps.begin(), rest.steps.end());
    return first;
}

// Runs a program with a shell command line and returns what it printed.
std::string Capture(const std::string& strCommand) {
    std::string strOut;
    FILE* pPipe = ::popen(strCommand.c_str(), "r");
    if (pPipe == nullptr) {
        ADD_FAILURE() << "cannot run " << strCommand;
        return strOut;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pPipe)) > 0) {
        strOut.append(buffer, n);
    }
    ::pclose(pPipe);
    return strOut;
}

}  // namespace

TEST_F(GatewayE2E, PayloadAndLengthFieldOnTheWire) {
    scripted_backend backend(Accepting().text("Content-Type: text/plain\r\n").text("ok").end());
    ASSERT_TRUE(Serve(Section("east", "127.0.0.1", backend.port())));
    const std::string strEastKv =
        "k\0v\0CGIIP\0"
        "127.0.0.1\0CGIStr\0name=east&k=v"s +
        Fill(9);
    // Request -> payload; the length field must be its size.
    struct Case {
        const char* pszMethod;
        std::string strTarget;
        std::string strBody;
        const char* pszSource;  // client address, null for 127.0.0.1
        std::string strPayload;
    } const cases[] = {
        {"GET", "/vexu.dll?name=east&k=v", "", nullptr, strEastKv},
        {"POST", "/vexu.dll", "name=east&k=v", nullptr, strEastKv},
        {"POST", "/vexu.dll?Default", "name=east&k=v", nullptr, strEastKv},
        {"GET", "/vexu.dll?name=east", "", nullptr, BarePayload("name=east", "127.0.0.1")},
        {"GET", "/vexu.dll?Default?name=east", "", nullptr, BarePayload("name=east", "127.0.0.1")},
        {"GET", "/vexu.dll?name=east&", "", nullptr,
         "\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&"s +
             Fill(9)},
        {"GET", "/vexu.dll?name=east&k=v&k2=", "", nullptr,
         "k\0v\0k2\0\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&k=v&k2="s +
             Fill(9)},
        {"GET", "/vexu.dll?name=east&k=a%2Bb+c", "", nullptr,
         "k\0a+b c\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&k=a+b c"s +
             Fill(9)},
        {"GET", "/vexu.dll?name%3Deast", "", nullptr, BarePayload("name=east", "127.0.0.1")},
        {"GET", "/vexu.dll?name=east&k=v", "", "127.100.200.250",
         "k\0v\0CGIIP\0"
         "127.100.200.250\0CGIStr\0name=east&k=v"s +
             Fill(15)},
        {"GET", "/vexu.dll?name=east", "", "127.0.0.2", BarePayload("name=east", "127.0.0.2")},
    };
    std::size_t nCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszMethod) + " " + c.strTarget + " " + c.strBody);
        const std::string strRequest =
            c.pszMethod == "GET"s ? GetRequest(c.strTarget) : PostRequest(c.strTarget, c.strBody);
        const auto reply =
            host_test::exchange(Port(), strRequest, c.pszSource == nullptr ? "" : c.pszSource);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->field("Content-Type"), "text/plain");
        EXPECT_EQ(reply->body, "ok");
        ASSERT_TRUE(backend.wait_finished(++nCount, kBound));
        EXPECT_EQ(backend.connections().at(nCount - 1).received, LengthAndPayload(c.strPayload));
    }
    // The worked example: name=east&k=v from 127.0.0.1 has N = 2L + 27 - K = 49.
    EXPECT_EQ(backend.connections().at(0).received.substr(0, 4), "\x31\0\0\0"s);
    EXPECT_EQ(strEastKv.size(), 49u);
    // name=east: the length field is L + 32 = 41.
    EXPECT_EQ(backend.connections().at(3).received.substr(0, 4), "\x29\0\0\0"s);
    EXPECT_EQ(BusyLines(), 0u);
}

TEST_F(GatewayE2E, CurlPostsTheForm) {
    scripted_backend backend(Accepting().text("Content-Type: text/plain\r\n").text("ok").end());
    ASSERT_TRUE(Serve(Section("east", "127.0.0.1", backend.port())));
    const std::string strOut = Capture(
        "curl -s --max-time 20 -w ' %{http_code} %{content_type}' -d 'name=east&k=v' "
        "http://127.0.0.1:" +
        std::to_string(Port()) + "/vexu.dll");
    EXPECT_EQ(strOut, "ok 200 text/plain");
    ASSERT_TRUE(backend.wait_finished(1, kBound));
    EXPECT_EQ(backend.requests(), std::vector<std::string>{"k\0v\0CGIIP\0"
                                                           "127.0.0.1\0CGIStr\0name=east&k=v"s +
                                                           Fill(9)});
}

TEST_F(GatewayE2E, RelayedAnswersAndFailuresThroughTheHost) {
    const std::string strHeader512 =
        "Content-Type: text/plain\r\nX-Pad: " + std::string(477, 'p') + "\r\n";
    const std::string strBody488(488, 'b');
    // Scripted answer -> status, Content-Type (null: none), body, busy log lines added.
    struct Case {
        const char* pszWhy;
        const char* pszServer;
        script answer;
        unsigned nStatus;
        const char* pszContentType;
        std::string strBody;
        std::size_t nBusyLines;
    } const cases[] = {
        {"text and binary", "east",
         Then(Accepting(),
              script().text("Content-Type: text/plain\r\n").text("hello ").binary("world").end()),
         200, "text/plain", "hello world", 0},
        {"END only", "east", Then(Accepting(), script().end()), 200, nullptr, "", 0},
        {"1000-byte first text", "east",
         Then(Accepting(), script().text(strHeader512 + strBody488).end()), 200, "text/plain",
         strBody488, 0},
        {"text cut at its NUL", "east",
         Then(Accepting(),
              script().text("Content-Type: text/plain\r\n").text("ab\0cd"s).text("ef").end()),
         200, "text/plain", "abef", 0},
        {"binary with NULs", "east",
         Then(Accepting(), script()
                               .text("Content-Type: application/octet-stream\r\n")
                               .binary("a\0b\0\0c"s)
                               .end()),
         200, "application/octet-stream", "a\0b\0\0c"s, 0},
        {"binary before the first text", "east",
         Then(Accepting(), script()
                               .binary("X-Early: 1\r\n")
                               .text("Content-Type: text/plain\r\n")
                               .text("body")
                               .end()),
         200, "text/plain", "body", 0},
        // The header text reaches the host as a NUL-terminated string: it ends at the
        // binary's NUL, and the first text piece after it is lost with it.
        {"binary with a NUL before the first text", "east",
         Then(Accepting(), script()
                               .binary("X-Early: 1\r\n\0X-Gone: 1\r\n"s)
                               .text("Content-Type: text/plain\r\n")
                               .text("body")
                               .end()),
         200, nullptr, "body", 0},
        {"code 9 and one more word", "east",
         Then(Accepting(),
              script().text("Content-Type: text/plain\r\n").text("part").send_i32(9).send_i32(1)),
         200, "text/plain", "part", 0},
        {"code 9 and the backend closes", "east",
         Then(Accepting(),
              script().text("Content-Type: text/plain\r\n").text("part").send_i32(9).close()),
         502, "text/html", Page("Busy now, try later"), 1},
        {"closes without END", "east",
         Then(Accepting(), script().text("Content-Type: text/plain\r\n").close()), 502, "text/html",
         Page("Busy now, try later"), 1},
        {"closes after the request", "east", Then(Accepting(), script().close()), 502, "text/html",
         Page("Busy now, try later"), 1},
        {"never sends the pending count", "slow", script().hold(), 502, "text/html",
         Page("Slow backend"), 1},
    };
    scripted_backend backend([&cases](std::size_t i) { return cases[i].answer; });
    ASSERT_TRUE(Serve(Section("east", "127.0.0.1", backend.port()) +
                      Section("slow", "127.0.0.1", backend.port(), 1, 3, "Slow backend")));
    std::size_t nLines = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.pszWhy);
        const auto reply = Get("name="s + c.pszServer + "&k=v");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.nStatus);
        if (c.pszContentType == nullptr) {
            EXPECT_EQ(reply->count("Content-Type"), 0u) << reply->field("Content-Type");
        } else {
            EXPECT_EQ(reply->field("Content-Type"), c.pszContentType);
        }
        EXPECT_EQ(reply->body, c.strBody);
        nLines += c.nBusyLines;
        EXPECT_EQ(BusyLines(), nLines);
        ASSERT_TRUE(backend.wait_finished(i + 1, kBound));
    }
    ExpectBusyNumbersUpTo(nLines);
}

TEST_F(GatewayE2E, AFailureAfterPartOfTheAnswerIsThePageAlone) {
    // A two-record answer cut after every one of its bytes: the relayed part is
    // dropped, so the page keeps its one Content-Type and the status is 502.
    const std::string strAnswer = vexu::backend::text_record("Content-Type: text/plain\r\n") +
                                  vexu::backend::text_record("hello") + vexu::backend::end_record();
    scripted_backend backend([&](std::size_t n) {
        return Then(Accepting(), script().send(strAnswer.substr(0, n)).close());
    });
    ASSERT_TRUE(Serve(Section("east", "127.0.0.1", backend.port())));
    for (std::size_t n = 0; n <= strAnswer.size(); ++n) {
        SCOPED_TRACE("cut after " + std::to_string(n) + " bytes");
        const auto reply = Get("name=east");
        ASSERT_TRUE(reply);
        if (n < strAnswer.size()) {
            EXPECT_EQ(reply->status, 502u);
            EXPECT_EQ(reply->count("Content-Type"), 1u) << reply->raw_header;
            EXPECT_EQ(reply->field("Content-Type"), "text/html");
            EXPECT_EQ(reply->body, Page("Busy now, try later"));
            EXPECT_EQ(BusyLines(), n + 1);
        } else {
            EXPECT_EQ(reply->status, 200u);
            EXPECT_EQ(reply->field("Content-Type"), "text/plain");
            EXPECT_EQ(reply->body, "hello");
        }
        ASSERT_TRUE(backend.wait_finished(n + 1, kBound));
    }
}

TEST_F(GatewayE2E, LongFirstTextSplitsAt512Bytes) {
    const std::string strHeader512 =
        "Content-Type: text/plain\r\nX-Pad: " + std::string(477, 'p') + "\r\n";
    ASSERT_EQ(strHeader512.size(), 512u);
    scripted_backend backend(
        Then(Accepting(), script().text(strHeader512 + std::string(488, 'b')).end()));
    ASSERT_TRUE(Serve(Section("east", "127.0.0.1", backend.port())));
    const auto reply = Get("name=east");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->field("X-Pad"), std::string(477, 'p'));
    EXPECT_EQ(reply->body, std::string(488, 'b'));
}

TEST_F(GatewayE2E, BusyAnswerIsTheMessageAlone) {
    // Section, pending count -> status, body (busy: the configured message exactly).
    struct Case {
        const char* pszServer;
        std::int32_t nPending;
        unsigned nStatus;
        std::string strBody;
    } const cases[] = {
        {"east", 3, 200, "relayed"},  // equal to maxpending: not busy
        {"east", 4, 503, "Busy now, try later"},
        {"east", -1, 200, "relayed"},
        {"html", 100, 503, "<b>Full</b>, come back"},
        {"quiet", 1, 503, ""},  // empty message
    };
    scripted_backend backend([&cases](std::size_t i) {
        return cases[i].nStatus == 503
                   ? script().pending(cases[i].nPending).read(1)
                   : Then(script().pending(cases[i].nPending).read_request(),
                          script().text("Content-Type: text/plain\r\n").text("relayed").end());
    });
    ASSERT_TRUE(
        Serve(Section("east", "127.0.0.1", backend.port()) +
              Section("html", "127.0.0.1", backend.port(), 10, 99, "<b>Full</b>, come back") +
              Section("quiet", "127.0.0.1", backend.port(), 10, 0, "")));
    std::size_t nLines = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.pszServer) + " " + std::to_string(c.nPending));
        const auto reply = Get("name="s + c.pszServer + "&k=v");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.nStatus);
        EXPECT_EQ(reply->body, c.strBody);
        ASSERT_TRUE(backend.wait_finished(i + 1, kBound));
        const auto log = backend.connections().at(i);
        if (c.nStatus == 503) {
            ++nLines;
            // No header line of the module's: the host adds no Content-Type either.
            EXPECT_EQ(reply->count("Content-Type"), 0u);
            // The request was never sent: the backend's read met the close.
            EXPECT_EQ(log.received, "");
            EXPECT_TRUE(log.peer_closed);
        } else {
            EXPECT_EQ(reply->field("Content-Type"), "text/plain");
            EXPECT_EQ(log.requests.size(), 1u);
        }
        EXPECT_EQ(BusyLines(), nLines);
    }
    ExpectBusyNumbersUpTo(nLines);
}

// The 400 page of form data that does not split into pairs says why.
const std::string kMalformedForm =
    "Request Command Error!<p>The form data must be name=value pairs joined "
    "by &amp;. It is decoded before it is split, so an &amp; or = inside a "
    "value (sent as %26 or %3D) splits it where it should not, as do an "
    "empty pair (&amp;&amp;) and a name without =.<p>";

TEST_F(GatewayE2E, ErrorPagesWithTheirStatuses) {
    scripted_backend backend(Accepting().end());
    ASSERT_TRUE(Serve(Section("east", "127.0.0.1", backend.port())));
    // Form data -> status and the text inside the framed page; no connection, no log.
    struct Case {
        const char* pszMethod;
        std::string strForm;  // the query of a GET, the body of a POST
        unsigned nStatus;
        std::string strText;
    } const cases[] = {
        {"GET", "name=east&k=a%26b", 400, kMalformedForm},
        {"GET", "name=east&k=a%3Db", 400, kMalformedForm},
        {"POST", "name=east&k=a%26b", 400, kMalformedForm},
        {"GET", "Name=east", 400, "First argument must be 'name=servername'<p>"},
        {"GET", "server=east&name=x", 400, "First argument must be 'name=servername'<p>"},
        {"GET", "Default&", 400, "First argument must be 'name=servername'<p>"},
        {"POST", "server=east&name=x", 400, "First argument must be 'name=servername'<p>"},
        {"GET", "name=west", 404, "Server no find.<p>"},
        {"POST", "name=west&k=v", 404, "Server no find.<p>"},
        {"GET", "name=", 404, "Server no find.<p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszMethod) + " " + c.strForm);
        const auto reply = c.pszMethod == "GET"s ? Get(c.strForm) : Post("/vexu.dll", c.strForm);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.nStatus);
        EXPECT_EQ(reply->field("Content-Type"), "text/html");
        EXPECT_EQ(reply->body, Page(c.strText));
    }
    EXPECT_EQ(backend.connection_count(), 0u);
    EXPECT_EQ(BusyLines(), 0u);
    EXPECT_EQ(Drive().read("Busy.log"), "");
}

TEST_F(GatewayE2E, UnreachableBackendsGiveTheFailurePage) {
    const host_test::refusing_port refusing;
    scripted_backend backend(Accepting().end());
    ASSERT_TRUE(Serve(Section("refused", "127.0.0.1", refusing.port(), 10, 3, "Refused") +
                      Section("named", "localhost", backend.port(), 10, 3, "Named")));
    std::size_t nLines = 0;
    for (const char* pszServer : {"refused", "named", "refused"}) {
        SCOPED_TRACE(pszServer);
        const auto reply = Get("name="s + pszServer);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 502u);
        EXPECT_EQ(reply->field("Content-Type"), "text/html");
        EXPECT_EQ(reply->body, Page(pszServer == "named"s ? "Named" : "Refused"));
        EXPECT_EQ(BusyLines(), ++nLines);
    }
    // "localhost" is not dotted IPv4 text and is never looked up as a name.
    EXPECT_EQ(backend.connection_count(), 0u);
    ExpectBusyNumbersUpTo(nLines);
}

}  // namespace fwd_test
