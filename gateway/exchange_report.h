// What the forwarding handler tells the host about one backend exchange, as a log
// parameter (platform/log_parameter.h): the server, the backend's address, the
// outcome (relayed, busy or failed), a failure's cause, the pending count of a
// busy answer, the bytes of the request message once it went out, the backend
// bytes received and the elapsed microseconds; and, when the busy log's line for
// the request could not be written, why not.
//
//   server=demo backend=127.0.0.1:9000 outcome=relayed sent=61 bytes=58 us=912
//   server=demo backend=127.0.0.1:9000 outcome=busy pending=9 bytes=4 us=80
//       busylog-lost="No space left on device"   (one line)
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/extension_interface.h"

class CBlockingSocketException;
class CServerEntry;

// Members: gateway/exchange_report.cpp.
class CExchangeReport {
  public:
    // Notes the start of the exchange.
    explicit CExchangeReport(const CServerEntry& server);

    void Busy(std::int32_t nPending);
    // Busy without connecting: the server has its most exchanges (maxconn) at once.
    void AtMostExchanges();
    void Relayed();
    // The exchange failed with this exception.
    void Failed(const CBlockingSocketException& exception);
    // An unknown record code ended the answer; it stays the cause whatever follows.
    void BadRecord() { m_bBadRecord = true; }
    // The busy log's line for this request could not be written (AppendBusyLog's
    // error number; 0 changes nothing).
    void BusyLogLost(int nError);
    void Connected() { m_bConnected = true; }

    // Backend bytes received so far; the exchange adds to it.
    std::uint64_t m_nReceived = 0;
    // Bytes of the request message sent, length word included.
    std::uint64_t m_nSent = 0;

    // The log parameter as described above.
    std::string Text() const;
    // Hands Text() to the host through the request block; a host that does not
    // take it changes nothing for the request.
    void Send(EXTENSION_CONTROL_BLOCK* pECB) const;

  private:
    // The most bytes Write puts out, and the writing of the text there.
    std::size_t Room() const;
    std::size_t Write(char* pOut) const;

    const CServerEntry& m_server;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::duration m_elapsed{};
    const char* m_pszOutcome = "failed";
    const char* m_pszCause = nullptr;
    std::string m_strBusyLogLost;  // why the busy log's line was lost
    std::int32_t m_nPending = 0;
    bool m_bConnected = false;
    bool m_bBadRecord = false;
};

// The cause named in the report for a transport failure: connect-refused,
// connect-timeout, connect-failed, no-pending-count, timeout, closed or socket.
const char* ExchangeFailureCause(const CBlockingSocketException& exception, bool bConnected,
                                 std::uint64_t nReceived);
