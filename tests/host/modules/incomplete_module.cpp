// Exports two of the three entry points: HttpExtensionProc is missing.
#include "module_support.h"

VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
    return test_module::fill_version(version, "incomplete test module");
}

VEXU_EXPORT BOOL TerminateExtension(DWORD) {
    return TRUE;
}
