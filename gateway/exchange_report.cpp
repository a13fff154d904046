#include "gateway/exchange_report.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/log_parameter.h"
#include "registry/server_config.h"
#include "transport/blocking_socket.h"

namespace {

bool StartsWith(const std::string& strText, const char* pszPrefix) {
    return strText.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

}  // namespace

// The stage reached decides first, then whether it was a timeout. Once connected, a timeout after
// 2 bytes gives "no-pending-count" and one after 4 gives "timeout"; any other error gives "closed"
// in both cases.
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
        // An error before the connection whose operation does not begin with "Connect".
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

// Sets a cause, unlike Busy, so that Text leaves out the pending count, which this path never
// receives.
void CExchangeReport::AtMostExchanges() {
    m_elapsed = std::chrono::steady_clock::now() - m_start;
    m_pszOutcome = "busy";
    m_pszCause = "maxconn";
}

// A bad record makes the exchange "failed" even though it ran to its end.
void CExchangeReport::Relayed() {
    m_elapsed = std::chrono::steady_clock::now() - m_start;
    m_pszOutcome = m_bBadRecord ? "failed" : "relayed";
    m_pszCause = m_bBadRecord ? "bad-record" : nullptr;
}

void CExchangeReport::Failed(const CBlockingSocketException& exception) {
    m_elapsed = std::chrono::steady_clock::now() - m_start;
    m_pszOutcome = "failed";
    // A bad record outranks whatever error followed it.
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

// The report is made for every forwarded request: it is written in place, into
// room counted beforehand.
std::size_t CExchangeReport::Room() const {
    const std::size_t nCause = m_pszCause != nullptr ? std::strlen(m_pszCause) : 0;
    return LogWordRoom(6, m_server.m_strName.size()) +
           LogWordRoom(7, m_server.m_strAddress.size() + 6) +
           LogWordRoom(7, std::strlen(m_pszOutcome)) + LogWordRoom(5, nCause) + LogNumberRoom(7) +
           LogNumberRoom(4) + LogNumberRoom(5) + LogNumberRoom(2) +
           LogWordRoom(12, m_strBusyLogLost.size());
}

std::size_t CExchangeReport::Write(char* pOut) const {
    CLogWordWriter writer(pOut);
    char szPort[8];
    szPort[0] = ':';
    const char* pPortEnd =
        std::to_chars(szPort + 1, szPort + sizeof szPort, m_server.m_nPort & 0xFFFF).ptr;
    writer.Word("server", m_server.m_strName);
    writer.Word("backend", m_server.m_strAddress,
                std::string_view(szPort, static_cast<std::size_t>(pPortEnd - szPort)));
    writer.Word("outcome", m_pszOutcome);
    if (m_pszCause != nullptr) {
        writer.Word("cause", m_pszCause);
    }
    if (std::strcmp(m_pszOutcome, "busy") == 0 && m_pszCause == nullptr) {
        writer.Number("pending", m_nPending);
    }
    if (m_nSent != 0) {
        writer.Number("sent", m_nSent);
    }
    writer.Number("bytes", m_nReceived);
    writer.Number("us", std::chrono::duration_cast<std::chrono::microseconds>(m_elapsed).count());
    if (!m_strBusyLogLost.empty()) {
        writer.Word("busylog-lost", m_strBusyLogLost);
    }
    return writer.Size();
}

std::string CExchangeReport::Text() const {
    std::string strOut(Room(), '\0');
    strOut.resize(Write(strOut.data()));
    return strOut;
}

void CExchangeReport::Send(EXTENSION_CONTROL_BLOCK* pECB) const {
    if (pECB == nullptr || pECB->ServerSupportFunction == nullptr) {
        return;
    }
    // The usual report fits on the stack.
    char szText[1024];
    std::string strText;
    char* pText = szText;
    if (const std::size_t nRoom = Room(); nRoom >= sizeof szText) {
        strText.resize(nRoom + 1);
        pText = strText.data();
    }
    const std::size_t nLength = Write(pText);
    pText[nLength] = '\0';
    DWORD dwSize = static_cast<DWORD>(nLength);
    pECB->ServerSupportFunction(pECB->ConnID, HSE_REQ_APPEND_LOG_PARAMETER, pText, &dwSize,
                                nullptr);
}
