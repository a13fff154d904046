// What the forwarding handler tells the host about one backend exchange: the
// server, the backend's address, the outcome and, for a failure, its cause, as a
// log parameter of blank-separated key=value words.
//
//   server=demo backend=127.0.0.1:9000 outcome=relayed bytes=58 us=912
//   server="my server" backend=10.0.0.2:7000 outcome=failed cause=closed bytes=4 us=130
//
// A value with a blank, '"', '\', '=' or a byte outside printable ASCII is quoted,
// with '"' and '\' escaped by '\' and other such bytes written \xHH.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/extension_interface.h"

class CBlockingSocketException;
class CServerEntry;

class CExchangeReport {
  public:
    // Notes the start of the exchange.
    explicit CExchangeReport(const CServerEntry& server);

    void Busy(std::int32_t nPending);
    void Relayed();
    // The exchange failed with this exception.
    void Failed(const CBlockingSocketException& exception);
    // An unknown record code ended the answer; it stays the cause whatever follows.
    void BadRecord() { m_bBadRecord = true; }
    void Connected() { m_bConnected = true; }

    // Backend bytes received so far; the exchange adds to it.
    std::uint64_t m_nReceived = 0;

    // The log parameter as described above.
    std::string Text() const;
    // Hands Text() to the host through the request block; a host that does not
    // take it changes nothing for the request.
    void Send(EXTENSION_CONTROL_BLOCK* pECB) const;

  private:
    const CServerEntry& m_server;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::duration m_elapsed{};
    const char* m_pszOutcome = "failed";
    const char* m_pszCause = nullptr;
    std::int32_t m_nPending = 0;
    bool m_bConnected = false;
    bool m_bBadRecord = false;
};

// The cause named in the report for a transport failure: connect-refused,
// connect-timeout, connect-failed, no-pending-count, timeout, closed or socket.
const char* ExchangeFailureCause(const CBlockingSocketException& exception, bool bConnected,
                                 std::uint64_t nReceived);

// Appends key=value, quoting the value when it needs it, with a blank before it
// unless strOut is empty.
void AppendReportWord(std::string& strOut, std::string_view strKey, std::string_view strValue);
