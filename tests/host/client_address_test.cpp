// --trusted-proxy end to end: the client's address comes from a trusted peer's
// PROXY header or X-Forwarded-For, and from no one else.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/httpd_process.h"
#include "test_modules.h"

namespace host_test {
namespace {

const std::string trusted_peer = "127.0.0.9";
const std::string other_peer = "127.0.0.1";

const std::string v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 PROXY header for a TCP over IPv4 connection from 127.0.0.5:4660,
// or the LOCAL command of the balancer's own checks.
std::string v2_header(bool local = false) {
    std::string header = v2_signature;
    if (local) {
        return header + std::string("\x20\x00\x00\x00", 4);
    }
    header += std::string("\x21\x11\x00\x0c", 4);
    header += std::string("\x7f\x00\x00\x05\x7f\x00\x00\x01\x12\x34\x00\x50", 12);
    return header;
}

const std::string v1_header = "PROXY TCP4 127.0.0.5 127.0.0.1 4660 80\r\n";

std::string echo_request(std::string_view extra = {}) {
    return request_text("GET", "/vexu.dll?who", extra);
}

class TrustedProxyHost : public ::testing::Test {
  protected:
    served_module served{test_module_path("echo"),
                         {"--trusted-proxy", trusted_peer + "/32", "--access-log", "-"}};

    // REMOTE_ADDR as the module saw it over a keep-alive connection that sent
    // prefix first; "(closed)" when the host closed without an answer.
    std::string remote_addr(const std::string& source, const std::string& prefix,
                            std::string_view extra = {}) {
        connection c(served.port(), "127.0.0.1", source);
        if (!c.send(prefix + echo_request(extra))) {
            return "(send failed)";
        }
        auto answer = c.read_reply();
        if (!answer) {
            return c.wait_closed() ? "(closed)" : "(no answer)";
        }
        if (answer->status != 200) {
            return "status " + std::to_string(answer->status) + " " + answer->raw_header;
        }
        return answer->echo()["remote_addr"];
    }
};

TEST_F(TrustedProxyHost, ATrustedPeerNamesTheClient) {
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    struct origin_case {
        const char* name;
        std::string prefix;
        std::string extra;
        std::string expected;
    };
    const origin_case cases[] = {
        {"PROXY v1", v1_header, "", "127.0.0.5"},
        {"PROXY v2", v2_header(), "", "127.0.0.5"},
        {"PROXY v2 LOCAL (a health check)", v2_header(true), "", trusted_peer},
        {"PROXY v1 UNKNOWN", "PROXY UNKNOWN\r\n", "", trusted_peer},
        {"X-Forwarded-For, last hop", "", "X-Forwarded-For: 6.6.6.6, 127.0.0.6\r\n", "127.0.0.6"},
        {"X-Forwarded-For that is no address", "", "X-Forwarded-For: unknown\r\n", trusted_peer},
        {"X-Forwarded-For with a scoped address", "", "X-Forwarded-For: fe80::1%lo\r\n",
         trusted_peer},
        {"X-Forwarded-For with a scoped address and port", "",
         "X-Forwarded-For: 6.6.6.6, [fe80::1%1]:80\r\n", trusted_peer},
        {"PROXY header wins over X-Forwarded-For", v1_header, "X-Forwarded-For: 127.0.0.6\r\n",
         "127.0.0.5"},
        {"neither", "", "", trusted_peer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remote_addr(trusted_peer, c.prefix, c.extra), c.expected) << c.name;
    }
    // The access log names the same clients (its lines come in the order the
    // answers were finished, not always the order they were sent).
    std::vector<std::string> logged;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        expected.push_back(c.expected);
        auto line = served.host->next_line().value_or("");
        logged.push_back(line.substr(0, line.find(' ')));
    }
    std::sort(logged.begin(), logged.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logged, expected);
}

TEST_F(TrustedProxyHost, AnyOtherPeerIsItsOwnClientAndItsProxyHeaderIsRefused) {
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    EXPECT_EQ(remote_addr(other_peer, v1_header), "(closed)");
    EXPECT_EQ(remote_addr(other_peer, v2_header()), "(closed)");
    EXPECT_EQ(remote_addr(other_peer, v2_header(true)), "(closed)");
    EXPECT_EQ(remote_addr(other_peer, "", "X-Forwarded-For: 127.0.0.6\r\n"), other_peer);
    // A broken header is refused from a trusted peer too.
    EXPECT_EQ(remote_addr(trusted_peer, "PROXY TCP4 nonsense\r\n"), "(closed)");
    EXPECT_EQ(remote_addr(trusted_peer, "PROXY TCP6 fe80::1%lo ::1 4660 80\r\n"), "(closed)");
    // The module still gets the field itself.
    connection c(served.port(), "127.0.0.1", other_peer);
    ASSERT_TRUE(c.send(request_text("GET", "/vexu.dll?var=HTTP_X_FORWARDED_FOR",
                                    "X-Forwarded-For: 127.0.0.6\r\n")));
    auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->body.find("127.0.0.6"), std::string::npos) << answer->body;
}

TEST(TrustedProxy, AHeaderThatNeverEndsMeetsTheHeaderTimeout) {
    served_module served(test_module_path("echo"),
                         {"--trusted-proxy", "127.0.0.0/8", "--header-timeout", "1"});
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    connection c(served.port());
    ASSERT_TRUE(c.send("PROXY TCP4 127.0.0.5"));
    // Without a limit on it the header would hold the connection for good.
    EXPECT_TRUE(c.wait_closed());
}

}  // namespace
}  // namespace host_test
