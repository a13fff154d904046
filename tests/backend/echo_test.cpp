// vexu-echo from the outside: started as its own process, spoken to over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/echo.h"
#include "backend/wire.h"
#include "echo_client.h"
#include "support/httpd_process.h"

namespace {

using namespace std::string_literals;
using namespace echo_client;
namespace vb = vexu::backend;

// Starts a real vexu-echo for each test and checks what comes back over its socket, from normal
// pages to bad lengths, requests in pieces, idle connections and the exit status. Fixture tests
// share one set of options, while the EchoOptions tests start their own process with the flags
// they need. A test first checks the port, then makes exchanges, and stops the process last when
// its exit status matters. The final test calls the page renderer directly, with no process.
class Echo : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running against port 0, which Port() returns
    // when the first line is not the greeting.
    void SetUp() override { ASSERT_NE(m_echo.Port(), 0) << "first line: " << m_echo.FirstLine(); }
    // Built before SetUp runs, and its constructor waits for the first line of output, so the port
    // is known by then. The 3 is what the page test expects as the pending count.
    EchoProcess m_echo{{"--pending", "3"}};
};

TEST_F(Echo, AnswersWithHeaderAndEscapedPage) {
    std::optional<std::string> payload =
        vb::build_payload("name=east&k=<b>&x=a\"'&empty=", "10.0.0.1");
    ASSERT_TRUE(payload.has_value());
    Answer answer = Exchange(m_echo.Port(), *payload);
    EXPECT_EQ(answer.pending, 3);
    ASSERT_TRUE(answer.complete);
    ASSERT_EQ(answer.records.size(), 2u);
    EXPECT_EQ(answer.records[0].code, vb::record_text);
    EXPECT_EQ(answer.records[0].data, "Content-Type: text/html; charset=utf-8\r\n");
    EXPECT_EQ(answer.records[1].code, vb::record_text);
    const std::string& page = answer.records[1].data;
    EXPECT_NE(page.find("<p>Client address: 10.0.0.1</p>"), std::string::npos) << page;
    EXPECT_NE(
        page.find("<p>Query text: name=east&amp;k=&lt;b&gt;&amp;x=a&quot;&#39;&amp;empty=</p>"),
        std::string::npos)
        << page;
    EXPECT_NE(page.find("<tr><td>k</td><td>&lt;b&gt;</td></tr>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td>x</td><td>a&quot;&#39;</td></tr>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td>empty</td><td></td></tr>"), std::string::npos) << page;
    EXPECT_EQ(page.find('\0'), std::string::npos);
}

TEST_F(Echo, SurvivesGatewaysThatLeaveOrSendNonsense) {
    // A gateway that finds the backend busy closes after the pending count.
    for (int i = 0; i < 3; ++i) {
        int fd = ConnectLoopback(m_echo.Port());
        ASSERT_GE(fd, 0);
        unsigned char word[4];
        EXPECT_EQ(vb::read_exact(fd, word, 4), vb::io_status::ok);
        ::close(fd);
    }
    // Lengths it does not take, and bytes that are no payload, get an error page.
    for (std::int32_t length : {-1, vb::max_payload_length + 1}) {
        Answer refused = Exchange(m_echo.Port(), "", length);
        ASSERT_TRUE(refused.complete) << length;
        ASSERT_EQ(refused.records.size(), 2u);
        EXPECT_NE(refused.records[1].data.find("Bad request"), std::string::npos);
    }
    // Here the length is right, 21 bytes with the closing NUL, so only the content can be refused.
    Answer garbage = Exchange(m_echo.Port(), "not a payload at all"s + '\0');
    ASSERT_TRUE(garbage.complete);
    ASSERT_EQ(garbage.records.size(), 2u);
    EXPECT_NE(garbage.records[1].data.find("Bad request"), std::string::npos);

    // The same process still answers a good request, which shows that none of the above ended it.
    Answer after = Exchange(m_echo.Port(), *vb::build_payload("name=east", ""));
    EXPECT_TRUE(after.complete);
    EXPECT_EQ(after.records.size(), 2u);
}

TEST_F(Echo, StopsCleanlyOnSigterm) {
    EXPECT_TRUE(Exchange(m_echo.Port(), *vb::build_payload("name=east", "")).complete);
    // Stop gives -1 for a process killed by the signal, so 0 means that vexu-echo handled SIGTERM
    // and exited by itself.
    EXPECT_EQ(m_echo.Stop(SIGTERM), 0);
}

TEST(EchoOptions, HelpAndBadArguments) {
    EchoProcess help({"--help"});
    EXPECT_EQ(help.FirstLine().rfind("Usage: vexu-echo", 0), 0u) << help.FirstLine();
    // Signal 0 delivers nothing, so Stop only waits, up to 1000 rounds of 10 ms, for the process
    // to end on its own.
    EXPECT_EQ(help.Stop(0), 0);
    const std::vector<std::vector<std::string>> bad_arguments = {
        {"--pending", "lots"}, {"--threads", "0"}, {"--threads", "-3"}, {"--threads"}};
    for (const std::vector<std::string>& arguments : bad_arguments) {
        EchoProcess bad(arguments);
        EXPECT_EQ(bad.Port(), 0) << arguments[0];
        // Status 2 tells a refused argument from a normal exit, 0, and from a crash or a process
        // that keeps running, both -1.
        EXPECT_EQ(bad.Stop(0), 2) << arguments[0];
    }
}

TEST(EchoOptions, OneThreadToBeginWithStillServesConnectionsTogether) {
    EchoProcess echo({"--threads", "1"});
    ASSERT_NE(echo.Port(), 0) << echo.FirstLine();
    // The first connection waits with its request unsent while the second is served.
    int waiting = ConnectLoopback(echo.Port());
    ASSERT_GE(waiting, 0);
    unsigned char word[4];
    ASSERT_EQ(vb::read_exact(waiting, word, 4), vb::io_status::ok);
    // Were the server stuck reading the first connection, this exchange would run into the
    // client's 10 s receive limit and come back incomplete.
    Answer other = Exchange(echo.Port(), *vb::build_payload("name=east", ""));
    EXPECT_TRUE(other.complete);
    ::close(waiting);
    EXPECT_EQ(echo.Stop(SIGTERM), 0);
}

TEST(EchoOptions, RequestArrivingInPiecesIsAnsweredWhileOthersAreServed) {
    // One event thread: while it waits for the rest of one request it must go on
    // serving other connections.
    EchoProcess echo({"--threads", "1"});
    ASSERT_NE(echo.Port(), 0) << echo.FirstLine();
    const std::string request = RequestBytes(*vb::build_payload("name=east&k=slow", "10.1.1.1"));
    // Offsets into the whole request, in rising order. The length field takes the first 4 bytes,
    // so {1, 2, 3} splits it, {4} cuts right after it, and the last set holds back the final byte.
    const std::vector<std::vector<std::size_t>> cuts = {
        {1, 2, 3}, {4}, {4, 5}, {2, 10, request.size() - 1}};
    for (const std::vector<std::size_t>& at : cuts) {
        int fd = ConnectLoopback(echo.Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(ReadsPendingCount(fd));
        std::size_t from = 0;
        for (std::size_t cut : at) {
            ASSERT_EQ(vb::write_all(fd, std::string_view(request).substr(from, cut - from)),
                      vb::io_status::ok);
            from = cut;
            EXPECT_TRUE(Exchange(echo.Port(), *vb::build_payload("name=east", "")).complete);
            // Readable is also true for a closed connection, so this catches a dropped request as
            // well as an early answer.
            EXPECT_FALSE(Readable(fd, std::chrono::milliseconds(20))) << "answered early";
        }
        ASSERT_EQ(vb::write_all(fd, std::string_view(request).substr(from)), vb::io_status::ok);
        std::string all = ReadToEnd(fd);
        EXPECT_NE(all.find("<tr><td>k</td><td>slow</td></tr>"), std::string::npos) << at.size();
        EXPECT_NE(all.find("Client address: 10.1.1.1"), std::string::npos) << at.size();
        ::close(fd);
    }
    EXPECT_EQ(echo.Stop(SIGTERM), 0);
}

TEST(EchoOptions, IdleConnectionsAreDroppedAtTheTimeout) {
    EchoProcess echo({"--timeout", "1", "--threads", "2"});
    ASSERT_NE(echo.Port(), 0) << echo.FirstLine();
    const std::string request = RequestBytes(*vb::build_payload("name=east", ""));
    // Silent after the pending count, and silent after half a request.
    for (std::size_t sent : {std::size_t{0}, std::size_t{2}, request.size() - 1}) {
        int fd = ConnectLoopback(echo.Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(ReadsPendingCount(fd));
        ASSERT_EQ(vb::write_all(fd, request.substr(0, sent)), vb::io_status::ok);
        auto start = std::chrono::steady_clock::now();
        // The drop is the event; the bound on the wait is a safety net.
        ASSERT_TRUE(Readable(fd, host_test::wait_bound)) << sent;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        char ch;
        EXPECT_LE(::recv(fd, &ch, 1, 0), 0) << "an answer to an unfinished request";
        ::close(fd);
    }
    // Progress restarts the clock: a request sent a byte at a time, slower than
    // the whole timeout but never idle for it, is answered.
    int fd = ConnectLoopback(echo.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ReadsPendingCount(fd));
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(vb::write_all(fd, request.substr(i, 1)), vb::io_status::ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    ASSERT_EQ(vb::write_all(fd, request.substr(4)), vb::io_status::ok);
    EXPECT_TRUE(ReadsCompleteAnswer(fd));
    ::close(fd);
    EXPECT_EQ(echo.Stop(SIGTERM), 0);
}

TEST(EchoPage, EscapesEveryPart) {
    vb::request req;
    req.server = "<s>";
    req.client_address = "1&2";
    req.query = "name=<s>";
    req.fields = {{"<n>", "'v'"}};
    std::string page = vb::render_echo_page(req);
    // The server name and the query both hold this tag, so one of them left unescaped is enough to
    // fail.
    EXPECT_EQ(page.find("<s>"), std::string::npos);
    EXPECT_EQ(page.find("<n>"), std::string::npos);
    EXPECT_NE(page.find("&lt;s&gt;"), std::string::npos);
    EXPECT_NE(page.find("1&amp;2"), std::string::npos);
    EXPECT_NE(page.find("&#39;v&#39;"), std::string::npos);
    // Each & of the input is escaped once; those of the new entities must not be escaped again, as
    // in &amp;lt;.
    EXPECT_EQ(vb::html_escape("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&#39;b");
}

}  // namespace
