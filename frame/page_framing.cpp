/*
 * Frames a handler's output as an HTML page and builds the page that reports an error status in
 * its place. Text goes through the context into the response stream; AddHeaderLine also marks
 * where the headers end, so header lines have to come before any body text. ReportDispatchError
 * loads its message first, then drops the output so far and writes a fresh page. With no stream or
 * no message it returns false and leaves the output as it was.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/command_server.h"
#include "platform/class_library.h"

namespace {

// Ends in a single line break: the blank line that closes the headers is not part of it, so more
// header lines can follow.
constexpr char kContentTypeLine[] = "Content-Type: text/html\r\n";
constexpr char kHeadStart[] = "<html><head><title>";
constexpr char kHeadEnd[] = "</title></head><body>";
constexpr char kPageEnd[] = "</body></html>";
constexpr char kDefaultTitle[] = "Default MFC Web Server Extension";

constexpr int kMessageRoom = 132;
constexpr int kTitleFormatRoom = 256;
constexpr int kTitleRoom = 64;
constexpr int kFormattedRoom = 256;

// The query text and the path info come from the client: they go into the page
// only as text, never as markup.
std::string EscapeHtml(const char* pszText) {
    std::string strEscaped;
    // A single pass over the source, so the ampersand that starts an entity is not escaped again:
    // a&b gives a&amp;b.
    for (const char* p = pszText; *p != '\0'; ++p) {
        switch (*p) {
            case '&':
                strEscaped += "&amp;";
                break;
            case '<':
                strEscaped += "&lt;";
                break;
            case '>':
                strEscaped += "&gt;";
                break;
            case '"':
                strEscaped += "&quot;";
                break;
            case '\'':
                strEscaped += "&#39;";
                break;
            default:
                strEscaped += *p;
        }
    }
    return strEscaped;
}

// Formats the message into its fixed buffer, cut to fit; a cut that falls inside
// an entity drops the entity's start rather than leave half of it.
void FormatMessage(char (&szOut)[kFormattedRoom], const char* pszFormat, const char* pszArgument,
                   std::size_t nArgumentAt) {
    const int nFull = std::snprintf(szOut, sizeof szOut, pszFormat, pszArgument);
    if (nFull < 0) {
        szOut[0] = '\0';
        return;
    }
    const std::size_t nKept = std::strlen(szOut);
    // snprintf returns the uncut length, so equal lengths mean nothing was lost. A cut at or
    // before the start of the argument cannot have split an entity.
    if (static_cast<std::size_t>(nFull) <= nKept || nKept <= nArgumentAt) {
        return;
    }
    // The longest entity is 6 bytes; look back at most that far, within the argument.
    for (std::size_t i = nKept; i > nArgumentAt && nKept - i < 6; --i) {
        if (szOut[i - 1] == ';') {
            return;
        }
        if (szOut[i - 1] == '&') {
            // With 255 characters kept and the last three being "&am", the ampersand at index 252
            // becomes the terminator and 252 characters remain.
            szOut[i - 1] = '\0';
            return;
        }
    }
}

}  // namespace

void CCommandServer::AddHeaderLine(CRequestContext* pCtx, const char* pszText) {
    if (pCtx->m_pResponse == nullptr) {
        return;
    }
    pCtx->WriteText(pszText);
    pCtx->m_nHeaderEnd = pCtx->m_pResponse->m_nSize;
}

void CCommandServer::BeginPage(CRequestContext* pCtx) {
    AddHeaderLine(pCtx, kContentTypeLine);
}

void CCommandServer::WritePageTitle(CRequestContext* pCtx) {
    pCtx->WriteText(kHeadStart);
    // The title is written without escaping. If an override returns null, WriteText skips it and
    // the title stays empty.
    pCtx->WriteText(PageTitle());
    pCtx->WriteText(kHeadEnd);
}

const char* CCommandServer::PageTitle() const {
    return kDefaultTitle;
}

void CCommandServer::EndPage(CRequestContext* pCtx) {
    pCtx->WriteText(kPageEnd);
}

// The page follows the status in the request block, not the dispatch code, so that status has to
// be set before the call.
bool CCommandServer::ReportDispatchError(CRequestContext* pCtx, int /*nCode*/) {
    if (pCtx->m_pResponse == nullptr) {
        return false;
    }
    const EXTENSION_CONTROL_BLOCK* pECB = pCtx->m_pRequestBlock;
    const DWORD dwStatus = pECB->dwHttpStatusCode;

    unsigned nMessage = MSG_HTTP_STATUS;
    const char* pszArgument = nullptr;
    bool bNumber = false;
    switch (dwStatus) {
        case 400:
            nMessage = MSG_BAD_REQUEST;
            pszArgument =
                pECB->lpszQueryString != nullptr ? pECB->lpszQueryString : pECB->lpszPathInfo;
            break;
        case 401:
            nMessage = MSG_UNAUTHORIZED;
            break;
        case 403:
            nMessage = MSG_FORBIDDEN;
            break;
        case 404:
            nMessage = MSG_NOT_FOUND;
            break;
        case 500:
            nMessage = MSG_SERVER_ERROR;
            break;
        case 501:
            nMessage = MSG_NOT_IMPLEMENTED;
            pszArgument = pECB->lpszQueryString;
            break;
        default:
            // Status 0 has no number to show, so the general message goes out unformatted.
            bNumber = dwStatus != 0;
            break;
    }

    char szMessage[kMessageRoom];
    if (LoadMessageText(nMessage, szMessage, kMessageRoom) <= 0) {
        return false;
    }

    pCtx->ResetOutput();
    // The qualified calls here and at the end bypass overrides, so a derived class's page framing
    // does not appear on the error page. This call also renews the header mark, which ResetOutput
    // leaves at its old value.
    CCommandServer::BeginPage(pCtx);

    char szTitleFormat[kTitleFormatRoom];
    if (LoadModuleString(MSG_ERROR_TITLE, szTitleFormat, kTitleFormatRoom) > 0) {
        char szTitle[kTitleRoom];
        std::snprintf(szTitle, sizeof szTitle, szTitleFormat, static_cast<int>(dwStatus));
        pCtx->WriteText(szTitle);
    }

    char szFormatted[kFormattedRoom];
    if (bNumber) {
        std::snprintf(szFormatted, sizeof szFormatted, szMessage, static_cast<int>(dwStatus));
        pCtx->WriteText(szFormatted);
    } else if (pszArgument != nullptr) {
        const std::string strArgument = EscapeHtml(pszArgument);
        const char* pszAt = std::strstr(szMessage, "%s");
        // The offset in the message is also the offset in the result, provided no other conversion
        // precedes it. Without "%s" the value 256 exceeds any kept length, so FormatMessage skips
        // its entity search.
        const std::size_t nArgumentAt =
            pszAt != nullptr ? static_cast<std::size_t>(pszAt - szMessage) : sizeof szFormatted;
        FormatMessage(szFormatted, szMessage, strArgument.c_str(), nArgumentAt);
        pCtx->WriteText(szFormatted);
    } else {
        pCtx->WriteText(szMessage);
    }

    CCommandServer::EndPage(pCtx);
    return true;
}
