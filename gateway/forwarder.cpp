// The forwarding handler. Until the backend exchange is in place, every request for
// a server gets a page saying so.
#include "registry/gateway_extension.h"

void CGatewayExtension::Default(CRequestContext* pCtx, char*, std::uint32_t) {
    BeginPage(pCtx);
    WritePageTitle(pCtx);
    pCtx->WriteText("The gateway is not available yet.<p>");
    EndPage(pCtx);
}
