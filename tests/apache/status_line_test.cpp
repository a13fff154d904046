// A Status line in a backend's header text, through the gateway in both hosts:
// vexu-httpd and Apache with mod_vexu answer each one alike, and say in their logs
// what they dropped or refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apache_server.h"
#include "backend/scripted_backend.h"
#include "support/http_client.h"

namespace apache_test {
namespace {

using vexu::backend::script;
using vexu::backend::scripted_backend;

struct status_case {
    const char* what;
    script answer;
    unsigned status;
    const char* reason;    // "" for the host's own page, whose reason is the standard one
    const char* location;  // the Location field, "" for none
    const char* body;      // nullptr for the host's own page
};

script answering(const std::string& header, const std::string& body) {
    return script().pending(0).read_request().text(header).text(body).end();
}

std::string ini_for(std::uint16_t port) {
    const std::string section = "server=127.0.0.1, " + std::to_string(port) + "\r\ntimeout=5\r\n";
    return "[east]\r\n" + section + "message=\"East is down\"\r\n" + "[full]\r\n" + section +
           "maxpending=0\r\nmessage=\"Status: 200 OK\"\r\n";
}

TEST(StatusLines, ABackendSetsTheStatusInBothHosts) {
    if (under_thread_sanitizer()) {
        GTEST_SKIP() << "apache2 does not run under ThreadSanitizer";
    }
    const std::vector<status_case> cases = {
        {"Status with a reason", answering("Status: 404 Not Here\r\n", "missing"), 404, "Not Here",
         "", "missing"},
        {"Status without a reason",
         answering("Status: 201\r\nContent-Type: text/plain\r\n", "made"), 201, "Created", "",
         "made"},
        {"Location without Status", answering("Location: http://example.test/next\r\n", "moved"),
         302, "Found", "http://example.test/next", "moved"},
        {"Location with Status", answering("Status: 301 Moved\r\nLocation: /new\r\n", ""), 301,
         "Moved", "/new", ""},
        {"a status without a body", answering("Status: 204\r\n", "dropped"), 204, "No Content", "",
         ""},
        {"an invalid Status line is dropped", answering("Status: forty-two\r\n", "kept"), 200, "OK",
         "", "kept"},
        {"a status above 599 is refused", answering("Status: 600 Beyond\r\n", "secret"), 500, "",
         "", nullptr},
        {"a status below 200 is refused", answering("Status: 100 Continue\r\n", "secret"), 500, "",
         "", nullptr},
        // The exchange fails after the Status line was relayed: the failure page stands.
        {"a failure after a Status line",
         script().pending(0).read_request().text("Status: 200\r\n"), 502, "Bad Gateway", "",
         nullptr},
        // The busy message is the answer's body, whatever it says.
        {"a busy message that reads like a Status line", script().pending(1).read(1), 503,
         "Service Unavailable", "", "Status: 200 OK"},
    };
    auto script_of = [&cases](std::size_t i) {
        return i < cases.size() ? cases[i].answer : script().close();
    };
    scripted_backend for_ours(script_of);
    scripted_backend for_apache(script_of);
    host_test::served_module ours(host_test::real_module_path(), {}, ini_for(for_ours.port()));
    ASSERT_TRUE(ours.host->started()) << ours.host->error_output();
    apache_setup setup;
    setup.ini = ini_for(for_apache.port());
    apache_server apache(setup);
    ASSERT_TRUE(apache.started()) << apache.error_log() << apache.early_errors();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string server = c.status == 503 ? "full" : "east";
        const std::string request = host_test::request_text(
            "GET", "/vexu.dll?name=" + server + "&k=v", "Connection: close\r\n");
        for (std::uint16_t port : {ours.port(), apache.port()}) {
            SCOPED_TRACE(port == ours.port() ? "vexu-httpd" : "Apache");
            // Not exchange(): a 204 comes without Content-Length.
            host_test::connection conn(port);
            ASSERT_TRUE(conn.send(request));
            auto reply = conn.read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status) << reply->raw_header << reply->body;
            if (*c.reason != '\0') {
                EXPECT_EQ(reply->reason, c.reason);
            }
            EXPECT_EQ(reply->count("Status"), 0u) << reply->raw_header;
            EXPECT_EQ(reply->field("Location"), c.location);
            if (c.body != nullptr) {
                EXPECT_EQ(reply->body, c.body);
            } else {
                EXPECT_EQ(reply->body.find("secret"), std::string::npos) << reply->body;
                EXPECT_EQ(reply->field("Content-Type").rfind("text/html", 0), 0u);
            }
        }
    }
    // Each host says what it did with the Status lines it did not take (vexu-httpd on
    // its standard error, read once it has stopped).
    EXPECT_TRUE(ours.host->stop());
    for (const std::string& log : {ours.host->error_output(), apache.error_log()}) {
        EXPECT_NE(log.find("dropped a Status line that is not \"NNN reason\": \"forty-two\""),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("refused the Status line \"600 Beyond\""), std::string::npos) << log;
        EXPECT_NE(log.find("refused the Status line \"100 Continue\""), std::string::npos) << log;
    }
    EXPECT_TRUE(apache.stop());
}

}  // namespace
}  // namespace apache_test
