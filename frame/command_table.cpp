#include "frame/command_table.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "frame/command_server.h"
#include "frame/request_context.h"

const CommandTable kCommandServerTable = {0, nullptr, nullptr};

namespace {

constexpr char kCommandField[] = "MfcISAPICommand";

bool IsEmpty(const char* pszText) {
    return pszText == nullptr || *pszText == '\0';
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

int CCommandServer::DispatchCommand(CRequestContext* pCtx, char* pszText, char* pszQuery) {
    pCtx->m_pResponse.reset(CreateResponseStream());
    if (pCtx->m_pResponse == nullptr) {
        return DISPATCH_NO_OUTPUT;
    }
    if (pszText == nullptr) {
        return DISPATCH_UNKNOWN_COMMAND;
    }

    // The code page is UTF-8 or single-byte, so plain byte searches cannot hit the
    // second byte of a character.
    const CommandEntry* pEntry = nullptr;
    const CommandEntry* pDescription = nullptr;
    char* pszParams = nullptr;

    // An explicit command field at the start of the text.
    char* pEquals = std::strchr(pszText, '=');
    if (pEquals != nullptr) {
        *pEquals = '\0';
        if (strcasecmp(pszText, kCommandField) == 0) {
            char* pszName = pEquals + 1;
            char* pDelimiter = nullptr;
            if (*pszName != '\0') {
                pDelimiter = std::strchr(pszName, m_chDelimiter);
                if (pDelimiter != nullptr) {
                    *pDelimiter = '\0';
                    pszParams = pDelimiter + 1;
                }
            }
            pEntry = FindCommand(pszName, nullptr, &pDescription);
            if (pEntry != nullptr) {
                pCtx->m_pResponse->BeginOutput();
                return InvokeCommand(pCtx, pEntry, pDescription, pszParams);
            }
            // Not a command after all: the text goes on exactly as it came.
            if (pDelimiter != nullptr) {
                *pDelimiter = m_chDelimiter;
            }
            pszParams = nullptr;
        }
        *pEquals = '=';
    }

    char* pszName = nullptr;
    if (pszQuery != nullptr) {
        // POST: the URL's query names the command, the body is its parameter text.
        pszName = pszQuery;
        pszParams = pszText;
    } else {
        // GET: a command name may lead, ended by the delimiter or '?'.
        const char szSeparators[] = {m_chDelimiter, '?', '\0'};
        char* pSeparator = std::strpbrk(pszText, szSeparators);
        if (pSeparator != nullptr && *pSeparator == '?' && pSeparator[1] == '\0') {
            *pSeparator = '\0';
            pSeparator = nullptr;
        }
        const char* pFirstEquals = std::strchr(pszText, '=');
        const bool bFieldFirst =
            pSeparator != nullptr && pFirstEquals != nullptr && pFirstEquals < pSeparator;
        if (*pszText != '\0' && !bFieldFirst) {
            char chSeparator = '\0';
            if (pSeparator != nullptr) {
                chSeparator = *pSeparator;
                *pSeparator = '\0';
                pszParams = pSeparator + 1;
            }
            pEntry = FindCommand(pszText, nullptr, &pDescription);
            if (pEntry != nullptr) {
                pCtx->m_pResponse->BeginOutput();
                return InvokeCommand(pCtx, pEntry, pDescription, pszParams);
            }
            if (pSeparator != nullptr) {
                *pSeparator = chSeparator;
            }
        }
        pszParams = pszText;
    }

    if (IsEmpty(pszName)) {
        pszName = nullptr;
    }
    if (IsEmpty(pszParams)) {
        pszParams = nullptr;
    }
    pEntry = FindCommand(pszName, nullptr, &pDescription);
    if (pEntry == nullptr) {
        return DISPATCH_UNKNOWN_COMMAND;
    }
    pCtx->m_pResponse->BeginOutput();
    return InvokeCommand(pCtx, pEntry, pDescription, pszParams);
}
