// The two pages that answer without a backend: the server listing and the version
// page.
#include "registry/gateway_extension.h"

void CGatewayExtension::ListServer(CRequestContext* pCtx) {
    BeginPage(pCtx);
    WritePageTitle(pCtx);
    pCtx->WriteText("Version 1.1<p>");
    for (const auto& [strName, pEntry] : m_mapServers) {
        if (pEntry == nullptr) {
            continue;
        }
        const CServerEntry& server = *pEntry;
        pCtx->WriteText("[").WriteText(server.m_strName.c_str()).WriteText("]").WriteText("<br>");
        pCtx->WriteText("server=")
            .WriteText(server.m_strAddress.c_str())
            .WriteText(", ")
            .WriteInt(server.m_nPort)
            .WriteText("<br>");
        pCtx->WriteText("timeout=").WriteInt(server.m_nTimeout).WriteText("<br>");
        pCtx->WriteText("retry=").WriteInt(server.m_nRetry).WriteText("<br>");
        pCtx->WriteText("maxpending=").WriteInt(server.m_nMaxPending).WriteText("<br>");
        // Only where the file sets it, so that listings of older files stay as they were.
        if (server.m_nMaxConn) {
            pCtx->WriteText("maxconn=").WriteInt(*server.m_nMaxConn).WriteText("<br>");
        }
        pCtx->WriteText("message=").WriteText(server.m_strMessage.c_str()).WriteText("<p>");
    }
    EndPage(pCtx);
}

void CGatewayExtension::Copyright(CRequestContext* pCtx) {
    BeginPage(pCtx);
    WritePageTitle(pCtx);
    pCtx->WriteText("Vexu.dll Version 1.1<p>");
    pCtx->WriteText("Copyright (c) 2026 the vexu project. Free to use and change.<p>");
    pCtx->WriteText("https://vexu.example/");
    EndPage(pCtx);
}
