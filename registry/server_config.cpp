// The configuration file reader: the line tokenizer, the one reading of the lines
// into CServerEntry records, and the module's load of "c:\vexu.ini" through it.
#include "registry/server_config.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/config_file.h"
#include "registry/gateway_extension.h"
#include "registry/server_config_findings.h"

namespace {

constexpr std::size_t kLineSize = 256;
// As large as a line: a token cut from one line has at most 255 characters and fits with its NUL.
constexpr std::size_t kTokenSize = 256;
// Another loader holding the file is waited for, one second per failed attempt.
constexpr int kOpenAttempts = 1024;
// With 1024 attempts a load can wait about 17 minutes before it gives up.
constexpr std::chrono::milliseconds kOpenRetryWait{1000};

// The closing bracket ends a section name, while the opening one is no delimiter and stays as the
// token's first character, which is how a header is recognised. A tab is not a delimiter either
// and becomes part of the token.
bool IsConfigDelimiter(char ch) {
    return ch == ' ' || ch == ',' || ch == '=' || ch == ']';
}

bool IsConfigSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// The keys, in the order they are tested, and where each one's values go.
enum class ValueKind { kAddressAndPort, kNumber, kOptionalNumber, kText };

// The member pointers let one table drive the parsing. The kind decides which of them are
// followed, so an entry must set those its kind uses: kAddressAndPort needs both pText and
// pNumber, and the other kinds need one.
struct ConfigKey {
    const char* pszName;
    ValueKind kind;
    std::int32_t CServerEntry::*pNumber = nullptr;
    std::string CServerEntry::*pText = nullptr;
    std::optional<std::int32_t> CServerEntry::*pOptional = nullptr;
};

const ConfigKey kConfigKeys[] = {
    {"server", ValueKind::kAddressAndPort, &CServerEntry::m_nPort, &CServerEntry::m_strAddress},
    {"timeout", ValueKind::kNumber, &CServerEntry::m_nTimeout, nullptr},
    {"retry", ValueKind::kNumber, &CServerEntry::m_nRetry, nullptr},
    {"maxpending", ValueKind::kNumber, &CServerEntry::m_nMaxPending, nullptr},
    {"maxconn", ValueKind::kOptionalNumber, nullptr, nullptr, &CServerEntry::m_nMaxConn},
    {"message", ValueKind::kText, nullptr, &CServerEntry::m_strMessage},
};

// The comparison is exact, so "Timeout" is not found. Null means an unknown key, and a blank
// line's empty token ends there too.
const ConfigKey* FindConfigKey(const char* pszToken) {
    for (const ConfigKey& key : kConfigKeys) {
        if (std::strcmp(pszToken, key.pszName) == 0) {
            return &key;
        }
    }
    return nullptr;
}

std::vector<std::string> ConfigKeyNames() {
    std::vector<std::string> names;
    for (const ConfigKey& key : kConfigKeys) {
        names.emplace_back(key.pszName);
    }
    return names;
}

}  // namespace

// Takes leading space, one sign and the digits up to the first other character: "15s" gives 15,
// and text without digits gives 0. Values beyond 32 bits are clamped to the nearest limit.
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
    // Digits past the limit are still consumed but no longer added, so the 64-bit value cannot
    // overflow. "99999999999" stops growing at 9999999999 and is returned as 2147483647.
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

int NextConfigToken(const char* pszText, char* pszToken, CTokenNotes* pNotes) {
    std::size_t nLength = 0;
    // Characters that do not fit are dropped while the scan goes on, so the returned index still
    // lies behind the whole token.
    auto append = [&](char ch) {
        if (nLength + 1 < kTokenSize) {
            pszToken[nLength++] = ch;
        }
    };
    CTokenNotes notes;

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
            // Stepping onto the closing mark lets the loop's own increment pass it, so text right
            // behind it still joins the same token.
            if (pszText[nIndex + 1] == '"') {
                ++nIndex;
            } else {
                notes.bUnclosedQuote = true;
            }
            continue;
        }
        notes.bTab = notes.bTab || ch == '\t';
        append(ch);
    }
    pszToken[nLength] = '\0';
    if (pNotes != nullptr) {
        *pNotes = notes;
    }
    return nIndex;
}

// The leading :: is essential: without it the call would find this member again and recurse
// without end.
int CGatewayExtension::NextConfigToken(const char* pszText, char* pszToken) const {
    return ::NextConfigToken(pszText, pszToken);
}

// The first token of a line decides its meaning: a leading "[" starts a record, a known key fills
// a field of the current record, and anything else is only reported. A key repeated within a
// section overwrites the earlier value.
void ReadServerConfig(CConfigFile& file, CServerMap& mapServers,
                      std::vector<CConfigFinding>* pFindings) {
    CConfigFindings findings(pFindings, ConfigKeyNames());
    char szLine[kLineSize];
    char szToken[kTokenSize];
    CTokenNotes notes;
    // Key lines before the first header have no record to go to and are passed over.
    CServerEntry* pSection = nullptr;
    while (file.ReadLine(szLine, sizeof szLine)) {
        findings.BeginLine(szLine, file.LastLineCut());
        int nPos = NextConfigToken(szLine, szToken, &notes);
        if (szToken[0] == '[') {
            auto pEntry = std::make_unique<CServerEntry>();
            pEntry->m_strName = szToken + 1;
            // Taken before the pointer is moved into the map. It stays valid because the move
            // passes on ownership and leaves the record where it is, and when a same-named record
            // is replaced, pSection already points to the new one.
            pSection = pEntry.get();
            findings.Section(pSection->m_strName, notes);
            // A later section of the same name replaces the earlier record whole.
            mapServers.insert_or_assign(pSection->m_strName, std::move(pEntry));
            findings.Rest(szLine + nPos);
            continue;
        }
        const ConfigKey* pKey = FindConfigKey(szToken);
        if (pSection == nullptr || pKey == nullptr) {
            findings.Ignored(szToken, notes, pKey != nullptr);
            continue;
        }
        // The returned index is relative to the text passed in, so it is added to nPos to stay an
        // offset into szLine.
        nPos += NextConfigToken(szLine + nPos, szToken, &notes);
        switch (pKey->kind) {
            case ValueKind::kAddressAndPort: {
                pSection->*pKey->pText = szToken;
                findings.Address(szToken, notes);
                // Copied because reading the port overwrites notes, and the port's finding needs
                // both.
                CTokenNotes addressNotes = notes;
                nPos += NextConfigToken(szLine + nPos, szToken, &notes);
                pSection->*pKey->pNumber = ConfigNumber(szToken);
                findings.Port(szToken, notes, addressNotes);
                break;
            }
            case ValueKind::kNumber:
                pSection->*pKey->pNumber = ConfigNumber(szToken);
                findings.Number(pKey->pszName, szToken, notes);
                break;
            case ValueKind::kOptionalNumber:
                // Assigning makes the optional hold a value even when the number is 0, so
                // ListServer then prints the field.
                pSection->*pKey->pOptional = ConfigNumber(szToken);
                findings.Number(pKey->pszName, szToken, notes);
                break;
            case ValueKind::kText:
                pSection->*pKey->pText = szToken;
                findings.Text(pKey->pszName, szToken, notes);
                break;
        }
        findings.Rest(szLine + nPos);
    }
    findings.Finish();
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
    // On this path the map stays empty and m_bSocketsReady stays false.
    if (result != ConfigOpenResult::kOpened) {
        return;
    }
    // The file stays locked while it is read, so Close comes only after the last line.
    ReadServerConfig(file, m_mapServers);
    file.Close();

    // The socket layer of this platform is ready without a start-up call.
    m_bSocketsReady = true;
}
