// The exported entry points: each hands its call to the module's one command server.
#include "platform/extension_interface.h"

#include "frame/command_server.h"

VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    try {
        return g_pCommandServer != nullptr ? g_pCommandServer->GetExtensionVersion(pVer) : FALSE;
    } catch (...) {
        return FALSE;
    }
}

VEXU_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    if (g_pCommandServer == nullptr) {
        pECB->dwHttpStatusCode = 500;
        return HSE_STATUS_ERROR;
    }
    try {
        return g_pCommandServer->HttpExtensionProc(pECB);
    } catch (...) {
        // An override may throw; nothing may reach the web server.
        pECB->dwHttpStatusCode = 500;
        return HSE_STATUS_ERROR;
    }
}

VEXU_EXPORT BOOL TerminateExtension(DWORD dwFlags) {
    try {
        return g_pCommandServer != nullptr ? g_pCommandServer->TerminateExtension(dwFlags) : TRUE;
    } catch (...) {
        return TRUE;
    }
}
