// A place among the exchanges that one server may have at once (its maxconn),
// taken before the connect and given back when the exchange ends, on every path;
// and the host's notice of a running exchange.
// A host that counts the places itself (HSE_REQ_TAKE_EXCHANGE_PLACE) keeps them
// for every copy of the module it has loaded, so that a reload does not start
// the count again; with any other host this copy counts its own.
#pragma once

#include <algorithm>

#include "platform/extension_interface.h"
#include "registry/server_config.h"

class CExchangeSlot {
  public:
    CExchangeSlot(const CServerEntry& server, EXTENSION_CONTROL_BLOCK* pECB) : m_server(server) {
        if (!server.m_nMaxConn || TakeFromHost(pECB)) {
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
    bool TakeFromHost(EXTENSION_CONTROL_BLOCK* pECB) {
        if (pECB == nullptr || pECB->ServerSupportFunction == nullptr) {
            return false;
        }
        DWORD dwLimit = static_cast<DWORD>(std::max<std::int32_t>(*m_server.m_nMaxConn, 0));
        DWORD dwTaken = 0;
        if (!pECB->ServerSupportFunction(pECB->ConnID, HSE_REQ_TAKE_EXCHANGE_PLACE,
                                         const_cast<char*>(m_server.m_strName.c_str()), &dwLimit,
                                         &dwTaken)) {
            return false;
        }
        m_bHeld = dwTaken == 1;
        m_pHost = m_bHeld ? pECB : nullptr;
        return true;
    }

    void Release() {
        if (m_pHost != nullptr) {
            m_pHost->ServerSupportFunction(m_pHost->ConnID, HSE_REQ_GIVE_EXCHANGE_PLACE,
                                           const_cast<char*>(m_server.m_strName.c_str()), nullptr,
                                           nullptr);
            m_pHost = nullptr;
        }
        if (m_bCounted) {
            m_server.m_nExchanges.fetch_sub(1, std::memory_order_relaxed);
            m_bCounted = false;
        }
    }

    const CServerEntry& m_server;
    EXTENSION_CONTROL_BLOCK* m_pHost = nullptr;  // holds a place the host counts
    bool m_bCounted = false;
    bool m_bHeld = true;
};

// Tells the host that an exchange with the server runs, from its start to its
// end on every path; a host that does not take the notice changes nothing.
class CExchangeNotice {
  public:
    CExchangeNotice(EXTENSION_CONTROL_BLOCK* pECB, const CServerEntry& server) : m_pECB(pECB) {
        m_bNoted = Tell(HSE_REQ_EXCHANGE_BEGIN, server.m_strName.c_str());
    }
    ~CExchangeNotice() {
        if (m_bNoted) {
            Tell(HSE_REQ_EXCHANGE_END, nullptr);
        }
    }
    CExchangeNotice(const CExchangeNotice&) = delete;
    CExchangeNotice& operator=(const CExchangeNotice&) = delete;

  private:
    bool Tell(DWORD dwRequest, const char* pszServer) {
        if (m_pECB == nullptr || m_pECB->ServerSupportFunction == nullptr) {
            return false;
        }
        DWORD dwSize = 0;
        return m_pECB->ServerSupportFunction(m_pECB->ConnID, dwRequest,
                                             const_cast<char*>(pszServer), &dwSize,
                                             nullptr) == TRUE;
    }

    EXTENSION_CONTROL_BLOCK* m_pECB;
    bool m_bNoted = false;
};
