// A blocking IPv4 TCP client whose every wait is bounded by whole seconds; every
// failure, a time-out or a closed peer included, is thrown as a heap-allocated
// CBlockingSocketException that the catcher disposes of with Delete().
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "platform/class_library.h"
#include "platform/extension_interface.h"

// 0 is a valid descriptor here, so "no socket" needs a value of its own.
inline constexpr int kNoSocket = -1;

// Members of both classes: transport/blocking_socket.cpp.
class CBlockingSocketException : public CException {
  public:
    // Takes the thread's last error number (errno) as it is at this moment.
    explicit CBlockingSocketException(const char* pszOperation);
    // With the error number taken by the thrower, before the allocation could touch it.
    CBlockingSocketException(const char* pszOperation, std::int32_t nErrorCode);

    // "<operation> error #<number>", or "<operation> error" when the number is 0,
    // cut to capacity - 1 characters and a NUL; a capacity of 0 writes nothing.
    bool FormatErrorText(char* buffer, std::uint32_t capacity,
                         std::uint32_t* helpContext = nullptr) override;

    std::string m_strOperation;
    std::int32_t m_nErrorCode;
};

class CBlockingSocket : public CObject {
  public:
    // Bytes received ahead of the caller's asks: the protocol's many small reads
    // (4-byte words, pieces of 512) are served from here, one recv for many.
    // Receives at least this large go to the caller's buffer directly.
    // PutBack may need more room than that for a while.
    static constexpr std::int32_t kReadAhead = 16 * 1024;
    // Its buffer, from the heap.
    struct CFreeAhead {
        void operator()(char* pBlock) const { std::free(pBlock); }
    };
    using AheadBuffer = std::unique_ptr<char, CFreeAhead>;

    CBlockingSocket() = default;
    CBlockingSocket(const CBlockingSocket&) = delete;
    CBlockingSocket& operator=(const CBlockingSocket&) = delete;
    // The owner closes the socket with Close(); a descriptor still held here is
    // released quietly so that no path leaks it.
    ~CBlockingSocket() override;

    void Create(int nType = SOCK_STREAM);
    // Closing when there is no socket (never created, closed already, failed
    // Create) raises "Close" without closing anything.
    void Close();
    // Waits at most nSeconds for the connection; a backend that listens but never
    // accepts raises "Connect timeout", any other failure "Connect".
    void Connect(const sockaddr_in& address, std::int32_t nSeconds);
    // Connect to a peer that speaks first: one wait, within nSeconds, for the
    // connection and the peer's first bytes together, which are received ahead.
    // It fails as Connect does; a peer connected but silent until then is left
    // to the next Receive, which finds no time left.
    void ConnectToSpeaker(const sockaddr_in& address, std::int32_t nSeconds);

    // One transfer, waiting at most nSeconds for the socket to be ready; the result
    // may be less than nCount. A limit of 0 (or less) only takes what is there.
    // Bytes already received ahead are there at once.
    std::int32_t Send(const char* pData, std::int32_t nCount, std::int32_t nSeconds);
    std::int32_t Receive(char* pBuffer, std::int32_t nCount, std::int32_t nSeconds);
    // Move exactly nCount bytes; the deadline is fixed when the call starts and each
    // wait gets only the whole seconds that remain of it.
    std::int32_t SendAll(const char* pData, std::int32_t nCount, std::int32_t nSeconds);
    std::int32_t ReceiveExact(char* pBuffer, std::int32_t nCount, std::int32_t nSeconds);
    // SendAll of two parts, one after the other, within one deadline: gathered into
    // one write, so that a small head and its data can leave in one segment.
    std::int32_t SendAll(const char* pHead, std::int32_t nHead, const char* pData,
                         std::int32_t nCount, std::int32_t nSeconds);

    // One transfer as Receive, into several buffers in order (at least one byte in
    // all): the bytes that follow a record can land where they belong in the same
    // receive.
    std::int32_t ReceiveScattered(const iovec* pParts, int nParts, std::int32_t nSeconds);
    // Bytes received but not meant for the caller after all: the next receives get
    // them first, in this order, ahead of anything received after them.
    void PutBack(const char* pData, std::int32_t nCount);

    // From now on the socket's waits go through the host's (see HSE_REQ_SOCKET_WAIT);
    // an empty one (pfnWait null) puts them back on poll.
    void WaitThrough(const HSE_SOCKET_WAIT& hostWait) { m_hostWait = hostWait; }

    int m_hSocket = kNoSocket;

  private:
    void ForgetHostWait();
    // Before each write: the writes after a connection's first go with TCP_NODELAY.
    void BeforeWrite();
    bool m_bNagle = false;    // TCP, with Nagle's rule still on
    bool m_bWritten = false;  // a write has been made on this connection
    HSE_SOCKET_WAIT m_hostWait{};
    // The peer speaks next; our acknowledgements ride on our replies.
    void Connected();
    char* AheadRoom();
    // Lets go of the read-ahead buffer, for a later socket to use.
    void GiveBackAhead();
    AheadBuffer m_pAhead;  // made on the first read ahead
    std::int32_t m_nAheadRoom = 0;
    std::int32_t m_nAheadStart = 0;
    std::int32_t m_nAheadEnd = 0;
    // Set by a connect or a send: the peer has to answer before anything can be
    // read, so the next receive waits at once instead of trying a read first.
    bool m_bAwaitPeer = false;
    // The last read took less than it had room for: the socket was empty, and
    // a host's edge-triggered wait will see what comes next. After a full read
    // the next receive tries first even when the peer's turn has come.
    bool m_bDrained = true;
    // The connect's start; true: it completed at once.
    bool StartConnect(const sockaddr_in& address);
    // A connect that did not complete at once; true: connected (the peer's
    // bytes, or its close or reset, came); false: not yet, wait on.
    bool SettleConnect();
    // At the deadline: connected (and silent) or not.
    void ConnectTimedOut();
};

// The whole seconds left until tStart + nTimeout by the clock time(), never negative.
std::int32_t RemainingSeconds(std::time_t tStart, std::int32_t nTimeout);
