// The configuration file reader: the line tokenizer and the loader that turns each
// section of "c:\vexu.ini" into a CServerEntry of the registry.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/config_file.h"
#include "registry/gateway_extension.h"

namespace {

constexpr std::size_t kLineSize = 256;
constexpr std::size_t kTokenSize = 256;
// Another loader holding the file is waited for, one second per failed attempt.
constexpr int kOpenAttempts = 1024;
constexpr std::chrono::milliseconds kOpenRetryWait{1000};

bool IsConfigDelimiter(char ch) {
    return ch == ' ' || ch == ',' || ch == '=' || ch == ']';
}

bool IsConfigSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// The atoi rule, saturating at the bounds of a signed 32-bit number.
std::int32_t ConfigNumber(const char* pszText) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    while (IsConfigSpace(*pszText)) {
        ++pszText;
    }
    bool bNegative = false;
    if (*pszText == '+' || *pszText == '-') {
        bNegative = *pszText == '-';
        ++pszText;
    }
    // Accumulated as a magnitude; one past kMax is enough to know the result.
    std::int64_t nValue = 0;
    for (; *pszText >= '0' && *pszText <= '9'; ++pszText) {
        if (nValue <= kMax) {
            nValue = nValue * 10 + (*pszText - '0');
        }
    }
    if (bNegative) {
        return static_cast<std::int32_t>(-nValue < kMin ? kMin : -nValue);
    }
    return static_cast<std::int32_t>(nValue > kMax ? kMax : nValue);
}

}  // namespace

int CGatewayExtension::NextConfigToken(const char* pszText, char* pszToken) const {
    std::size_t nLength = 0;
    auto append = [&](char ch) {
        if (nLength + 1 < kTokenSize) {
            pszToken[nLength++] = ch;
        }
    };

    int nIndex = 0;
    for (; pszText[nIndex] != '\0'; ++nIndex) {
        char ch = pszText[nIndex];
        if (IsConfigDelimiter(ch)) {
            if (nLength > 0) {
                break;
            }
            continue;
        }
        if (ch == '"') {
            // A quoted part joins the token, delimiters and all; without its closing
            // quotation mark it runs to the end of the text.
            while (pszText[nIndex + 1] != '\0' && pszText[nIndex + 1] != '"') {
                append(pszText[++nIndex]);
            }
            if (pszText[nIndex + 1] == '"') {
                ++nIndex;
            }
            continue;
        }
        append(ch);
    }
    pszToken[nLength] = '\0';
    return nIndex;
}

void CGatewayExtension::LoadServerConfig() {
    CConfigFile file;
    ConfigOpenResult result = ConfigOpenResult::kFailed;
    for (int nAttempt = 0; nAttempt < kOpenAttempts; ++nAttempt) {
        result = file.Open(kServerConfigPath);
        if (result != ConfigOpenResult::kSharingViolation) {
            break;
        }
        std::this_thread::sleep_for(kOpenRetryWait);
    }
    if (result != ConfigOpenResult::kOpened) {
        return;
    }

    char szLine[kLineSize];
    char szToken[kTokenSize];
    // Key lines before the first header have no record to go to and are passed over.
    CServerEntry* pSection = nullptr;
    while (file.ReadLine(szLine, sizeof szLine)) {
        int nPos = NextConfigToken(szLine, szToken);
        if (szToken[0] == '[') {
            auto pEntry = std::make_unique<CServerEntry>();
            pEntry->m_strName = szToken + 1;
            pSection = pEntry.get();
            // A later section of the same name replaces the earlier record whole.
            m_mapServers.insert_or_assign(pSection->m_strName, std::move(pEntry));
            continue;
        }
        if (pSection == nullptr) {
            continue;
        }
        if (std::strcmp(szToken, "server") == 0) {
            nPos += NextConfigToken(szLine + nPos, szToken);
            pSection->m_strAddress = szToken;
            NextConfigToken(szLine + nPos, szToken);
            pSection->m_nPort = ConfigNumber(szToken);
        } else if (std::strcmp(szToken, "timeout") == 0) {
            NextConfigToken(szLine + nPos, szToken);
            pSection->m_nTimeout = ConfigNumber(szToken);
        } else if (std::strcmp(szToken, "retry") == 0) {
            NextConfigToken(szLine + nPos, szToken);
            pSection->m_nRetry = ConfigNumber(szToken);
        } else if (std::strcmp(szToken, "maxpending") == 0) {
            NextConfigToken(szLine + nPos, szToken);
            pSection->m_nMaxPending = ConfigNumber(szToken);
        } else if (std::strcmp(szToken, "maxconn") == 0) {
            NextConfigToken(szLine + nPos, szToken);
            pSection->m_nMaxConn = ConfigNumber(szToken);
        } else if (std::strcmp(szToken, "message") == 0) {
            NextConfigToken(szLine + nPos, szToken);
            pSection->m_strMessage = szToken;
        }
    }
    file.Close();

    // The socket layer of this platform is ready without a start-up call.
    m_bSocketsReady = true;
}
