#include "transport/blocking_socket.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/block_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class WaitResult { kReady, kTimeout, kFailed };

[[noreturn]] void Raise(const char* pszOperation) {
    int nError = errno;
    throw new CBlockingSocketException(pszOperation, nError);
}

// The steady clock keeps a wait's limit honest when the wall clock is set back.
Clock::time_point DeadlineAfter(std::int32_t nSeconds) {
    return Clock::now() + std::chrono::seconds(std::max<std::int32_t>(nSeconds, 0));
}

int MillisecondsUntil(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Round up: a poll that comes back early would only have to be repeated.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// poll, not select: descriptors above FD_SETSIZE must work. A signal does not cut
// the wait short; once the deadline has passed the socket is polled once more.
// pnReturned, if given, receives the events poll reported when ready. With a
// host's wait (pHostWait->pfnWait set), the host waits instead of poll.
WaitResult WaitFor(int hSocket, short nEvents, Clock::time_point deadline,
                   const HSE_SOCKET_WAIT* pHostWait, short* pnReturned = nullptr) {
    for (;;) {
        pollfd entry{hSocket, nEvents, 0};
        int nMs = MillisecondsUntil(deadline);
        int nResult = 0;
        if (pHostWait != nullptr && pHostWait->pfnWait != nullptr) {
            nResult = pHostWait->pfnWait(pHostWait->pContext, hSocket, nEvents, nMs);
            if (nResult > 0) {
                entry.revents = static_cast<short>(nResult);
            }
        } else {
            nResult = ::poll(&entry, 1, nMs);
        }
        if (nResult > 0) {
            if (pnReturned != nullptr) {
                *pnReturned = entry.revents;
            }
            return WaitResult::kReady;
        }
        if (nResult == 0) {
            if (nMs == 0 || Clock::now() >= deadline) {
                return WaitResult::kTimeout;
            }
            continue;
        }
        if (errno != EINTR) {
            return WaitResult::kFailed;
        }
    }
}

// WaitFor, raising what its failure means for the operation.
void Wait(int hSocket, short nEvents, Clock::time_point deadline, const HSE_SOCKET_WAIT* pHostWait,
          const char* pszOperation, const char* pszTimeout) {
    switch (WaitFor(hSocket, nEvents, deadline, pHostWait)) {
        case WaitResult::kTimeout:
            Raise(pszTimeout);
        case WaitResult::kFailed:
            Raise(pszOperation);
        case WaitResult::kReady:
            return;
    }
}

// One transfer within nSeconds: tried at once, and waited for only when the socket
// has nothing to give or no room to take, so that data already there costs no
// poll; with bWaitFirst (nothing can be there yet) it waits before the first try.
// attempt() is a non-blocking send or receive; its result, once it moves at least
// one byte, is returned.
template <typename Attempt>
std::int32_t Transfer(int hSocket, const HSE_SOCKET_WAIT* pHostWait, short nEvents,
                      const char* pszOperation, const char* pszTimeout, std::int32_t nSeconds,
                      bool bWaitFirst, Attempt attempt) {
    Clock::time_point deadline = DeadlineAfter(nSeconds);
    if (bWaitFirst) {
        Wait(hSocket, nEvents, deadline, pHostWait, pszOperation, pszTimeout);
    }
    for (;;) {
        ssize_t nMoved = attempt();
        if (nMoved > 0) {
            return static_cast<std::int32_t>(nMoved);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Raise(pszOperation);
        }
        Wait(hSocket, nEvents, deadline, pHostWait, pszOperation, pszTimeout);
    }
}

// Read-ahead buffers of sockets gone, kept for the sockets of later exchanges.
constinit CBlockCache g_aheadBlocks(CBlockingSocket::kReadAhead);

// A block for received bytes; throws std::bad_alloc when the heap has none.
CBlockingSocket::AheadBuffer NewAhead(std::int32_t nRoom) {
    void* pBlock = nRoom == CBlockingSocket::kReadAhead
                       ? g_aheadBlocks.Take()
                       : std::malloc(static_cast<std::size_t>(nRoom));
    if (pBlock == nullptr) {
        throw std::bad_alloc();
    }
    return CBlockingSocket::AheadBuffer(static_cast<char*>(pBlock));
}

}  // namespace

//------------------------------------------------------------------------------

CBlockingSocketException::CBlockingSocketException(const char* pszOperation)
    : CBlockingSocketException(pszOperation, errno) {}

CBlockingSocketException::CBlockingSocketException(const char* pszOperation,
                                                   std::int32_t nErrorCode)
    : m_strOperation(pszOperation), m_nErrorCode(nErrorCode) {}

bool CBlockingSocketException::FormatErrorText(char* buffer, std::uint32_t capacity,
                                               std::uint32_t*) {
    char scratch[200];
    if (m_nErrorCode != 0) {
        std::snprintf(scratch, sizeof scratch, "%s error #%d", m_strOperation.c_str(),
                      m_nErrorCode);
    } else {
        std::snprintf(scratch, sizeof scratch, "%s error", m_strOperation.c_str());
    }
    if (capacity > 0) {
        std::size_t nLength = std::min<std::size_t>(std::strlen(scratch), capacity - 1);
        std::memcpy(buffer, scratch, nLength);
        buffer[nLength] = '\0';
    }
    return true;
}

//------------------------------------------------------------------------------

CBlockingSocket::~CBlockingSocket() {
    if (m_hSocket != kNoSocket) {
        int nSaved = errno;
        ForgetHostWait();
        ::close(m_hSocket);
        errno = nSaved;
    }
    GiveBackAhead();
}

// Only buffers of the usual size are kept; a larger one (PutBack's) goes.
void CBlockingSocket::GiveBackAhead() {
    if (m_pAhead != nullptr && m_nAheadRoom == kReadAhead) {
        g_aheadBlocks.Give(m_pAhead.release());
    }
    m_pAhead.reset();
}

// A host that waits for the socket may keep it registered between waits: it
// lets go before the descriptor closes, as the interface asks.
void CBlockingSocket::ForgetHostWait() {
    if (m_hostWait.pfnWait != nullptr && m_hSocket != kNoSocket) {
        m_hostWait.pfnWait(m_hostWait.pContext, m_hSocket, 0, 0);
    }
}

void CBlockingSocket::Create(int nType) {
    // Non-blocking from the start, so that the connect can be waited for with a
    // limit; every transfer waits in poll and never blocks in the call itself.
    m_hSocket = ::socket(AF_INET, nType | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_hSocket == kNoSocket) {
        Raise("Create");
    }
    m_bNagle = nType == SOCK_STREAM;
    m_bWritten = false;
}

// Every send is a whole message part that the peer waits for: none may be held
// back to be joined with later bytes. The first write of a connection never is:
// Linux holds back a small segment only while an earlier small one of ours is
// unacknowledged, and there is none yet. A later write (the rest of a partial
// one) could wait for an acknowledgement the peer delays, so it goes without
// that rule: a message sent in one write costs no system call for it. Failing
// to set it is no reason to fail.
void CBlockingSocket::BeforeWrite() {
    if (m_bWritten && m_bNagle) {
        int nOn = 1;
        ::setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
        m_bNagle = false;
    }
    m_bWritten = true;
}

void CBlockingSocket::Close() {
    if (m_hSocket == kNoSocket) {
        errno = EBADF;
        Raise("Close");
    }
    // What was received ahead belonged to this connection.
    m_nAheadStart = m_nAheadEnd = 0;
    m_bDrained = true;
    ForgetHostWait();
    if (::close(m_hSocket) == 0 || errno == EINTR) {
        // Linux releases the descriptor even when close is interrupted.
        m_hSocket = kNoSocket;
        return;
    }
    if (errno != EBADF) {
        // The descriptor is gone all the same; keeping its number would let a later
        // Close hit a descriptor that someone else has opened since.
        m_hSocket = kNoSocket;
    }
    Raise("Close");
}

bool CBlockingSocket::StartConnect(const sockaddr_in& address) {
    if (::connect(m_hSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        Connected();
        return true;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        Raise("Connect");
    }
    return false;
}

void CBlockingSocket::Connect(const sockaddr_in& address, std::int32_t nSeconds) {
    Clock::time_point deadline = DeadlineAfter(nSeconds);
    if (StartConnect(address)) {
        return;
    }
    // A listener whose backlog is full drops the handshake and the socket layer
    // would retry it for minutes: the limit is the caller's, not the layer's.
    short nReturned = 0;
    switch (WaitFor(m_hSocket, POLLOUT, deadline, &m_hostWait, &nReturned)) {
        case WaitResult::kTimeout:
            errno = ETIMEDOUT;
            Raise("Connect timeout");
        case WaitResult::kFailed:
            Raise("Connect");
        case WaitResult::kReady:
            break;
    }
    // Writable with no error or hang-up: the handshake is done and there is no
    // error to fetch.
    if (nReturned == POLLOUT) {
        Connected();
        return;
    }
    int nError = 0;
    socklen_t nSize = sizeof nError;
    if (::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &nError, &nSize) != 0) {
        Raise("Connect");
    }
    // A reset can only follow a connection that was made (a refused handshake is
    // ECONNREFUSED): the peer accepted and reset at once, and the next transfer
    // reports it, as it would after a connect that had returned by then.
    if (nError != 0 && nError != ECONNRESET) {
        errno = nError;
        Raise("Connect");
    }
    Connected();
}

void CBlockingSocket::ConnectToSpeaker(const sockaddr_in& address, std::int32_t nSeconds) {
    Clock::time_point deadline = DeadlineAfter(nSeconds);
    if (StartConnect(address)) {
        return;
    }
    // Readable comes with the first bytes, and with a failed handshake (error
    // and hang-up): no wait for writable before it, nor a look after it.
    for (;;) {
        switch (WaitFor(m_hSocket, POLLIN, deadline, &m_hostWait)) {
            case WaitResult::kTimeout:
                return ConnectTimedOut();
            case WaitResult::kFailed:
                Raise("Connect");
            case WaitResult::kReady:
                break;
        }
        if (SettleConnect()) {
            return;
        }
    }
}

bool CBlockingSocket::SettleConnect() {
    char* pInto = AheadRoom();
    ssize_t nGot = ::recv(m_hSocket, pInto, static_cast<std::size_t>(m_nAheadRoom), MSG_DONTWAIT);
    if (nGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return false;
    }
    // A reset can only follow a connection that was made (a refused handshake
    // is ECONNREFUSED): the peer accepted and reset at once.
    if (nGot < 0 && errno != ECONNRESET) {
        Raise("Connect");
    }
    Connected();
    // What came is read first; a close or a reset, the next receive finds.
    m_bAwaitPeer = false;
    if (nGot > 0) {
        m_nAheadStart = 0;
        m_nAheadEnd = static_cast<std::int32_t>(nGot);
        m_bDrained = nGot < m_nAheadRoom;
    }
    return true;
}

void CBlockingSocket::ConnectTimedOut() {
    pollfd look{m_hSocket, POLLOUT, 0};
    if (::poll(&look, 1, 0) == 1 && look.revents == POLLOUT) {
        Connected();  // the peer has said nothing: the receive that follows times out
        return;
    }
    int nError = 0;
    socklen_t nSize = sizeof nError;
    if ((look.revents & (POLLERR | POLLHUP)) != 0 &&
        ::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &nError, &nSize) == 0 && nError != 0) {
        errno = nError;
        Raise("Connect");
    }
    errno = ETIMEDOUT;
    Raise("Connect timeout");
}

// The peer speaks first and our reply follows at once, carrying the acknowledgement;
// a new connection would otherwise send one in a packet of its own. Only once
// connected: before, the handshake's last acknowledgement would wait for data too.
void CBlockingSocket::Connected() {
    int nOff = 0;
    ::setsockopt(m_hSocket, IPPROTO_TCP, TCP_QUICKACK, &nOff, sizeof nOff);
    m_bAwaitPeer = true;
}

std::int32_t CBlockingSocket::Send(const char* pData, std::int32_t nCount, std::int32_t nSeconds) {
    if (m_hSocket == kNoSocket || nCount < 1) {
        errno = m_hSocket == kNoSocket ? EBADF : EINVAL;
        Raise("Send");
    }
    BeforeWrite();
    const std::int32_t nSent =
        Transfer(m_hSocket, &m_hostWait, POLLOUT, "Send", "Send timeout", nSeconds, false, [&] {
            return ::send(m_hSocket, pData, static_cast<std::size_t>(nCount),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        });
    m_bAwaitPeer = true;
    return nSent;
}

std::int32_t CBlockingSocket::Receive(char* pBuffer, std::int32_t nCount, std::int32_t nSeconds) {
    if (m_hSocket == kNoSocket || nCount < 1) {
        errno = m_hSocket == kNoSocket ? EBADF : EINVAL;
        Raise("Receive");
    }
    if (m_nAheadStart == m_nAheadEnd) {
        const bool bDirect = nCount >= kReadAhead;
        char* pInto = bDirect ? pBuffer : AheadRoom();
        const std::int32_t nRoom = bDirect ? nCount : m_nAheadRoom;
        const std::int32_t nReceived =
            Transfer(m_hSocket, &m_hostWait, POLLIN, "Receive", "Receive timeout", nSeconds,
                     m_bAwaitPeer && m_bDrained, [&] {
                         ssize_t nGot = ::recv(m_hSocket, pInto, static_cast<std::size_t>(nRoom),
                                               MSG_DONTWAIT);
                         if (nGot == 0) {
                             // The peer has closed its side: nothing more will come.
                             Raise("Receive");
                         }
                         return nGot;
                     });
        m_bAwaitPeer = false;
        m_bDrained = nReceived < nRoom;
        if (bDirect) {
            return nReceived;
        }
        m_nAheadStart = 0;
        m_nAheadEnd = nReceived;
    }
    const std::int32_t nTaken = std::min(nCount, m_nAheadEnd - m_nAheadStart);
    std::memcpy(pBuffer, m_pAhead.get() + m_nAheadStart, static_cast<std::size_t>(nTaken));
    m_nAheadStart += nTaken;
    return nTaken;
}

char* CBlockingSocket::AheadRoom() {
    if (m_pAhead == nullptr) {
        m_pAhead = NewAhead(kReadAhead);
        m_nAheadRoom = kReadAhead;
    }
    return m_pAhead.get();
}

std::int32_t CBlockingSocket::ReceiveScattered(const iovec* pParts, int nParts,
                                               std::int32_t nSeconds) {
    std::int64_t nTotal = 0;
    for (int i = 0; i < nParts; ++i) {
        nTotal += static_cast<std::int64_t>(pParts[i].iov_len);
    }
    if (m_hSocket == kNoSocket || nParts < 1 || nParts > IOV_MAX || nTotal < 1 ||
        nTotal > INT32_MAX) {
        errno = m_hSocket == kNoSocket ? EBADF : EINVAL;
        Raise("Receive");
    }
    if (m_nAheadStart < m_nAheadEnd) {
        std::int32_t nTaken = 0;
        for (int i = 0; i < nParts && m_nAheadStart < m_nAheadEnd; ++i) {
            const auto nPart = static_cast<std::int32_t>(std::min<std::size_t>(
                pParts[i].iov_len, static_cast<std::size_t>(m_nAheadEnd - m_nAheadStart)));
            std::memcpy(pParts[i].iov_base, m_pAhead.get() + m_nAheadStart,
                        static_cast<std::size_t>(nPart));
            m_nAheadStart += nPart;
            nTaken += nPart;
        }
        return nTaken;
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pParts);
    message.msg_iovlen = static_cast<std::size_t>(nParts);
    const std::int32_t nReceived =
        Transfer(m_hSocket, &m_hostWait, POLLIN, "Receive", "Receive timeout", nSeconds,
                 m_bAwaitPeer && m_bDrained, [&] {
                     ssize_t nGot = ::recvmsg(m_hSocket, &message, MSG_DONTWAIT);
                     if (nGot == 0) {
                         Raise("Receive");
                     }
                     return nGot;
                 });
    m_bAwaitPeer = false;
    m_bDrained = nReceived < nTotal;
    return nReceived;
}

void CBlockingSocket::PutBack(const char* pData, std::int32_t nCount) {
    if (nCount <= 0) {
        return;
    }
    if (nCount <= m_nAheadStart) {
        // The usual case: the bytes were just taken from here.
        m_nAheadStart -= nCount;
        std::memmove(m_pAhead.get() + m_nAheadStart, pData, static_cast<std::size_t>(nCount));
        return;
    }
    const std::int32_t nLeft = m_nAheadEnd - m_nAheadStart;
    const std::int32_t nRoom = std::max(kReadAhead, nCount + nLeft);
    AheadBuffer pNew = NewAhead(nRoom);
    std::memcpy(pNew.get(), pData, static_cast<std::size_t>(nCount));
    if (nLeft > 0) {
        std::memcpy(pNew.get() + nCount, m_pAhead.get() + m_nAheadStart,
                    static_cast<std::size_t>(nLeft));
    }
    GiveBackAhead();
    m_pAhead = std::move(pNew);
    m_nAheadRoom = nRoom;
    m_nAheadStart = 0;
    m_nAheadEnd = nCount + nLeft;
}

std::int32_t CBlockingSocket::SendAll(const char* pData, std::int32_t nCount,
                                      std::int32_t nSeconds) {
    std::time_t tStart = std::time(nullptr);
    std::int32_t nDone = 0;
    while (nDone < nCount) {
        nDone += Send(pData + nDone, nCount - nDone, RemainingSeconds(tStart, nSeconds));
    }
    return nDone;
}

std::int32_t CBlockingSocket::SendAll(const char* pHead, std::int32_t nHead, const char* pData,
                                      std::int32_t nCount, std::int32_t nSeconds) {
    if (m_hSocket == kNoSocket || nHead < 0 || nCount < 0 || nHead + std::int64_t{nCount} < 1 ||
        nHead + std::int64_t{nCount} > INT32_MAX) {
        errno = m_hSocket == kNoSocket ? EBADF : EINVAL;
        Raise("Send");
    }
    std::time_t tStart = std::time(nullptr);
    const std::int32_t nTotal = nHead + nCount;
    std::int32_t nDone = 0;
    while (nDone < nTotal) {
        // What is left of the two parts.
        iovec parts[2];
        int nParts = 0;
        if (nDone < nHead) {
            parts[nParts++] = {const_cast<char*>(pHead + nDone),
                               static_cast<std::size_t>(nHead - nDone)};
        }
        const std::int32_t nDataDone = std::max(nDone - nHead, 0);
        if (nDataDone < nCount) {
            parts[nParts++] = {const_cast<char*>(pData + nDataDone),
                               static_cast<std::size_t>(nCount - nDataDone)};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(nParts);
        BeforeWrite();
        nDone += Transfer(m_hSocket, &m_hostWait, POLLOUT, "Send", "Send timeout",
                          RemainingSeconds(tStart, nSeconds), false, [&] {
                              return ::sendmsg(m_hSocket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
                          });
    }
    m_bAwaitPeer = true;
    return nDone;
}

std::int32_t CBlockingSocket::ReceiveExact(char* pBuffer, std::int32_t nCount,
                                           std::int32_t nSeconds) {
    // The protocol's small reads mostly find their bytes received ahead: they need
    // no deadline.
    if (m_hSocket != kNoSocket && nCount > 0 && m_nAheadEnd - m_nAheadStart >= nCount) {
        std::memcpy(pBuffer, m_pAhead.get() + m_nAheadStart, static_cast<std::size_t>(nCount));
        m_nAheadStart += nCount;
        return nCount;
    }
    std::time_t tStart = std::time(nullptr);
    std::int32_t nDone = 0;
    while (nDone < nCount) {
        nDone += Receive(pBuffer + nDone, nCount - nDone, RemainingSeconds(tStart, nSeconds));
    }
    return nDone;
}

std::int32_t RemainingSeconds(std::time_t tStart, std::int32_t nTimeout) {
    long long nLeft =
        static_cast<long long>(tStart) + nTimeout - static_cast<long long>(std::time(nullptr));
    return static_cast<std::int32_t>(std::clamp<long long>(nLeft, 0, INT32_MAX));
}
