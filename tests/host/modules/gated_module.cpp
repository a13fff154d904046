// Runs until its test says: it waits for a descriptor of the test's process to
// become readable (fd=N in the query; the module is loaded into that process),
// through the host's socket waits when the host offers them and with poll
// otherwise, then reads the rest of the body through ReadClient. It asks for
// the host's waits in every call, so the host runs its later calls on the loop.
// The body says where the call waited and what it read: "loop 5 hello".
#include <poll.h>

#include <string>

#include "module_support.h"

VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
    return test_module::fill_version(version, "gated test module");
}

VEXU_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    HSE_SOCKET_WAIT wait{};
    bool on_loop = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SOCKET_WAIT, &wait, nullptr,
                                              nullptr) != FALSE;
    int fd = static_cast<int>(test_module::query_number(ecb->lpszQueryString, "fd", -1));
    if (fd >= 0) {
        if (on_loop) {
            wait.pfnWait(wait.pContext, fd, POLLIN, -1);
            wait.pfnWait(wait.pContext, fd, 0, 0);  // the test may close it
        } else {
            pollfd look{fd, POLLIN, 0};
            ::poll(&look, 1, -1);
        }
    }
    std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
    while (body.size() < ecb->cbTotalBytes) {
        char piece[4096];
        DWORD size = sizeof piece;
        if (!ecb->ReadClient(ecb->ConnID, piece, &size) || size == 0) {
            break;
        }
        body.append(piece, size);
    }
    test_module::answer(
        ecb, "200 OK", "Content-Type: text/plain\r\n",
        std::string(on_loop ? "loop " : "worker ") + std::to_string(body.size()) + " " + body);
    return HSE_STATUS_SUCCESS;
}

VEXU_EXPORT BOOL TerminateExtension(DWORD) {
    return TRUE;
}
