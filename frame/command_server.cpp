#include "frame/command_server.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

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

// Blanks, CR and LF at the end become NULs; the first character always stays.
void TrimText(char* pszText, std::uint32_t nLength) {
    for (std::uint32_t i = nLength; i > 1; --i) {
        char& ch = pszText[i - 1];
        if (ch != ' ' && ch != '\n' && ch != '\r') {
            break;
        }
        ch = '\0';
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
    std::snprintf(pszText, kStatusLineRoom, "%d %s", static_cast<int>(pFound->dwCode),
                  pFound->pszText);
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

DWORD CCommandServer::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    if (pECB == nullptr) {
        return HSE_STATUS_ERROR;
    }
    CRequestContext ctx(pECB);
    pECB->dwHttpStatusCode = 0;
    DWORD dwResult = HSE_STATUS_SUCCESS;
    bool bHeaderRequested = false;
    std::unique_ptr<char[]> pBody;
    TakenResponse response;

    // Sends the status line, the header text, CR LF and the body.
    auto emit = [&]() {
        char szStatus[kStatusLineRoom];
        BuildStatusLine(szStatus, pECB->dwHttpStatusCode);
        if (!ctx.m_bEmitResponse) {
            return;
        }
        std::uint32_t nHeaderEnd = 0;
        std::uint8_t chSaved = 0;
        if (response.m_pBuffer != nullptr) {
            // The mark never passes the content; the NUL after it is ours.
            nHeaderEnd = ctx.m_nHeaderEnd < response.m_nSize ? ctx.m_nHeaderEnd : response.m_nSize;
            chSaved = response.m_pBuffer[nHeaderEnd];
            response.m_pBuffer[nHeaderEnd] = '\0';
        }
        bHeaderRequested = true;
        SetLastError(0);
        const BOOL bSent =
            pECB->ServerSupportFunction(pECB->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, szStatus,
                                        nullptr, reinterpret_cast<LPDWORD>(response.m_pBuffer));
        if (!bSent && GetLastError() != WSAECONNRESET) {
            pECB->dwHttpStatusCode = 500;
            dwResult = HSE_STATUS_ERROR;
            return;
        }
        if (response.m_pBuffer == nullptr) {
            return;
        }
        response.m_pBuffer[nHeaderEnd] = chSaved;
        char szEndOfHeaders[] = "\r\n";
        DWORD dwBytes = 2;
        if (!pECB->WriteClient(pECB->ConnID, szEndOfHeaders, &dwBytes, 0)) {
            pECB->dwHttpStatusCode = 500;
            dwResult = HSE_STATUS_ERROR;
            return;
        }
        if (!WriteResponseBody(&ctx, response.m_pBuffer + nHeaderEnd, response.m_nSize - nHeaderEnd,
                               0)) {
            pECB->dwHttpStatusCode = 500;
            dwResult = HSE_STATUS_ERROR;
        }
    };

    // Takes the form data in, dispatches it and takes the response from the stream.
    auto serve = [&]() {
        if (g_pCommandServer == nullptr) {
            dwResult = HSE_STATUS_ERROR;
            return;
        }
        char* pszText = nullptr;
        char* pszQuery = nullptr;
        std::uint32_t nTrimFrom = 0;
        const char* pszMethod = pECB->lpszMethod != nullptr ? pECB->lpszMethod : "";
        if (strcasecmp(pszMethod, "GET") == 0) {
            pszText = pECB->lpszQueryString;
            ctx.m_nReceived =
                pszText != nullptr ? static_cast<std::uint32_t>(std::strlen(pszText)) : 0;
            nTrimFrom = ctx.m_nReceived;
        } else if (strcasecmp(pszMethod, "POST") == 0) {
            // A length not given in advance, or a buffer that cannot be had,
            // is refused before anything is read.
            if (pECB->cbTotalBytes == kLengthNotGiven) {
                pECB->dwHttpStatusCode = 500;
                dwResult = HSE_STATUS_ERROR;
                return;
            }
            pBody.reset(new (std::nothrow) char[std::size_t{pECB->cbTotalBytes} + 1]);
            if (pBody == nullptr) {
                pECB->dwHttpStatusCode = 500;
                dwResult = HSE_STATUS_ERROR;
                return;
            }
            pszText = ReadRequestBody(&ctx, pBody.get(), &nTrimFrom);
            if (pszText == nullptr) {
                dwResult = HSE_STATUS_ERROR;
                return;
            }
            pszQuery = pECB->lpszQueryString;
        } else {
            // An answer with a header line and no body, not a bare success.
            dwResult = HSE_STATUS_ERROR;
            pECB->dwHttpStatusCode = 405;
            ctx.m_pResponse.reset(CreateResponseStream());
            AddHeaderLine(&ctx, kAllowLine);
            if (ctx.m_pResponse != nullptr) {
                response.Take(ctx.m_pResponse.get());
            }
            return;
        }
        if (pszText != nullptr) {
            TrimText(pszText, nTrimFrom);
        }
        if (!PrepareRequest(&ctx)) {
            dwResult = HSE_STATUS_ERROR;
            return;
        }

        pECB->dwHttpStatusCode = 200;
        int nCode = DISPATCH_FAILED;
        try {
            nCode = DispatchCommand(&ctx, pszText, pszQuery);
        } catch (CException* pException) {
            if (pException != nullptr) {
                pException->Delete();
            }
            nCode = DISPATCH_FAILED;
        } catch (...) {
            nCode = DISPATCH_FAILED;
        }

        if (nCode != DISPATCH_OK) {
            if (pECB->dwHttpStatusCode == 200) {
                dwResult = HSE_STATUS_ERROR;
                pECB->dwHttpStatusCode = StatusForDispatch(nCode);
            }
            if (!ReportDispatchError(&ctx, nCode)) {
                return;
            }
        }
        if (ctx.m_pResponse != nullptr) {
            response.Take(ctx.m_pResponse.get());
        }
    };

    try {
        serve();
        emit();
    } catch (...) {
        // Out of memory while the error page was written or the buffer taken, or
        // an override that threw: the answer is a bare 500.
        pECB->dwHttpStatusCode = 500;
        response.Release();
        if (!bHeaderRequested && ctx.m_bEmitResponse) {
            char szStatus[kStatusLineRoom];
            BuildStatusLine(szStatus, 500);
            pECB->ServerSupportFunction(pECB->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, szStatus,
                                        nullptr, nullptr);
        }
        return HSE_STATUS_ERROR;
    }

    response.Release();
    if (ctx.m_nResultOverride != -1) {
        dwResult = static_cast<DWORD>(ctx.m_nResultOverride);
    }
    if (dwResult == HSE_STATUS_SUCCESS) {
        pECB->dwHttpStatusCode = 200;
    }
    return dwResult;
}
