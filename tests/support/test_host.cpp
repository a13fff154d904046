/*
 * Plays the server side of one extension request from memory. Block() lays out the request once,
 * Run() passes it to the module, and the module calls back through static functions that find
 * their host again from the ConnID. Those callbacks serve body bytes, take writes and headers,
 * fail where the configuration says so, and record what they were asked. A set of live host
 * addresses, guarded by one lock, is shared by all hosts; the other state belongs to a single host
 * and is used without locking.
 */
#include "support/test_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <gtest/gtest.h>

namespace {

// Hosts that exist: a callback's ConnID must name one of them.
std::set<const void*>& LiveHosts() {
    static std::set<const void*> hosts;
    return hosts;
}

std::mutex& LiveHostsLock() {
    static std::mutex lock;
    return lock;
}

// The buffer is writable and ends right after the NUL, so it has the text's size plus one byte.
std::vector<char> Terminated(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

}  // namespace

TestHost::TestHost(std::string strMethod, std::string strQuery, std::string strBody)
    : m_method(Terminated(strMethod)),
      m_query(Terminated(strQuery)),
      m_strBody(std::move(strBody)) {
    const std::lock_guard<std::mutex> lock(LiveHostsLock());
    LiveHosts().insert(this);
}

TestHost::~TestHost() {
    const std::lock_guard<std::mutex> lock(LiveHostsLock());
    LiveHosts().erase(this);
}

EXTENSION_CONTROL_BLOCK& TestHost::Block() {
    if (m_bBuilt) {
        return m_block;
    }
    // Later calls return the same block, so changes to strPathInfo, nAvailable or dwDeclaredLength
    // no longer reach it. The callbacks read their own settings, such as nReadChunk and
    // nWriteTakes, at each call.
    m_bBuilt = true;
    const std::size_t nInBlock = std::min(nAvailable, m_strBody.size());
    // Exactly the bytes handed in, so that a read past them is caught.
    m_pBlockData = std::make_unique<std::uint8_t[]>(nInBlock);
    std::memcpy(m_pBlockData.get(), m_strBody.data(), nInBlock);
    // ReadClient continues where the block stops. With the body "name=srv" and nAvailable 3, the
    // block holds "nam" and the offset 3 leaves five bytes to read.
    m_nBodyOffset = nInBlock;
    if (strPathInfo) {
        m_pathInfoBuffer = Terminated(*strPathInfo);
    }

    m_block.cbSize = sizeof m_block;
    m_block.dwVersion = HSE_VERSION;
    m_block.ConnID = this;
    m_block.dwHttpStatusCode = 0;
    m_block.lpszMethod = m_method.data();
    m_block.lpszQueryString = m_query.data();
    m_block.lpszPathInfo = m_pathInfoBuffer ? m_pathInfoBuffer->data() : nullptr;
    m_block.lpszPathTranslated = nullptr;
    // The declared length is independent of the real body, so a test can announce more bytes than
    // ReadClient will ever deliver.
    m_block.cbTotalBytes =
        dwDeclaredLength ? *dwDeclaredLength : static_cast<DWORD>(m_strBody.size());
    m_block.cbAvailable = static_cast<DWORD>(nInBlock);
    m_block.lpbData = m_pBlockData.get();
    m_block.lpszContentType = nullptr;
    m_block.GetServerVariable = &TestHost::GetServerVariableThunk;
    m_block.WriteClient = &TestHost::WriteClientThunk;
    m_block.ReadClient = &TestHost::ReadClientThunk;
    m_block.ServerSupportFunction = &TestHost::ServerSupportFunctionThunk;
    return m_block;
}

DWORD TestHost::Run() {
    return ::HttpExtensionProc(&Block());
}

std::string TestHost::Body() const {
    std::string strBody;
    // Starting at index 1 leaves out the first write whatever it holds; with fewer than two writes
    // the result is empty.
    for (std::size_t i = 1; i < writes.size(); ++i) {
        strBody.append(writes[i].strBytes, 0, writes[i].dwTaken);
    }
    return strBody;
}

std::string TestHost::Sent() const {
    std::string strSent;
    for (const Write& write : writes) {
        strSent.append(write.strBytes, 0, write.dwTaken);
    }
    return strSent;
}

TestHost* TestHost::From(HCONN hConn) {
    const std::lock_guard<std::mutex> lock(LiveHostsLock());
    // The address is looked up before it is used as a TestHost, so a ConnID of a destroyed host is
    // refused without being dereferenced.
    if (LiveHosts().count(hConn) == 0) {
        ADD_FAILURE() << "a callback came with a ConnID that is no live host's";
        errno = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return static_cast<TestHost*>(hConn);
}

BOOL TestHost::GetServerVariableThunk(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                                      LPDWORD lpdwSize) {
    TestHost* pSelf = From(hConn);
    if (pSelf == nullptr) {
        return FALSE;
    }
    pSelf->events.push_back("variable");
    // The name is recorded before it is judged, so requests for unknown variables show up in the
    // records too; a null name is kept as an empty string.
    pSelf->variables.emplace_back(lpszVariableName != nullptr ? lpszVariableName : "");
    if (lpszVariableName == nullptr || std::strcmp(lpszVariableName, "REMOTE_ADDR") != 0) {
        errno = ERROR_INVALID_INDEX;
        return FALSE;
    }
    const std::size_t nNeeded = pSelf->strRemoteAddr.size() + 1;
    if (lpdwSize == nullptr || *lpdwSize < nNeeded) {
        if (lpdwSize != nullptr) {
            *lpdwSize = static_cast<DWORD>(nNeeded);
        }
        errno = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    std::memcpy(lpvBuffer, pSelf->strRemoteAddr.c_str(), nNeeded);
    *lpdwSize = static_cast<DWORD>(nNeeded);
    return TRUE;
}

BOOL TestHost::WriteClientThunk(HCONN hConn, LPVOID pBuffer, LPDWORD lpdwBytes, DWORD dwReserved) {
    TestHost* pSelf = From(hConn);
    if (pSelf == nullptr) {
        return FALSE;
    }
    pSelf->events.push_back("write");
    // Calls are counted from 0, so nWriteFailsAt = 0 fails the first write and -1 matches no call.
    const int nCall = pSelf->m_nWriteCalls++;
    const DWORD dwOffered = *lpdwBytes;
    std::string strBytes(static_cast<const char*>(pBuffer), dwOffered);
    const DWORD dwTaken = static_cast<DWORD>(std::min<std::size_t>(dwOffered, pSelf->nWriteTakes));
    if (nCall == pSelf->nWriteFailsAt) {
        // A failed write keeps the bytes that were offered but counts none as taken, so Body() and
        // Sent() add nothing for it.
        pSelf->writes.push_back({std::move(strBytes), 0, dwReserved});
        *lpdwBytes = 0;
        errno = WSAECONNRESET;
        return FALSE;
    }
    pSelf->writes.push_back({std::move(strBytes), dwTaken, dwReserved});
    *lpdwBytes = dwTaken;
    return TRUE;
}

BOOL TestHost::ReadClientThunk(HCONN hConn, LPVOID lpvBuffer, LPDWORD lpdwSize) {
    TestHost* pSelf = From(hConn);
    if (pSelf == nullptr) {
        return FALSE;
    }
    pSelf->events.push_back("read");
    const int nCall = pSelf->m_nReadCalls++;
    pSelf->readRequests.push_back(*lpdwSize);
    if (nCall == pSelf->nReadFailsAt) {
        *lpdwSize = 0;
        errno = WSAECONNRESET;
        return FALSE;
    }
    // The offset starts at no more than the body's size and grows by at most nLeft, so this
    // subtraction cannot wrap.
    const std::size_t nLeft = pSelf->m_strBody.size() - pSelf->m_nBodyOffset;
    // The smallest of the three limits wins: a request for 100 bytes with 5 left and nReadChunk 2
    // delivers 2. Once the body is used up the call still succeeds, with a size of 0.
    const std::size_t nGiven =
        std::min({static_cast<std::size_t>(*lpdwSize), nLeft, pSelf->nReadChunk});
    std::memcpy(lpvBuffer, pSelf->m_strBody.data() + pSelf->m_nBodyOffset, nGiven);
    pSelf->m_nBodyOffset += nGiven;
    *lpdwSize = static_cast<DWORD>(nGiven);
    return TRUE;
}

BOOL TestHost::ServerSupportFunctionThunk(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                          LPDWORD lpdwSize, LPDWORD lpdwDataType) {
    TestHost* pSelf = From(hConn);
    if (pSelf == nullptr) {
        return FALSE;
    }
    // Log parameters and unsupported requests go into lists of their own and leave no entry in
    // events.
    if (dwHSERequest == HSE_REQ_APPEND_LOG_PARAMETER && lpvBuffer != nullptr) {
        pSelf->logParameters.emplace_back(static_cast<const char*>(lpvBuffer));
        return TRUE;
    }
    if (dwHSERequest != HSE_REQ_SEND_RESPONSE_HEADER) {
        pSelf->otherRequests.push_back(dwHSERequest);
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    pSelf->events.push_back("header");
    ++pSelf->nHeaderRequests;
    pSelf->strStatusLine = lpvBuffer != nullptr ? static_cast<const char*>(lpvBuffer) : "";
    // For this request the data type pointer carries the header text itself, hence the cast from
    // LPDWORD to characters.
    if (lpdwDataType != nullptr) {
        pSelf->strHeaderText = reinterpret_cast<const char*>(lpdwDataType);
    } else {
        pSelf->strHeaderText.reset();
    }
    pSelf->bHeaderSizeGiven = lpdwSize != nullptr;
    // The failure comes after the recording, so a test can still inspect a header request that was
    // refused.
    if (pSelf->nHeaderErrno != 0) {
        errno = pSelf->nHeaderErrno;
        return FALSE;
    }
    return TRUE;
}
