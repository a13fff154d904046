// A place among the exchanges that one server may have at once (its maxconn),
// taken before the connect and given back when the exchange ends, on every path.
#pragma once

#include "registry/server_config.h"

class CExchangeSlot {
  public:
    explicit CExchangeSlot(const CServerEntry& server) : m_server(server) {
        if (!server.m_nMaxConn) {
            return;
        }
        // Counted first and given back when over: a burst never sees more than the
        // limit admitted, whatever the order in which its requests count.
        const std::int32_t nBefore = server.m_nExchanges.fetch_add(1, std::memory_order_relaxed);
        m_bCounted = true;
        if (nBefore >= *server.m_nMaxConn) {
            Release();
            m_bHeld = false;
        }
    }
    ~CExchangeSlot() { Release(); }
    CExchangeSlot(const CExchangeSlot&) = delete;
    CExchangeSlot& operator=(const CExchangeSlot&) = delete;

    // False when the server already has its most exchanges at once.
    bool Held() const { return m_bHeld; }

  private:
    void Release() {
        if (m_bCounted) {
            m_server.m_nExchanges.fetch_sub(1, std::memory_order_relaxed);
            m_bCounted = false;
        }
    }

    const CServerEntry& m_server;
    bool m_bCounted = false;
    bool m_bHeld = true;
};
