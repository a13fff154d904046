// The Default command: forwards a form to the backend it names and relays the
// backend's answer into the response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frame/reserved_response_stream.h"
#include "gateway/busy_log.h"
#include "gateway/exchange_limit.h"
#include "gateway/exchange_report.h"
#include "gateway/request_message.h"
#include "registry/gateway_extension.h"
#include "transport/address_text.h"
#include "transport/blocking_socket.h"

namespace {

// Record codes of the backend's answer.
constexpr std::uint32_t RECORD_END = 8;
constexpr std::uint32_t RECORD_TEXT = 10;
constexpr std::uint32_t RECORD_BINARY = 11;

constexpr std::uint32_t kPieceSize = 512;
// Binary data goes from the socket straight into a stream that takes it so, in
// pieces of up to this much.
constexpr std::uint32_t kDirectPiece = 256 * 1024;

void SetStatus(CRequestContext* pCtx, DWORD dwStatus) {
    pCtx->m_pRequestBlock->dwHttpStatusCode = dwStatus;
}

// The client's address, at most 15 characters; empty when the host supplies none
// or the value does not fit the buffer.
std::string ClientAddress(CRequestContext* pCtx) {
    EXTENSION_CONTROL_BLOCK* pECB = pCtx->m_pRequestBlock;
    char szAddress[16] = {};
    if (pECB->GetServerVariable == nullptr) {
        return {};
    }
    DWORD dwSize = sizeof szAddress;
    char szName[] = "REMOTE_ADDR";
    pECB->GetServerVariable(pECB->ConnID, szName, szAddress, &dwSize);
    if (std::memchr(szAddress, '\0', sizeof szAddress) == nullptr) {
        return {};
    }
    return szAddress;
}

// The host's socket waits for this request, when it offers them (an event-loop
// host does); an empty wait otherwise, and the socket waits in poll itself.
HSE_SOCKET_WAIT HostSocketWait(CRequestContext* pCtx) {
    EXTENSION_CONTROL_BLOCK* pECB = pCtx->m_pRequestBlock;
    HSE_SOCKET_WAIT wait{};
    if (pECB->ServerSupportFunction == nullptr) {
        return wait;
    }
    DWORD dwSize = sizeof wait;
    if (!pECB->ServerSupportFunction(pECB->ConnID, HSE_REQ_SOCKET_WAIT, &wait, &dwSize, nullptr)) {
        return HSE_SOCKET_WAIT{};
    }
    return wait;
}

// Integers on the wire are 4 bytes, little-endian.
std::uint32_t ReadWireWord(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void WriteWireWord(unsigned char* p, std::uint32_t nValue) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(nValue >> (8 * i));
    }
}

// One backend exchange: the connect and every send and receive after it share
// the deadline start + timeout. Within its last second each operation only polls;
// once the clock is past it the exchange ends as a time-out, even while the
// backend's data keeps coming. It counts the bytes received into the report.
class Exchange {
  public:
    Exchange(CBlockingSocket& socket, std::time_t tStart, std::int32_t nTimeout,
             CExchangeReport& report)
        : m_socket(socket), m_tStart(tStart), m_nTimeout(nTimeout), m_report(report) {}

    // The backend speaks first (its pending count): connected and the count
    // come in one wait.
    void Connect(const sockaddr_in& address) { m_socket.ConnectToSpeaker(address, Remaining()); }

    std::uint32_t ReceiveWord() {
        unsigned char buffer[4];
        Receive(reinterpret_cast<char*>(buffer), 4);
        return ReadWireWord(buffer);
    }

    void Receive(char* pBuffer, std::uint32_t nCount) {
        m_socket.ReceiveExact(pBuffer, static_cast<std::int32_t>(nCount),
                              SecondsLeft("Receive timeout"));
        m_report.m_nReceived += nCount;
    }

    // What one receive brings into these buffers, in order.
    std::uint32_t ReceiveSome(const iovec* pParts, int nParts) {
        const std::int32_t nGot =
            m_socket.ReceiveScattered(pParts, nParts, SecondsLeft("Receive timeout"));
        m_report.m_nReceived += static_cast<std::uint32_t>(nGot);
        return static_cast<std::uint32_t>(nGot);
    }

    // Received bytes that the next receives are to get again.
    void PutBack(const void* pData, std::uint32_t nCount) {
        m_socket.PutBack(static_cast<const char*>(pData), static_cast<std::int32_t>(nCount));
        m_report.m_nReceived -= nCount;
    }

    CExchangeReport& Report() { return m_report; }

    // A head and its data, in one write where the socket takes them.
    void Send(const char* pHead, std::int32_t nHead, const char* pData, std::int32_t nCount) {
        m_socket.SendAll(pHead, nHead, pData, nCount, SecondsLeft("Send timeout"));
    }

  private:
    std::int32_t Remaining() const { return RemainingSeconds(m_tStart, m_nTimeout); }

    // The whole seconds left for the next operation, from one look at the clock
    // (an answer takes many small receives); past the deadline the operation ends
    // as pszOperation.
    std::int32_t SecondsLeft(const char* pszOperation) const {
        const long long nNow = std::time(nullptr);
        const long long nEnd = static_cast<long long>(m_tStart) + m_nTimeout;
        if (nNow > static_cast<long long>(m_tStart) + std::max<std::int32_t>(m_nTimeout, 0)) {
            throw new CBlockingSocketException(pszOperation);
        }
        return static_cast<std::int32_t>(std::clamp<long long>(nEnd - nNow, 0, INT32_MAX));
    }

    CBlockingSocket& m_socket;
    std::time_t m_tStart;
    std::int32_t m_nTimeout;
    CExchangeReport& m_report;
};

void WriteErrorPage(CCommandServer& server, CRequestContext* pCtx, DWORD dwStatus,
                    const char* pszText) {
    SetStatus(pCtx, dwStatus);
    server.BeginPage(pCtx);
    server.WritePageTitle(pCtx);
    pCtx->WriteText(pszText);
    server.EndPage(pCtx);
}

// The busy answer: the server's message alone, without framing or header line.
void WriteBusyAnswer(CRequestContext* pCtx, const CServerEntry& server) {
    SetStatus(pCtx, 503);
    pCtx->ResetOutput();
    pCtx->WriteText(server.m_strMessage.c_str());
}

// Past the end of a binary record, the receive takes the heads and data of up to
// this many records more, each guessed as long as the one before.
constexpr int kMostHeadsAhead = 16;
constexpr std::uint32_t kHeadSize = 8;

// Gives the socket back nLeft received bytes from part k, offset nOffset, on.
void PutBackFrom(Exchange& exchange, const iovec* pParts, int k, std::uint32_t nOffset,
                 std::uint32_t nLeft) {
    const std::uint8_t* pStart[2 * kMostHeadsAhead + 1];
    std::uint32_t nLength[2 * kMostHeadsAhead + 1];
    int nSegments = 0;
    for (; nLeft > 0; ++k, nOffset = 0) {
        const auto nPart = std::min(static_cast<std::uint32_t>(pParts[k].iov_len) - nOffset, nLeft);
        pStart[nSegments] = static_cast<const std::uint8_t*>(pParts[k].iov_base) + nOffset;
        nLength[nSegments++] = nPart;
        nLeft -= nPart;
    }
    while (nSegments > 0) {
        --nSegments;
        exchange.PutBack(pStart[nSegments], nLength[nSegments]);
    }
}

// Receives the rest of a binary record, nRemaining bytes of nLength, straight into
// the stream, and in the same receives the binary records that follow it: their
// data belongs right after this one's, so a receive takes the record's rest, then
// the next records' heads apart and their data in place, guessing each as long as
// the last. Whatever turns out to be no binary data where it landed (another kind
// of record, a record of another length) goes back to the socket, and is read from
// there as it would have been; the caller then reads the next record's code.
void ReceiveBinaryRun(CReservedResponseStream& stream, Exchange& exchange, std::uint32_t nRemaining,
                      std::uint32_t nLength) {
    while (nRemaining != 0) {
        const std::uint32_t nPiece = std::min(nRemaining, kDirectPiece);
        std::uint8_t* pInto = stream.WriteRoom(nPiece);
        // Looking past the record only where its end is in this receive, and only
        // into room the stream holds already.
        const std::uint32_t nAhead =
            nPiece == nRemaining ? stream.RoomWithoutAsking(nPiece, kDirectPiece - nPiece) : 0;
        if (nAhead > 0) {
            pInto = stream.WriteRoom(nPiece + nAhead);
        }
        unsigned char heads[kMostHeadsAhead][kHeadSize];
        iovec parts[2 * kMostHeadsAhead + 1];
        int nParts = 0;
        parts[nParts++] = {pInto, nPiece};
        for (std::uint32_t nPlaced = 0; nPlaced < nAhead && nParts < 2 * kMostHeadsAhead;) {
            parts[nParts] = {heads[nParts / 2], kHeadSize};
            const std::uint32_t nSlot = nParts + 2 == 2 * kMostHeadsAhead + 1
                                            ? nAhead - nPlaced
                                            : std::min(nLength, nAhead - nPlaced);
            parts[nParts + 1] = {pInto + nPiece + nPlaced, nSlot};
            nParts += 2;
            nPlaced += nSlot;
        }
        const std::uint32_t nGot = exchange.ReceiveSome(parts, nParts);
        stream.CommitWrite(std::min(nGot, nPiece));
        if (nGot <= nPiece) {
            nRemaining -= nGot;
            continue;
        }
        nRemaining = 0;
        std::uint32_t nLeft = nGot - nPiece;  // received past the record's end
        for (int k = 1; nLeft > 0; k += 2) {
            const auto* pHead = static_cast<const unsigned char*>(parts[k].iov_base);
            if (nLeft < kHeadSize || ReadWireWord(pHead) != RECORD_BINARY) {
                PutBackFrom(exchange, parts, k, 0, nLeft);
                return;
            }
            nLeft -= kHeadSize;
            nLength = ReadWireWord(pHead + 4);
            const auto nSlot = static_cast<std::uint32_t>(parts[k + 1].iov_len);
            const std::uint32_t nData = std::min({nLength, nLeft, nSlot});
            stream.CommitWrite(nData);
            nLeft -= nData;
            if (nData < nLength) {
                // The record goes on: past its slot, the parts hold its data, not
                // heads.
                PutBackFrom(exchange, parts, k + 2, 0, nLeft);
                nRemaining = nLength - nData;
                break;
            }
            if (nData < nSlot && nLeft > 0) {
                PutBackFrom(exchange, parts, k + 1, nData, nLeft);
                return;
            }
        }
    }
}

// Relays the backend's records: the first text piece of the answer becomes the
// header text, every later piece and every binary record the body.
void RelayAnswer(CCommandServer& server, CRequestContext* pCtx, Exchange& exchange) {
    auto* pDirect = dynamic_cast<CReservedResponseStream*>(pCtx->m_pResponse.get());
    char piece[kPieceSize + 1];
    std::vector<std::uint8_t> bytes;
    bool bHeaderWritten = false;
    bool bStop = false;
    std::uint32_t nCode = exchange.ReceiveWord();
    while (nCode != RECORD_END && !bStop) {
        if (nCode == RECORD_TEXT) {
            std::uint32_t nRemaining = exchange.ReceiveWord();
            while (nRemaining != 0) {
                const std::uint32_t nPiece = std::min(nRemaining, kPieceSize);
                nRemaining -= nPiece;
                exchange.Receive(piece, nPiece);
                piece[nPiece] = '\0';
                if (!bHeaderWritten) {
                    server.AddHeaderLine(pCtx, piece);
                    bHeaderWritten = true;
                } else {
                    pCtx->WriteText(piece);
                }
            }
        } else if (nCode == RECORD_BINARY) {
            std::uint32_t nRemaining = exchange.ReceiveWord();
            if (nRemaining != 0 && pDirect != nullptr) {
                ReceiveBinaryRun(*pDirect, exchange, nRemaining, nRemaining);
                nRemaining = 0;
            }
            while (nRemaining != 0) {
                const std::uint32_t nPiece = std::min(nRemaining, kPieceSize);
                exchange.Receive(piece, nPiece);
                nRemaining -= nPiece;
                bytes.assign(piece, piece + nPiece);
                pCtx->WriteByteArray(bytes);
                bytes.clear();
            }
        } else {
            bStop = true;
            exchange.Report().BadRecord();
        }
        nCode = exchange.ReceiveWord();
    }
}

}  // namespace

void CGatewayExtension::Default(CRequestContext* pCtx, char* pszData, std::uint32_t nCount) {
    // The form data ends at its first NUL or after the byte count; within the
    // request's buffer there is always a NUL by then or right after it.
    pszData[strnlen(pszData, nCount)] = '\0';

    const CRequestMessage message = BuildRequestMessage(pszData, ClientAddress(pCtx));
    if (message.m_nSplit < 0) {
        // The page says what was wrong: the usual cause is an & or = in a value.
        WriteErrorPage(*this, pCtx, 400,
                       "Request Command Error!<p>The form data must be name=value pairs joined "
                       "by &amp;. It is decoded before it is split, so an &amp; or = inside a "
                       "value (sent as %26 or %3D) splits it where it should not, as do an "
                       "empty pair (&amp;&amp;) and a name without =.<p>");
        return;
    }
    if (std::strcmp(message.FirstField(), "name") != 0) {
        WriteErrorPage(*this, pCtx, 400, "First argument must be 'name=servername'<p>");
        return;
    }
    auto found = m_mapServers.find(message.ServerName());
    if (found == m_mapServers.end() || found->second == nullptr) {
        WriteErrorPage(*this, pCtx, 404, "Server no find.<p>");
        return;
    }
    const CServerEntry& server = *found->second;
    // The relayed answer takes its room from the host's answer memory as it grows.
    if (auto* pStream = dynamic_cast<CReservedResponseStream*>(pCtx->m_pResponse.get())) {
        pStream->TakeRoomFrom(pCtx->m_pRequestBlock);
    }

    // A server at its most exchanges at once is busy without being asked, so that
    // a backend that never answers cannot take every worker of the host.
    const CExchangeSlot slot(server, pCtx->m_pRequestBlock);
    if (!slot.Held()) {
        WriteBusyAnswer(pCtx, server);
        CExchangeReport report(server);
        report.BusyLogLost(AppendBusyLog());
        report.AtMostExchanges();
        report.Send(pCtx->m_pRequestBlock);
        return;
    }

    const CExchangeNotice notice(pCtx->m_pRequestBlock, server);
    const std::int32_t nPayload = message.PayloadLength();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.m_nPort & 0xFFFF));
    // An address that is not dotted IPv4 text converts to all ones, and the
    // connection attempt to it fails like any other.
    address.sin_addr.s_addr = AddressFromText(server.m_strAddress.c_str());

    CBlockingSocket socket;
    CExchangeReport report(server);
    try {
        socket.Create(SOCK_STREAM);
        socket.WaitThrough(HostSocketWait(pCtx));
        Exchange exchange(socket, std::time(nullptr), server.m_nTimeout, report);
        exchange.Connect(address);
        report.Connected();

        const auto nPending = static_cast<std::int32_t>(exchange.ReceiveWord());
        if (nPending > server.m_nMaxPending) {
            WriteBusyAnswer(pCtx, server);
            socket.Close();
            report.BusyLogLost(AppendBusyLog());
            report.Busy(nPending);
            report.Send(pCtx->m_pRequestBlock);
            return;
        }

        unsigned char length[4];
        WriteWireWord(length, static_cast<std::uint32_t>(nPayload));
        exchange.Send(reinterpret_cast<const char*>(length), 4, message.Payload(), nPayload);
        report.m_nSent = 4 + static_cast<std::uint64_t>(nPayload);

        RelayAnswer(*this, pCtx, exchange);
        socket.Close();
        report.Relayed();
    } catch (CBlockingSocketException* pCaught) {
        // The page below can run out of memory; the exception is deleted even then.
        const CCaughtException<CBlockingSocketException> pException(pCaught);
        report.Failed(*pException);
        // The answer of a failed exchange is the failure page alone: whatever part of
        // the backend's answer was relayed (its header text included) is dropped.
        SetStatus(pCtx, 502);
        pCtx->ResetOutput();
        BeginPage(pCtx);
        WritePageTitle(pCtx);
        pCtx->WriteText(server.m_strMessage.c_str());
        try {
            socket.Close();
        } catch (CBlockingSocketException* pCloseFailure) {
            // Nothing was open to close (creation or an earlier close failed).
            const CCaughtException<> pDeleted(pCloseFailure);
        }
        EndPage(pCtx);
        report.BusyLogLost(AppendBusyLog());
    }
    report.Send(pCtx->m_pRequestBlock);
}
