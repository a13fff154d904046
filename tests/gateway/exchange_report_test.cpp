// The log parameter the Default handler hands the host: one per forwarded
// request, naming the server, the backend, the outcome and a failure's cause.
#include "gateway/exchange_report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "backend/unaccepting_listener.h"
#include "forwarder_fixture.h"
#include "registry/gateway_extension.h"
#include "support/http_client.h"
#include "support/test_host.h"
#include "transport/blocking_socket.h"

using namespace std::string_literals;
using vexu::backend::script;
using vexu::backend::scripted_backend;

namespace fwd_test {
namespace {

// Sends requests through a CGatewayExtension loaded from a temporary drive and compares the report
// texts the test host collected with the expected ones. Scripted, refusing and silent endpoints on
// loopback produce the different outcomes. Reports runs one request and strips the elapsed time,
// which differs from run to run, so that the rest can be compared exactly. The last test needs no
// network and calls ExchangeFailureCause directly with hand-made exceptions.
constexpr auto kBound = std::chrono::seconds(20);

// The texts the handler appended, with the elapsed microseconds cut off.
std::vector<std::string> Reports(const std::string& strQuery) {
    TestHost host("GET", strQuery);
    host.Run();
    std::vector<std::string> reports;
    for (const std::string& strText : host.logParameters) {
        const std::size_t nTime = strText.rfind(" us=");
        // The size check demands at least one digit: for a text ending in " us=" the digit search
        // alone would find nothing wrong and accept it.
        const bool bTimed = nTime != std::string::npos && nTime + 4 < strText.size() &&
                            strText.find_first_not_of("0123456789", nTime + 4) == std::string::npos;
        EXPECT_TRUE(bTimed) << strText;
        // A text without a valid time stays whole, so the caller's comparison shows it too.
        reports.push_back(bTimed ? strText.substr(0, nTime) : strText);
    }
    return reports;
}

// Declaration order matters: the extension is declared after the drive, so it is destroyed while
// its directory still exists.
class ExchangeReportTest : public ::testing::Test {
  protected:
    void Load(const std::string& strIni) {
        // The file has to be in place first, because the extension takes its configuration when it
        // is constructed.
        m_drive.write("vexu.ini", strIni);
        m_pExtension = std::make_unique<CGatewayExtension>();
    }
    const host_test::temp_dir m_drive{host_test::as_drive_c};
    std::unique_ptr<CGatewayExtension> m_pExtension;
};

}  // namespace

TEST_F(ExchangeReportTest, OneReportPerForwardedRequestNamingTheOutcome) {
    // Backend script -> report without its time.
    struct Case {
        script answer;
        // For the first case sent is 4 length bytes plus a 49-byte payload, 53. bytes is 4 for the
        // pending count, 8 + 6 and 8 + 4 for the two text records and 4 for the end code, 34.
        std::string strReport;
    } const cases[] = {
        {Accepting().text("A: 1\r\n").text("body").end(), "outcome=relayed sent=53 bytes=34"},
        {script().pending(7).read(1), "outcome=busy pending=7 bytes=4"},
        {script().close(), "outcome=failed cause=closed bytes=0"},
        {script().send("\x01\x00"s).close(), "outcome=failed cause=closed bytes=0"},
        {Accepting().close(), "outcome=failed cause=closed sent=53 bytes=4"},
        {Accepting().reset(), "outcome=failed cause=closed sent=53 bytes=4"},
        {Accepting().text("A: 1\r\n").close(), "outcome=failed cause=closed sent=53 bytes=18"},
        // An unknown record code is the cause, whether or not the word after it comes.
        {Accepting().text("A: 1\r\n").send_i32(9).send_i32(0).close(),
         "outcome=failed cause=bad-record sent=53 bytes=26"},
        {Accepting().send_i32(12).close(), "outcome=failed cause=bad-record sent=53 bytes=8"},
    };
    // The connection index picks the script, so case i must make exactly one connection.
    scripted_backend backend([&cases](std::size_t i) { return cases[i].answer; });
    Load(Section("east", "127.0.0.1", backend.port()));
    const std::string strPrefix =
        "server=east backend=127.0.0.1:" + std::to_string(backend.port()) + " ";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].strReport);
        // Comparing whole vectors also checks that there was exactly one report.
        EXPECT_EQ(Reports("name=east&k=v"),
                  std::vector<std::string>{strPrefix + cases[i].strReport});
        ASSERT_TRUE(backend.wait_finished(i + 1, kBound));
    }
}

TEST_F(ExchangeReportTest, FailuresBeforeAndWhileWaitingForTheBackend) {
    host_test::refusing_port refusing;
    vexu::backend::unaccepting_listener unaccepting;
    // Connection 0 gets no pending count and later ones get a count of 0 but no answer, so the two
    // name=silent cases fail in different phases and must keep their order.
    scripted_backend silent(
        [](std::size_t i) { return i == 0 ? script().hold() : Accepting().hold(); });
    // The one-second timeouts keep the waits short. The maxconn line appended at the end belongs
    // to the last section, full, which therefore makes no connection and does not use up silent's
    // index 0.
    Load(Section("refused", "127.0.0.1", refusing.port()) + Section("junk", "127.0.0.1.9", 80) +
         Section("silent", "127.0.0.1", silent.port(), 1) +
         Section("unaccepting", "127.0.0.1", unaccepting.port(), 1) +
         Section("full", "127.0.0.1", silent.port()) + "maxconn 0\n");
    const std::string strRefused = std::to_string(refusing.port());
    const std::string strSilent = std::to_string(silent.port());
    struct Case {
        const char* pszQuery;
        // The last case sends 4 length bytes and a 43-byte payload, as name=silent is two
        // characters shorter than name=east&k=v, which gives 47.
        std::string strReport;
    } const cases[] = {
        {"name=refused", "server=refused backend=127.0.0.1:" + strRefused +
                             " outcome=failed cause=connect-refused bytes=0"},
        {"name=junk",
         "server=junk backend=127.0.0.1.9:80 outcome=failed cause=connect-failed bytes=0"},
        {"name=unaccepting",
         "server=unaccepting backend=127.0.0.1:" + std::to_string(unaccepting.port()) +
             " outcome=failed cause=connect-timeout bytes=0"},
        {"name=full",
         "server=full backend=127.0.0.1:" + strSilent + " outcome=busy cause=maxconn bytes=0"},
        {"name=silent", "server=silent backend=127.0.0.1:" + strSilent +
                            " outcome=failed cause=no-pending-count bytes=0"},
        {"name=silent", "server=silent backend=127.0.0.1:" + strSilent +
                            " outcome=failed cause=timeout sent=47 bytes=4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszQuery);
        EXPECT_EQ(Reports(c.pszQuery), std::vector<std::string>{c.strReport});
    }
}

TEST_F(ExchangeReportTest, ErrorPagesReportNothing) {
    // Port 1 needs no listener, since none of these requests gets as far as a connection.
    Load(Section("east", "127.0.0.1", 1));
    for (const char* pszQuery : {"name=west", "Name=east", "name=east&&k", "Copyright"}) {
        SCOPED_TRACE(pszQuery);
        EXPECT_TRUE(Reports(pszQuery).empty());
    }
}

TEST(ExchangeReportWords, CauseOfEachTransportFailure) {
    // Operation, error number, connected, bytes received -> cause.
    struct Case {
        const char* pszOperation;
        int nError;
        bool bConnected;
        // The pending count is 4 bytes long, so a receive timeout with 3 bytes is no-pending-count
        // and with 4 bytes a plain timeout.
        std::uint64_t nReceived;
        const char* pszCause;
    } const cases[] = {
        {"Create", EMFILE, false, 0, "socket"},
        {"Connect", ECONNREFUSED, false, 0, "connect-refused"},
        {"Connect", ETIMEDOUT, false, 0, "connect-timeout"},
        {"Connect timeout", 0, false, 0, "connect-timeout"},
        {"Connect", ENETUNREACH, false, 0, "connect-failed"},
        {"Receive timeout", 0, true, 0, "no-pending-count"},
        {"Receive timeout", 0, true, 3, "no-pending-count"},
        {"Receive", ECONNRESET, true, 2, "closed"},
        {"Receive timeout", 0, true, 4, "timeout"},
        {"Send timeout", 0, true, 4, "timeout"},
        {"Send", EPIPE, true, 4, "closed"},
        {"Receive", 0, true, 100, "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszOperation + " "s + std::to_string(c.nReceived));
        CBlockingSocketException exception(c.pszOperation, c.nError);
        // The cause is a C string, so its text is compared and not its address.
        EXPECT_STREQ(ExchangeFailureCause(exception, c.bConnected, c.nReceived), c.pszCause);
    }
}

}  // namespace fwd_test
