// The gateway served by the real host: a drive directory with vexu.ini and
// vexu-httpd on it. The host must stop cleanly, without sanitizer reports.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "forwarder_fixture.h"
#include "support/http_client.h"
#include "support/httpd_process.h"

namespace fwd_test {

using host_test::reply;

inline std::string GetRequest(std::string_view target) {
    return host_test::request_text("GET", target, "Connection: close\r\n");
}

inline std::string PostRequest(std::string_view target, std::string_view body) {
    return host_test::request_text(
        "POST", target, "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n",
        body);
}

class GatewayE2E : public ::testing::Test {
  protected:
    // Writes the configuration and starts the host; false (with a failure) when the
    // host did not come up.
    bool Serve(const std::string& strIni, std::vector<std::string> extraArgs = {}) {
        m_served.emplace(host_test::real_module_path(), std::move(extraArgs), strIni);
        if (!m_served->host->started()) {
            ADD_FAILURE() << "host did not start: '" << m_served->host->first_line() << "' "
                          << m_served->host->error_output();
            return false;
        }
        return true;
    }

    void TearDown() override {
        if (m_served) {
            EXPECT_TRUE(m_served->host->stop());
        }
    }

    std::uint16_t Port() const { return m_served->port(); }
    const host_test::temp_dir& Drive() const { return m_served->drive; }

    // A GET of /vexu.dll?QUERY from the given loopback address (127.0.0.1 when empty).
    std::optional<reply> Get(const std::string& strQuery, const std::string& strSource = {}) const {
        return host_test::exchange(Port(), GetRequest("/vexu.dll?" + strQuery), strSource);
    }

    std::optional<reply> Post(const std::string& strTarget, const std::string& strBody) const {
        return host_test::exchange(Port(), PostRequest(strTarget, strBody));
    }

    std::size_t BusyLines() const { return BusyNumbers(Drive()).size(); }

    // The busy log holds exactly the numbers 1 to n, in order.
    void ExpectBusyNumbersUpTo(std::size_t n) const {
        std::vector<long> expected(n);
        for (std::size_t i = 0; i < n; ++i) {
            expected[i] = static_cast<long>(i + 1);
        }
        EXPECT_EQ(BusyNumbers(Drive()), expected);
    }

    std::optional<host_test::served_module> m_served;
};

}  // namespace fwd_test
