#include "gateway/exchange_report.h"

#include <cerrno>
#include <cstring>

#include "platform/log_parameter.h"
#include "registry/server_config.h"
#include "transport/blocking_socket.h"

namespace {

bool StartsWith(const std::string& strText, const char* pszPrefix) {
    return strText.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

}  // namespace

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

void CExchangeReport::AtMostExchanges() {
    m_elapsed = std::chrono::steady_clock::now() - m_start;
    m_pszOutcome = "busy";
    m_pszCause = "maxconn";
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

void CExchangeReport::BusyLogLost(int nError) {
    if (nError == 0) {
        return;
    }
    char szText[128] = "";
    m_strBusyLogLost = strerror_r(nError, szText, sizeof szText);
}

std::string CExchangeReport::Text() const {
    std::string strOut;
    // Room for the usual report at once: it is built for every request.
    strOut.reserve(96 + m_server.m_strName.size() + m_server.m_strAddress.size());
    AppendLogWord(strOut, "server", m_server.m_strName);
    AppendLogWord(strOut, "backend",
                  m_server.m_strAddress + ":" + std::to_string(m_server.m_nPort & 0xFFFF));
    AppendLogWord(strOut, "outcome", m_pszOutcome);
    if (m_pszCause != nullptr) {
        AppendLogWord(strOut, "cause", m_pszCause);
    }
    if (std::strcmp(m_pszOutcome, "busy") == 0 && m_pszCause == nullptr) {
        AppendLogWord(strOut, "pending", std::to_string(m_nPending));
    }
    if (m_nSent != 0) {
        AppendLogWord(strOut, "sent", std::to_string(m_nSent));
    }
    AppendLogWord(strOut, "bytes", std::to_string(m_nReceived));
    AppendLogWord(
        strOut, "us",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(m_elapsed).count()));
    if (!m_strBusyLogLost.empty()) {
        AppendLogWord(strOut, "busylog-lost", m_strBusyLogLost);
    }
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
