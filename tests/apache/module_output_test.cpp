// What Apache sends for output that a module must not pass on as it is, through
// the header test module: every field line is checked, framing fields of the
// module's never reach the client, and the answers stay well framed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apache_server.h"
#include "support/http_client.h"

namespace apache_test {
namespace {

using host_test::connection;
using host_test::request_text;

// Each field in `present` must occur exactly once with the given value, and none of those in
// `absent` may occur. Other fields are not looked at, apart from the framing fields and
// Content-Length, which the loop checks itself.
struct output_case {
    const char* name;  // the header module's case
    unsigned status;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
    std::string body;  // "*" for Apache's own page
};

TEST(ApacheModuleOutput, HeaderLinesAreCheckedAndFramingIsApacheS) {
    if (under_thread_sanitizer()) {
        GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
    }
    apache_setup setup;
    setup.extension = test_module_path("header");
    setup.ini = "";
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    // Checked in every case, whatever the module wrote. Connection is not in the list because
    // Apache sends it itself when the client asks to close; "mixed" expects it exactly once.
    const std::vector<std::string> framing = {"Transfer-Encoding", "Keep-Alive", "Upgrade",
                                              "Trailer"};
    // In "mixed" the header has ended before the second status line, so that line and X-Smuggled
    // must arrive as plain body text and not as fields.
    const std::vector<output_case> cases = {
        {"mixed",
         200,
         {{"Content-Type", "text/plain"},
          {"X-Good", "yes"},
          {"X-Folded", "a"},
          {"Connection", "close"}},
         {"Transfer-Encoding", "Bad Name", "X-Injected", "Set-Cookie", "X-Smuggled", "folded-part"},
         "HTTP/1.1 200 OK\r\nX-Smuggled: 1\r\n\r\nbody"},
        {"lf-only", 201, {{"X-Good", "yes"}, {"X-Also", "2"}}, {}, "body"},
        {"split-in-body", 202, {{"X-Good", "yes"}, {"X-Late", "1"}}, {}, "body"},
        {"no-content", 204, {{"X-Good", "yes"}}, {"Content-Length"}, ""},
        {"write-only", 200, {{"X-Good", "yes"}}, {}, "body"},
        {"no-blank-line", 200, {{"X-Good", "yes"}, {"Content-Type", "text/plain"}}, {}, ""},
        {"long-line", 200, {{"X-Good", "yes"}}, {"X-Long"}, "body"},
        {"nul-value", 200, {{"X-Good", "yes"}}, {"X-Nul"}, "body"},
        {"status-injection", 500, {}, {"Set-Cookie", "X-Good"}, "*"},
        {"bad-status", 500, {}, {"X-Good"}, "*"},
        {"nothing", 500, {}, {}, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so bytes left over from one answer can never be read as
        // the start of the next.
        connection conn(apache.port());
        ASSERT_TRUE(conn.send(
            request_text("GET", std::string("/vexu.dll?case=") + c.name, "Connection: close\r\n")));
        auto reply = conn.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->raw_header << reply->body;
        for (const auto& [name, value] : c.present) {
            // The count is checked as well as the value, since a duplicate of the field could
            // otherwise go unnoticed.
            EXPECT_EQ(reply->count(name), 1u) << name << " in\n" << reply->raw_header;
            EXPECT_EQ(reply->field(name), value) << reply->raw_header;
        }
        for (const auto& name : c.absent) {
            EXPECT_EQ(reply->count(name), 0u) << name << " in\n" << reply->raw_header;
        }
        for (const auto& name : framing) {
            EXPECT_EQ(reply->count(name), 0u) << name << " in\n" << reply->raw_header;
        }
        if (c.body == "*") {
            EXPECT_NE(reply->body.find("Internal Server Error"), std::string::npos) << reply->body;
        } else {
            EXPECT_EQ(reply->body, c.body);
        }
        // A 204 answer has no body and must carry no Content-Length. For the others the announced
        // length must match the bytes received, also for Apache's own error page.
        if (c.status != 204) {
            EXPECT_EQ(reply->field("Content-Length"), std::to_string(reply->body.size()));
        }
        // The server must end the connection after the answer, as the request asked.
        EXPECT_TRUE(conn.wait_closed());
    }
    // An unusable status line is logged with what it was.
    EXPECT_NE(apache.error_log().find("status line is not \"NNN text\": \"OK 200\""),
              std::string::npos)
        << apache.error_log();

    // HSE_STATUS_ERROR: the module's answer, and then the connection closes,
    // although the client asked to keep it.
    connection conn(apache.port());
    // Without a Connection field HTTP/1.1 keeps the connection open. This first request shows that
    // it does, so the close after the second one can only come from the module's error status.
    ASSERT_TRUE(conn.send(request_text("GET", "/vexu.dll?case=lf-only")));
    auto kept = conn.read_reply();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->keep_alive);
    // Sent over the same connection, which must still be usable after the first answer.
    ASSERT_TRUE(conn.send(request_text("GET", "/vexu.dll?case=error")));
    auto refused = conn.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(refused->body, "refused");
    EXPECT_EQ(refused->field("Connection"), "close");
    EXPECT_TRUE(conn.wait_closed());
    EXPECT_TRUE(apache.stop());
}

}  // namespace
}  // namespace apache_test
