// The host serving the real module, build/vexu.so.
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/httpd_process.h"

namespace host_test {
namespace {

// The tests below search the pages for this section name and message, so a change here has to be
// made there too.
constexpr std::string_view demo_ini =
    "[demo]\r\n"
    "server=127.0.0.1, 9\r\n"
    "timeout=1\r\n"
    "retry=0\r\n"
    "maxpending=8\r\n"
    "message=\"Demo backend is busy\"\r\n";

// GoogleTest builds a new fixture object for each test, so each one gets its own served_module.
class RealModule : public ::testing::Test {
  protected:
    served_module served{real_module_path(), {}, demo_ini};
};

TEST_F(RealModule, CopyrightPage) {
    // Checked first, so that a failed start shows the host's own error output instead of a failed
    // request.
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    auto page = get(served.port(), "/vexu.dll?Copyright");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->field("Content-Type"), "text/html");
    EXPECT_NE(page->body.find("Version 1.1"), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("Copyright"), std::string::npos) << page->body;
    // Anything left over from the header block in front of the body would show up here.
    EXPECT_EQ(page->body.substr(0, 6), "<html>");
    EXPECT_EQ(page->field("Content-Length"), std::to_string(page->body.size()));
}

TEST_F(RealModule, ListServerPageShowsTheConfigurationFromTheDrive) {
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    auto page = get(served.port(), "/vexu.dll?ListServer");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->field("Content-Type"), "text/html");
    EXPECT_NE(page->body.find("[demo]"), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("Demo backend is busy"), std::string::npos) << page->body;
}

TEST_F(RealModule, DispatchFailuresAnswerWithTheirStatusAndPage) {
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    // The same name without the extra x answers 200 in the test above. With it the answer is 400,
    // while an unknown name gets 501 below.
    auto bad_count = get(served.port(), "/vexu.dll?ListServer&x");
    ASSERT_TRUE(bad_count);
    EXPECT_EQ(bad_count->status, 400u);
    EXPECT_EQ(bad_count->field("Content-Type"), "text/html");
    EXPECT_NE(bad_count->body.find("</body></html>"), std::string::npos) << bad_count->body;

    // A connection held by the test, so that the same socket can be watched for its close after
    // the reply.
    connection c(served.port());
    ASSERT_TRUE(c.send(request_text("POST", "/vexu.dll?Nope",
                                    "Content-Type: application/x-www-form-urlencoded\r\n", "a=b")));
    auto unknown = c.read_reply();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 501u);
    EXPECT_EQ(unknown->field("Content-Type"), "text/html");
    EXPECT_NE(unknown->body.find("Nope"), std::string::npos) << unknown->body;
    // A failed dispatch ends the module's call with an error: the connection closes.
    EXPECT_EQ(unknown->field("Connection"), "close");
    // The header field only announces the close; this waits for it to happen.
    EXPECT_TRUE(c.wait_closed());
}

TEST_F(RealModule, CurlSeesTheSamePages) {
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    auto base = "http://127.0.0.1:" + std::to_string(served.port());
    // The page goes to /dev/null and -w prints the status and type without a newline, so the
    // output can be compared whole. --max-time ends a stuck request after 20 seconds.
    auto result = run_program({"/usr/bin/curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w",
                               "%{http_code} %{content_type}", base + "/vexu.dll?Copyright"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "200 text/html");
    // With -d curl sends a POST with a form body, like the unknown name case above.
    result = run_program({"/usr/bin/curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w",
                          "%{http_code}", "-d", "x=1", base + "/vexu.dll?Nope"});
    EXPECT_EQ(result.out, "501");
}

TEST_F(RealModule, ABackendThatCannotBeReachedGetsTheBusyMessagePage) {
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    // Port 9 on loopback has no listener: the connection is refused at once.
    auto page = get(served.port(), "/vexu.dll?name=demo&q=1");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->field("Content-Type"), "text/html");
    // The name field matches the [demo] section, and that section's message has to appear in the
    // page.
    EXPECT_NE(page->body.find("Demo backend is busy"), std::string::npos) << page->body;
}

}  // namespace
}  // namespace host_test
