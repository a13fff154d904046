// The extension object: builds the registry at load, reports the extension's
// version and description, and releases every record at unload.
#include "registry/gateway_extension.h"

#include <cstring>
#include <new>

#include "frame/request_context.h"
#include "frame/reserved_response_stream.h"

CGatewayExtension::CGatewayExtension() : CCommandServer('&') {
    LoadServerConfig();
}

CGatewayExtension::~CGatewayExtension() {
    for (auto& entry : m_mapServers) {
        entry.second.reset();
    }
    m_mapServers.clear();
}

BOOL CGatewayExtension::GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    CCommandServer::GetExtensionVersion(pVer);
    char szDescription[256] = {};
    LoadModuleString(IDS_EXTENSION_DESC, szDescription, sizeof szDescription);
    std::memcpy(pVer->lpszExtensionDesc, szDescription, std::strlen(szDescription) + 1);
    return TRUE;
}

BOOL CGatewayExtension::TerminateExtension(DWORD) {
    // The registry stays until the module is unloaded.
    return TRUE;
}

CResponseStream* CGatewayExtension::CreateResponseStream() {
    return new (std::nothrow) CReservedResponseStream(4096);
}

bool CGatewayExtension::WriteResponseBody(CRequestContext* pCtx, const void* pData,
                                          std::uint32_t nLength, std::uint32_t dwFlags) {
    auto* pStream = dynamic_cast<CReservedResponseStream*>(pCtx->m_pResponse.get());
    if (pStream != nullptr && pCtx->m_nWriteLimit == 0 && dwFlags == 0 &&
        pStream->HandOver(pCtx->m_pRequestBlock, pData, nLength)) {
        return true;
    }
    return CCommandServer::WriteResponseBody(pCtx, pData, nLength, dwFlags);
}

const CommandTable* CGatewayExtension::GetCommandTable() const {
    // Built on first use so that no other object's start-up depends on its order.
    static const CommandEntry kEntries[] = {
        CommandDefault("Default", &CGatewayExtension::Default),
        CommandNone("ListServer", &CGatewayExtension::ListServer),
        CommandNone("Copyright", &CGatewayExtension::Copyright),
        CommandRaw("Default", &CGatewayExtension::Default),
    };
    static const CommandTable kTable{sizeof kEntries / sizeof kEntries[0], &kCommandServerTable,
                                     kEntries};
    return &kTable;
}
