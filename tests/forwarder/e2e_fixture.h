// The gateway served by the real host: a drive directory with vexu.ini and
// vexu-httpd on it. The host must stop cleanly, without sanitizer reports.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "forwarder_fixture.h"
#include "httpd_runner.h"

namespace fwd_test {

class GatewayE2E : public ::testing::Test {
  protected:
    // Writes the configuration and starts the host; false (with a failure) when the
    // host did not come up.
    bool Serve(const std::string& strIni, std::vector<std::string> extraArgs = {}) {
        m_drive.Write("vexu.ini", strIni);
        m_host.emplace(m_drive, std::move(extraArgs));
        if (!m_host->Started()) {
            ADD_FAILURE() << "host did not start: '" << m_host->FirstLine() << "' "
                          << m_host->ErrorOutput();
            return false;
        }
        return true;
    }

    void TearDown() override {
        if (!m_host) {
            return;
        }
        const int nStatus = m_host->Stop();
        const std::string strErrors = m_host->ErrorOutput();
        EXPECT_EQ(nStatus, 0) << strErrors;
        EXPECT_EQ(strErrors.find("Sanitizer"), std::string::npos) << strErrors;
        EXPECT_EQ(strErrors.find("runtime error"), std::string::npos) << strErrors;
    }

    std::optional<SHttpReply> Get(const std::string& strQuery,
                                  const char* pszSource = nullptr) const {
        return Exchange(m_host->Port(), GetRequest("/vexu.dll?" + strQuery), pszSource);
    }

    std::optional<SHttpReply> Post(const std::string& strTarget, const std::string& strBody) const {
        return Exchange(m_host->Port(), PostRequest(strTarget, strBody));
    }

    std::size_t BusyLines() const { return m_drive.BusyNumbers().size(); }

    // The busy log holds exactly the numbers 1 to n, in order.
    void ExpectBusyNumbersUpTo(std::size_t n) const {
        std::vector<long> expected(n);
        for (std::size_t i = 0; i < n; ++i) {
            expected[i] = static_cast<long>(i + 1);
        }
        EXPECT_EQ(m_drive.BusyNumbers(), expected);
    }

    CDriveDir m_drive;
    std::optional<CHttpdProcess> m_host;
};

}  // namespace fwd_test
