// docs/apache.md's Apache configuration that narrows who may list the backends,
// in a real Apache with the real module.
#include <gtest/gtest.h>

#include <string>

#include "apache_server.h"
#include "support/http_client.h"

namespace apache_test {
namespace {

using host_test::exchange;
using host_test::request_text;

// As in docs/apache.md, with 127.0.0.2 standing for the operators' network.
const std::string listing_rule =
    "<Location \"/vexu.dll\">\n"
    "    <If \"%{QUERY_STRING} =~ /^(MfcISAPICommand=)?ListServer([&?]|$)/i\">\n"
    "        Require ip 127.0.0.2\n"
    "    </If>\n"
    "</Location>\n";

TEST(ApacheListing, RequireNarrowsWhoMayListTheBackends) {
    if (under_thread_sanitizer()) {
        GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
    }
    apache_setup setup;
    setup.ini = "[demo]\nserver=127.0.0.1, 9\n";
    // Require ip comes from mod_authz_host, so the LoadModule line has to stand before the rule
    // that uses it.
    setup.directives = "LoadModule authz_host_module " + std::string(VEXU_HTTPD_MODULE_DIR) +
                       "/mod_authz_host.so\n" + listing_rule;
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();
    const std::string close = "Connection: close\r\n";
    const std::string form = close + "Content-Type: application/x-www-form-urlencoded\r\n";
    // Column: request; client address; status.
    const std::tuple<std::string, const char*, unsigned> cases[] = {
        {request_text("GET", "/vexu.dll?ListServer", close), "127.0.0.1", 403},
        {request_text("GET", "/vexu.dll?listserver", close), "127.0.0.1", 403},
        {request_text("GET", "/vexu.dll?MfcISAPICommand=ListServer", close), "127.0.0.1", 403},
        {request_text("POST", "/vexu.dll?ListServer", form, "a=b"), "127.0.0.1", 403},
        {request_text("GET", "/vexu.dll?ListServer", close), "127.0.0.2", 200},
        {request_text("GET", "/vexu.dll?Copyright", close), "127.0.0.1", 200},
        {request_text("GET", "/vexu.dll?name=ListServer", close), "127.0.0.1", 404},
    };
    for (const auto& [request, source, status] : cases) {
        auto answer = exchange(apache.port(), request, source);
        ASSERT_TRUE(answer) << request;
        EXPECT_EQ(answer->status, status) << request << " from " << source;
        EXPECT_EQ(answer->body.find("127.0.0.1, 9") != std::string::npos,
                  status == 200 && request.find("ListServer") != std::string::npos)
            << answer->body;
    }
    EXPECT_TRUE(apache.stop());
}

}  // namespace
}  // namespace apache_test
