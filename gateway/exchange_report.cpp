#include "gateway/exchange_report.h"

#include <cerrno>
#include <cstring>

#include "registry/server_config.h"
#include "transport/blocking_socket.h"

namespace {

bool NeedsQuotes(std::string_view strValue) {
    if (strValue.empty()) {
        return true;
    }
    for (char ch : strValue) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '=') {
            return true;
        }
    }
    return false;
}

bool StartsWith(const std::string& strText, const char* pszPrefix) {
    return strText.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

}  // namespace

void AppendReportWord(std::string& strOut, std::string_view strKey, std::string_view strValue) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (!strOut.empty()) {
        strOut += ' ';
    }
    strOut += strKey;
    strOut += '=';
    if (!NeedsQuotes(strValue)) {
        strOut += strValue;
        return;
    }
    strOut += '"';
    for (char ch : strValue) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            strOut += "\\x";
            strOut += kHex[c >> 4];
            strOut += kHex[c & 15];
        } else {
            strOut += ch;
        }
    }
    strOut += '"';
}

const char* ExchangeFailureCause(const CBlockingSocketException& exception, bool bConnected,
                                 std::uint64_t nReceived) {
    const std::string& strOperation = exception.m_strOperation;
    const bool bTimeout =
        strOperation.find("timeout") != std::string::npos || exception.m_nErrorCode == ETIMEDOUT;
    if (!bConnected) {
        if (StartsWith(strOperation, "Connect")) {
            if (exception.m_nErrorCode == ECONNREFUSED) {
                return "connect-refused";
            }
            return bTimeout ? "connect-timeout" : "connect-failed";
        }
        return "socket";
    }
    if (nReceived < 4) {
        return bTimeout ? "no-pending-count" : "closed";
    }
    return bTimeout ? "timeout" : "closed";
}

CExchangeReport::CExchangeReport(const CServerEntry& server)
    : m_server(server), m_start(std::chrono::steady_clock::now()) {}

void CExchangeReport::Busy(std::int32_t nPending) {
    m_elapsed = std::chrono::steady_clock::now() - m_start;
    m_pszOutcome = "busy";
    m_nPending = nPending;
}

void CExchangeReport::Relayed() {
    m_elapsed = std::chrono::steady_clock::now() - m_start;
    m_pszOutcome = m_bBadRecord ? "failed" : "relayed";
    m_pszCause = m_bBadRecord ? "bad-record" : nullptr;
}

void CExchangeReport::Failed(const CBlockingSocketException& exception) {
    m_elapsed = std::chrono::steady_clock::now() - m_start;
    m_pszOutcome = "failed";
    m_pszCause =
        m_bBadRecord ? "bad-record" : ExchangeFailureCause(exception, m_bConnected, m_nReceived);
}

std::string CExchangeReport::Text() const {
    std::string strOut;
    AppendReportWord(strOut, "server", m_server.m_strName);
    AppendReportWord(strOut, "backend",
                     m_server.m_strAddress + ":" + std::to_string(m_server.m_nPort & 0xFFFF));
    AppendReportWord(strOut, "outcome", m_pszOutcome);
    if (m_pszCause != nullptr) {
        AppendReportWord(strOut, "cause", m_pszCause);
    }
    if (std::strcmp(m_pszOutcome, "busy") == 0) {
        AppendReportWord(strOut, "pending", std::to_string(m_nPending));
    }
    AppendReportWord(strOut, "bytes", std::to_string(m_nReceived));
    AppendReportWord(
        strOut, "us",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(m_elapsed).count()));
    return strOut;
}

void CExchangeReport::Send(EXTENSION_CONTROL_BLOCK* pECB) const {
    if (pECB == nullptr || pECB->ServerSupportFunction == nullptr) {
        return;
    }
    std::string strText = Text();
    DWORD dwSize = static_cast<DWORD>(strText.size());
    pECB->ServerSupportFunction(pECB->ConnID, HSE_REQ_APPEND_LOG_PARAMETER, strText.data(), &dwSize,
                                nullptr);
}
