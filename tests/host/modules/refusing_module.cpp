// GetExtensionVersion says no.
#include "module_support.h"

// The version struct stays unfilled here; the FALSE result alone carries the refusal.
VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO*) {
    return FALSE;
}

VEXU_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK*) {
    return HSE_STATUS_ERROR;
}

VEXU_EXPORT BOOL TerminateExtension(DWORD) {
    return TRUE;
}
