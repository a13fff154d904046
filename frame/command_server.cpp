#include "frame/command_server.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "frame/form_text.h"
#include "platform/class_library.h"

CCommandServer* g_pCommandServer = nullptr;

namespace {

struct StatusText {
    DWORD dwCode;
    const char* pszText;
};

// Searched in this order.
constexpr StatusText kStatusTable[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {302, "Moved Temporarily"},
    {301, "Moved Permanently"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

constexpr std::size_t kStatusLineRoom = 64;
static_assert(std::all_of(std::begin(kStatusTable), std::end(kStatusTable),
                          [](const StatusText& row) {
                              return row.dwCode >= 100 && row.dwCode <= 999 &&
                                     std::char_traits<char>::length(row.pszText) + 5 <=
                                         kStatusLineRoom;
                          }),
              "BuildStatusLine writes three digits, a blank and the text");
// Only form data comes in, by GET or POST; any other method is told so.
constexpr const char* kAllowLine = "Allow: GET, POST\r\n";
constexpr DWORD kLengthNotGiven = 0xFFFFFFFF;

// The one mapping of dispatch results to HTTP status codes.
DWORD StatusForDispatch(int nCode) {
    switch (nCode) {
        case 1:
        case DISPATCH_BAD_PARAM_COUNT:
        case DISPATCH_BAD_PARAM:
            return 400;
        case DISPATCH_UNKNOWN_COMMAND:
            return 501;
        case DISPATCH_NO_OUTPUT:
            return 204;
        default:
            return 500;
    }
}

// The text ends where dispatch reads it to (frame/form_text.h): the blanks, CR
// and LF at the end become NULs.
void TrimText(char* pszText, std::uint32_t nLength) {
    const std::size_t nKept = DispatchedFormText({pszText, nLength}).size();
    if (nKept < nLength) {
        std::memset(pszText + nKept, '\0', nLength - nKept);
    }
}

// A response taken from the stream; released through the stream that made it.
class TakenResponse {
  public:
    TakenResponse() = default;
    TakenResponse(const TakenResponse&) = delete;
    TakenResponse& operator=(const TakenResponse&) = delete;
    ~TakenResponse() { Release(); }

    void Take(CResponseStream* pStream) {
        m_nSize = pStream->m_nSize;
        m_pBuffer = pStream->DetachBuffer();
        m_pStream = pStream;
    }
    void Release() noexcept {
        if (m_pBuffer != nullptr) {
            try {
                m_pStream->FreeBuffer(m_pBuffer);
            } catch (...) {
            }
            m_pBuffer = nullptr;
        }
    }

    std::uint8_t* m_pBuffer = nullptr;
    std::uint32_t m_nSize = 0;

  private:
    CResponseStream* m_pStream = nullptr;
};

}  // namespace

CCommandServer::CCommandServer(char chDelimiter)
    : m_pTableLock(std::make_unique<std::mutex>()), m_chDelimiter(chDelimiter) {
    g_pCommandServer = this;
}

CCommandServer::~CCommandServer() {
    m_pTableLock.reset();
    if (g_pCommandServer == this) {
        g_pCommandServer = nullptr;
    }
}

BOOL CCommandServer::GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    pVer->dwExtensionVersion = HSE_VERSION;
    pVer->lpszExtensionDesc[0] = '\0';
    return TRUE;
}

BOOL CCommandServer::TerminateExtension(DWORD /*dwFlags*/) {
    return TRUE;
}

bool CCommandServer::PrepareRequest(CRequestContext* /*pCtx*/) {
    return true;
}

CResponseStream* CCommandServer::CreateResponseStream() {
    return new (std::nothrow) CResponseStream(4096);
}

void CCommandServer::BuildStatusLine(char* pszText, DWORD dwCode) {
    const StatusText* pFound = &kStatusTable[0];
    for (const StatusText& row : kStatusTable) {
        if (row.dwCode == dwCode) {
            pFound = &row;
            break;
        }
    }
    // "%d %s", written by hand: it is built for every request, and every code of the
    // table has three digits.
    const DWORD dwFound = pFound->dwCode;
    pszText[0] = static_cast<char>('0' + dwFound / 100);
    pszText[1] = static_cast<char>('0' + dwFound / 10 % 10);
    pszText[2] = static_cast<char>('0' + dwFound % 10);
    pszText[3] = ' ';
    std::strcpy(pszText + 4, pFound->pszText);
}

char* CCommandServer::ReadRequestBody(CRequestContext* pCtx, char* pBuffer, std::uint32_t* pnRead) {
    EXTENSION_CONTROL_BLOCK* pECB = pCtx->m_pRequestBlock;
    const DWORD dwTotal = pECB->cbTotalBytes;
    // A host never hands in more than the body, but the buffer has no room for it.
    DWORD dwHave = pECB->cbAvailable < dwTotal ? pECB->cbAvailable : dwTotal;
    if (dwHave > 0) {
        std::memcpy(pBuffer, pECB->lpbData, dwHave);
    }
    while (dwHave < dwTotal) {
        DWORD dwSize = dwTotal - dwHave;
        if (!pECB->ReadClient(pECB->ConnID, pBuffer + dwHave, &dwSize)) {
            return nullptr;
        }
        if (dwSize == 0) {
            break;  // the client sent less than it declared
        }
        dwHave += dwSize < dwTotal - dwHave ? dwSize : dwTotal - dwHave;
    }
    // Whatever did not arrive is never looked at: the text ends after the last
    // byte that did.
    pBuffer[dwHave] = '\0';
    pBuffer[dwTotal] = '\0';
    pCtx->m_nReceived = dwTotal;
    if (pnRead != nullptr) {
        *pnRead = dwHave;
    }
    return pBuffer;
}

bool CCommandServer::WriteResponseBody(CRequestContext* pCtx, const void* pData,
                                       std::uint32_t nLength, std::uint32_t dwFlags) {
    EXTENSION_CONTROL_BLOCK* pECB = pCtx->m_pRequestBlock;
    auto* pBytes = static_cast<std::uint8_t*>(const_cast<void*>(pData));
    if (pCtx->m_nWriteLimit == 0) {
        DWORD dwBytes = nLength;
        return pECB->WriteClient(pECB->ConnID, pBytes, &dwBytes, dwFlags) != FALSE;
    }
    bool bResult = true;
    std::uint32_t nRemaining = nLength;
    while (nRemaining > 0) {
        const std::uint32_t nPiece =
            nRemaining < pCtx->m_nWriteLimit ? nRemaining : pCtx->m_nWriteLimit;
        DWORD dwBytes = nPiece;
        bResult = pECB->WriteClient(pECB->ConnID, pBytes, &dwBytes, dwFlags) != FALSE;
        // A host that takes nothing would keep this loop going for ever.
        if (!bResult || dwBytes == 0) {
            return false;
        }
        if (dwBytes > nPiece) {
            dwBytes = nPiece;
        }
        pBytes += dwBytes;
        nRemaining -= dwBytes;
    }
    return bResult;
}

//------------------------------------------------------------------------------
// The request cycle

// What the steps of one request hand each other. The context is declared first so
// that a taken response is released while its stream still exists.
struct CCommandServer::CRequestCycle {
    explicit CRequestCycle(EXTENSION_CONTROL_BLOCK* pRequestBlock)
        : pECB(pRequestBlock), ctx(pRequestBlock) {
        pECB->dwHttpStatusCode = 0;
    }

    // The request fails; the status code stays as it is.
    void Refuse() { dwResult = HSE_STATUS_ERROR; }
    // The request fails with this status code.
    void Fail(DWORD dwStatus) {
        pECB->dwHttpStatusCode = dwStatus;
        Refuse();
    }

    // A GET's form data is the host's query string itself, worked on in place.
    void TakeQuery() {
        pszText = pECB->lpszQueryString;
        ctx.m_nReceived = pszText != nullptr ? static_cast<std::uint32_t>(std::strlen(pszText)) : 0;
        nTrimFrom = ctx.m_nReceived;
    }

    void TakeResponse() {
        if (ctx.m_pResponse != nullptr) {
            response.Take(ctx.m_pResponse.get());
        }
    }

    // The header text's length: the mark never passes the content.
    std::uint32_t HeaderEnd() const {
        return ctx.m_nHeaderEnd < response.m_nSize ? ctx.m_nHeaderEnd : response.m_nSize;
    }

    BOOL RequestHeader(char* pszStatus, std::uint8_t* pHeaderText) {
        bHeaderRequested = true;
        SetLastError(0);
        return pECB->ServerSupportFunction(pECB->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, pszStatus,
                                           nullptr, reinterpret_cast<LPDWORD>(pHeaderText));
    }

    // The status line with the taken response's header text (none without a
    // response); a reset connection counts as sent.
    bool SendHeader(char* pszStatus) {
        std::uint8_t* pBuffer = response.m_pBuffer;
        if (pBuffer == nullptr) {
            return RequestHeader(pszStatus, nullptr) || GetLastError() == WSAECONNRESET;
        }
        // The header text ends at the mark; the NUL after the content is ours.
        const std::uint32_t nHeaderEnd = HeaderEnd();
        const std::uint8_t chSaved = pBuffer[nHeaderEnd];
        pBuffer[nHeaderEnd] = '\0';
        const bool bSent = RequestHeader(pszStatus, pBuffer) || GetLastError() == WSAECONNRESET;
        pBuffer[nHeaderEnd] = chSaved;
        return bSent;
    }

    bool SendEndOfHeaders() {
        char szEndOfHeaders[] = "\r\n";
        DWORD dwBytes = 2;
        return pECB->WriteClient(pECB->ConnID, szEndOfHeaders, &dwBytes, 0) != FALSE;
    }

    // Out of memory while the error page was written or the buffer taken, or an
    // override that threw: the answer is a bare 500.
    DWORD AnswerBare500() {
        pECB->dwHttpStatusCode = 500;
        response.Release();
        if (!bHeaderRequested && ctx.m_bEmitResponse) {
            char szStatus[kStatusLineRoom];
            BuildStatusLine(szStatus, 500);
            RequestHeader(szStatus, nullptr);
        }
        return HSE_STATUS_ERROR;
    }

    DWORD Finish() {
        response.Release();
        if (ctx.m_nResultOverride != -1) {
            dwResult = static_cast<DWORD>(ctx.m_nResultOverride);
        }
        if (dwResult == HSE_STATUS_SUCCESS) {
            pECB->dwHttpStatusCode = 200;
        }
        return dwResult;
    }

    EXTENSION_CONTROL_BLOCK* pECB;
    CRequestContext ctx;
    std::unique_ptr<char[]> pBody;  // a POST's copy of the body
    char* pszText = nullptr;        // the form data
    char* pszQuery = nullptr;       // a POST's URL query; none for a GET
    std::uint32_t nTrimFrom = 0;    // trimming starts before this position
    TakenResponse response;
    bool bHeaderRequested = false;
    DWORD dwResult = HSE_STATUS_SUCCESS;
};

DWORD CCommandServer::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    if (pECB == nullptr) {
        return HSE_STATUS_ERROR;
    }
    CRequestCycle cycle(pECB);
    try {
        ServeRequest(cycle);
        EmitResponse(cycle);
    } catch (...) {
        return cycle.AnswerBare500();
    }
    return cycle.Finish();
}

// Takes the form data in, dispatches it and takes the response from the stream.
void CCommandServer::ServeRequest(CRequestCycle& cycle) {
    if (g_pCommandServer == nullptr) {
        cycle.Refuse();
        return;
    }
    if (!TakeFormData(cycle)) {
        return;
    }
    if (!PrepareRequest(&cycle.ctx)) {
        cycle.Refuse();
        return;
    }
    cycle.pECB->dwHttpStatusCode = 200;
    const int nCode = DispatchCatchingAll(cycle);
    if (nCode != DISPATCH_OK && !AnswerDispatchFailure(cycle, nCode)) {
        return;
    }
    cycle.TakeResponse();
}

// The form data of a GET or a POST, trimmed. False when the request ends here.
bool CCommandServer::TakeFormData(CRequestCycle& cycle) {
    const char* pszMethod = cycle.pECB->lpszMethod != nullptr ? cycle.pECB->lpszMethod : "";
    if (strcasecmp(pszMethod, "GET") == 0) {
        cycle.TakeQuery();
    } else if (strcasecmp(pszMethod, "POST") == 0) {
        if (!TakeBody(cycle)) {
            return false;
        }
    } else {
        AnswerMethodNotAllowed(cycle);
        return false;
    }
    if (cycle.pszText != nullptr) {
        TrimText(cycle.pszText, cycle.nTrimFrom);
    }
    return true;
}

// A POST's body, copied into one buffer of the declared length and a NUL.
bool CCommandServer::TakeBody(CRequestCycle& cycle) {
    EXTENSION_CONTROL_BLOCK* pECB = cycle.pECB;
    // A length not given in advance, or a buffer that cannot be had, is refused
    // before anything is read.
    if (pECB->cbTotalBytes != kLengthNotGiven) {
        cycle.pBody.reset(new (std::nothrow) char[std::size_t{pECB->cbTotalBytes} + 1]);
    }
    if (cycle.pBody == nullptr) {
        cycle.Fail(500);
        return false;
    }
    cycle.pszText = ReadRequestBody(&cycle.ctx, cycle.pBody.get(), &cycle.nTrimFrom);
    if (cycle.pszText == nullptr) {
        cycle.Refuse();
        return false;
    }
    cycle.pszQuery = pECB->lpszQueryString;
    return true;
}

// An answer with a header line and no body, not a bare success.
void CCommandServer::AnswerMethodNotAllowed(CRequestCycle& cycle) {
    cycle.Fail(405);
    cycle.ctx.m_pResponse.reset(CreateResponseStream());
    AddHeaderLine(&cycle.ctx, kAllowLine);
    cycle.TakeResponse();
}

// Whatever the command handler throws makes the dispatch fail; the class
// library's exceptions are deleted here.
int CCommandServer::DispatchCatchingAll(CRequestCycle& cycle) {
    try {
        return DispatchCommand(&cycle.ctx, cycle.pszText, cycle.pszQuery);
    } catch (CException* pException) {
        const CCaughtException<> pCaught(pException);
    } catch (...) {
    }
    return DISPATCH_FAILED;
}

// The status of a failed dispatch, unless the handler set its own, and its error
// page. False when no page was written: nothing is then taken from the stream.
bool CCommandServer::AnswerDispatchFailure(CRequestCycle& cycle, int nCode) {
    if (cycle.pECB->dwHttpStatusCode == 200) {
        cycle.Fail(StatusForDispatch(nCode));
    }
    return ReportDispatchError(&cycle.ctx, nCode);
}

// Sends the status line, the header text, CR LF and the body.
void CCommandServer::EmitResponse(CRequestCycle& cycle) {
    char szStatus[kStatusLineRoom];
    BuildStatusLine(szStatus, cycle.pECB->dwHttpStatusCode);
    if (!cycle.ctx.m_bEmitResponse) {
        return;
    }
    if (!cycle.SendHeader(szStatus)) {
        cycle.Fail(500);
        return;
    }
    const TakenResponse& response = cycle.response;
    if (response.m_pBuffer == nullptr) {
        return;
    }
    const std::uint32_t nHeaderEnd = cycle.HeaderEnd();
    if (!cycle.SendEndOfHeaders() || !WriteResponseBody(&cycle.ctx, response.m_pBuffer + nHeaderEnd,
                                                        response.m_nSize - nHeaderEnd, 0)) {
        cycle.Fail(500);
    }
}
