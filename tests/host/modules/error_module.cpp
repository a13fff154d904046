// Produces a response and then reports HSE_STATUS_ERROR.
#include "module_support.h"

VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
    return test_module::fill_version(version, "error test module");
}

VEXU_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    test_module::answer(ecb, "403 Forbidden", "Content-Type: text/plain\r\n", "refused");
    // The response is already handed over at this point, so the error status can affect only what
    // the host does after it.
    return HSE_STATUS_ERROR;
}

VEXU_EXPORT BOOL TerminateExtension(DWORD) {
    return TRUE;
}
