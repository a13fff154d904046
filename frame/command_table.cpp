#include "frame/command_table.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "frame/command_server.h"
#include "frame/request_context.h"

const CommandTable kCommandServerTable = {0, nullptr, nullptr};

namespace {

constexpr char kCommandField[] = "MfcISAPICommand";

// An empty text counts as none.
char* NoneIfEmpty(char* pszText) {
    return pszText == nullptr || *pszText == '\0' ? nullptr : pszText;
}

// Ends the text before the separator; what follows it is returned (none without one).
char* CutAt(char* pSeparator) {
    if (pSeparator == nullptr) {
        return nullptr;
    }
    *pSeparator = '\0';
    return pSeparator + 1;
}

}  // namespace

const CommandTable* CCommandServer::GetCommandTable() const {
    return nullptr;
}

const CommandEntry* CCommandServer::FindCommand(const char* pszName, CommandHandler pfnHandler,
                                                const CommandEntry** ppDescription) const {
    if (ppDescription != nullptr) {
        *ppDescription = nullptr;
    }
    if (pszName == nullptr && pfnHandler == nullptr) {
        // The default row only names the handler; the handler is then called
        // through its own row, wherever that is.
        for (const CommandTable* pTable = GetCommandTable(); pTable != nullptr;
             pTable = pTable->pBase) {
            for (std::uint32_t i = 0; i < pTable->nCount; ++i) {
                const CommandEntry& entry = pTable->pEntries[i];
                if (entry.pfnHandler != nullptr && entry.pszArgKinds == nullptr) {
                    return FindCommand(nullptr, entry.pfnHandler, ppDescription);
                }
            }
        }
        return nullptr;
    }
    for (const CommandTable* pTable = GetCommandTable(); pTable != nullptr;
         pTable = pTable->pBase) {
        for (std::uint32_t i = 0; i < pTable->nCount; ++i) {
            const CommandEntry& entry = pTable->pEntries[i];
            if (entry.pfnHandler == nullptr || entry.pszArgKinds == nullptr) {
                continue;
            }
            const bool bMatch = pszName != nullptr ? entry.pszName != nullptr &&
                                                         strcasecmp(entry.pszName, pszName) == 0
                                                   : entry.pfnHandler == pfnHandler;
            if (!bMatch) {
                continue;
            }
            if (ppDescription != nullptr && i + 1 < pTable->nCount &&
                pTable->pEntries[i + 1].pfnHandler == nullptr) {
                *ppDescription = &pTable->pEntries[i + 1];
            }
            return &entry;
        }
    }
    return nullptr;
}

int BuildArguments(const CRequestContext* pCtx, const char* pszKinds, char* pszParams,
                   CommandArguments* pArgs) {
    if (pszKinds == nullptr || pszKinds[0] == '\0') {
        // A row without kinds has no calling shape of ours.
        return DISPATCH_FAILED;
    }
    // Typed kinds are not supported, and ARG_NONE and ARG_RAW stand alone.
    if (pszKinds[1] != '\0' || (pszKinds[0] != ARG_NONE && pszKinds[0] != ARG_RAW)) {
        return DISPATCH_BAD_PARAM;
    }
    pArgs->chKind = pszKinds[0];
    if (pszKinds[0] == ARG_NONE) {
        return pszParams == nullptr ? DISPATCH_OK : DISPATCH_BAD_PARAM_COUNT;
    }
    if (pszParams == nullptr) {
        return DISPATCH_BAD_PARAM_COUNT;
    }
    pArgs->pszParams = pszParams;
    pArgs->nCount = pCtx->m_nReceived;
    return DISPATCH_OK;
}

int CCommandServer::InvokeCommand(CRequestContext* pCtx, const CommandEntry* pEntry,
                                  const CommandEntry* pDescription, char* pszParams) {
    const char* pszKinds = "";
    {
        std::unique_lock<std::mutex> lock;
        if (m_pTableLock != nullptr) {
            lock = std::unique_lock<std::mutex>(*m_pTableLock);
        }
        if (pEntry->pszArgKinds != nullptr) {
            pszKinds = pEntry->pszArgKinds;
        }
        // Parameter descriptions are not supported: refuse instead of guessing.
        if (pDescription != nullptr) {
            return DISPATCH_BAD_PARAM;
        }
    }
    CommandArguments args;
    const int nResult = BuildArguments(pCtx, pszKinds, pszParams, &args);
    if (nResult != DISPATCH_OK) {
        return nResult;
    }
    if (args.chKind == ARG_NONE) {
        (this->*CastHandler<NoneHandler>(pEntry->pfnHandler))(pCtx);
    } else {
        (this->*CastHandler<RawHandler>(pEntry->pfnHandler))(pCtx, args.pszParams, args.nCount);
    }
    return DISPATCH_OK;
}

// The code page is UTF-8 or single-byte, so the plain byte searches below cannot
// hit the second byte of a character.
int CCommandServer::DispatchCommand(CRequestContext* pCtx, char* pszText, char* pszQuery) {
    pCtx->m_pResponse.reset(CreateResponseStream());
    if (pCtx->m_pResponse == nullptr) {
        return DISPATCH_NO_OUTPUT;
    }
    if (pszText == nullptr) {
        return DISPATCH_UNKNOWN_COMMAND;
    }
    if (const std::optional<int> nResult = DispatchCommandField(pCtx, pszText)) {
        return *nResult;
    }
    if (pszQuery == nullptr) {
        if (const std::optional<int> nResult = DispatchLeadingName(pCtx, pszText)) {
            return *nResult;
        }
    }
    // A POST's URL query names the command, a GET names none: the default row. The
    // whole text is the parameter text either way.
    return InvokeByName(pCtx, NoneIfEmpty(pszQuery), NoneIfEmpty(pszText))
        .value_or(DISPATCH_UNKNOWN_COMMAND);
}

// An explicit command field at the start of the text: its value names the command,
// and the parameter text follows the delimiter after it.
std::optional<int> CCommandServer::DispatchCommandField(CRequestContext* pCtx, char* pszText) {
    char* pEquals = std::strchr(pszText, '=');
    if (pEquals == nullptr) {
        return std::nullopt;
    }
    *pEquals = '\0';
    std::optional<int> nResult;
    if (strcasecmp(pszText, kCommandField) == 0) {
        char* pszName = pEquals + 1;
        // An empty value is looked up as an empty name, which matches no row.
        char* pDelimiter = *pszName != '\0' ? std::strchr(pszName, m_chDelimiter) : nullptr;
        char* pszParams = CutAt(pDelimiter);
        nResult = InvokeByName(pCtx, pszName, pszParams);
        // Not a command after all: the text goes on exactly as it came.
        if (!nResult && pDelimiter != nullptr) {
            *pDelimiter = m_chDelimiter;
        }
    }
    if (!nResult) {
        *pEquals = '=';
    }
    return nResult;
}

// A GET's leading command name, ended by the delimiter or '?', unless a field
// comes first. A '?' at the very end is dropped for good.
std::optional<int> CCommandServer::DispatchLeadingName(CRequestContext* pCtx, char* pszText) {
    const char szSeparators[] = {m_chDelimiter, '?', '\0'};
    char* pSeparator = std::strpbrk(pszText, szSeparators);
    if (pSeparator != nullptr && *pSeparator == '?' && pSeparator[1] == '\0') {
        *pSeparator = '\0';
        pSeparator = nullptr;
    }
    const char* pFirstEquals = std::strchr(pszText, '=');
    const bool bFieldFirst =
        pSeparator != nullptr && pFirstEquals != nullptr && pFirstEquals < pSeparator;
    if (*pszText == '\0' || bFieldFirst) {
        return std::nullopt;
    }
    const char chSeparator = pSeparator != nullptr ? *pSeparator : '\0';
    char* pszParams = CutAt(pSeparator);
    const std::optional<int> nResult = InvokeByName(pCtx, pszText, pszParams);
    if (!nResult && pSeparator != nullptr) {
        *pSeparator = chSeparator;
    }
    return nResult;
}

// Looks the name up (none: the default row) and calls the row found.
std::optional<int> CCommandServer::InvokeByName(CRequestContext* pCtx, const char* pszName,
                                                char* pszParams) {
    const CommandEntry* pDescription = nullptr;
    const CommandEntry* pEntry = FindCommand(pszName, nullptr, &pDescription);
    if (pEntry == nullptr) {
        return std::nullopt;
    }
    pCtx->m_pResponse->BeginOutput();
    return InvokeCommand(pCtx, pEntry, pDescription, pszParams);
}
