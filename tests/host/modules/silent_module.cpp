// Returns success without producing anything.
#include "module_support.h"

VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
    return test_module::fill_version(version, "silent test module");
}

// Neither WriteClient nor ServerSupportFunction is called, so success comes back with no header
// and no body sent.
VEXU_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK*) {
    return HSE_STATUS_SUCCESS;
}

VEXU_EXPORT BOOL TerminateExtension(DWORD) {
    return TRUE;
}
