// Emits header texts that a host must not pass on as they are: fields the host
// owns, lines that are no fields, CR injection; chosen by the query "case=NAME".
#include <string>

#include "module_support.h"

VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
    return test_module::fill_version(version, "header test module");
}

VEXU_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    std::string name = test_module::query_field(ecb->lpszQueryString, "case", "mixed");
    if (name == "mixed") {
        test_module::answer(ecb, "200 OK",
                            "Content-Type: text/plain\r\n"
                            "X-Good: yes\r\n"
                            "Content-Length: 9999\r\n"
                            "Transfer-Encoding: chunked\r\n"
                            "Connection: keep-alive\r\n"
                            "this line is no field\r\n"
                            "Bad Name: x\r\n"
                            "X-Injected: a\rSet-Cookie: evil=1\r\n"
                            "X-Folded: a\r\n"
                            " folded-part: b\r\n",
                            "HTTP/1.1 200 OK\r\nX-Smuggled: 1\r\n\r\nbody");
    } else if (name == "status-injection") {
        test_module::answer(ecb, "200 OK\r\nSet-Cookie: evil=1", "X-Good: yes\r\n", "body");
    } else if (name == "lf-only") {
        test_module::answer(ecb, "201 Created", "X-Good: yes\nX-Also: 2\n", "body");
    } else if (name == "split-in-body") {
        // The header block may go on in what is written after the header text.
        std::string tail = "X-Late: 1\r\n\r\nbody";
        DWORD size = static_cast<DWORD>(tail.size());
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                   const_cast<char*>("202 Accepted"), nullptr,
                                   reinterpret_cast<LPDWORD>(const_cast<char*>("X-Good: yes\r\n")));
        ecb->WriteClient(ecb->ConnID, tail.data(), &size, 0);
    } else if (name == "no-content") {
        test_module::answer(ecb, "204 No Content", "X-Good: yes\r\n", "dropped");
    } else if (name == "no-blank-line") {
        // Header text and nothing after it: no empty line ends the block.
        ecb->ServerSupportFunction(
            ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("200 OK"), nullptr,
            reinterpret_cast<LPDWORD>(
                const_cast<char*>("X-Good: yes\r\nContent-Type: text/plain\r\n")));
    } else if (name == "long-line") {
        test_module::answer(ecb, "200 OK",
                            "X-Long: " + std::string(9000, 'l') + "\r\nX-Good: yes\r\n", "body");
    } else if (name == "nul-value") {
        // Header text is a C string: a NUL can only come in the written bytes.
        std::string all("X-Nul: a\0b\r\nX-Good: yes\r\n\r\nbody", 31);
        DWORD size = static_cast<DWORD>(all.size());
        ecb->WriteClient(ecb->ConnID, all.data(), &size, 0);
    } else if (name == "bad-status") {
        test_module::answer(ecb, "OK 200", "X-Good: yes\r\n", "body");
    } else if (name == "nothing") {
        return HSE_STATUS_SUCCESS;
    } else if (name == "error") {
        test_module::answer(ecb, "403 Forbidden", "Content-Type: text/plain\r\n", "refused");
        return HSE_STATUS_ERROR;
    } else if (name == "write-only") {
        // No header request at all: the written bytes hold the header block.
        std::string all = "X-Good: yes\r\n\r\nbody";
        DWORD size = static_cast<DWORD>(all.size());
        ecb->WriteClient(ecb->ConnID, all.data(), &size, 0);
    }
    return HSE_STATUS_SUCCESS;
}

VEXU_EXPORT BOOL TerminateExtension(DWORD) {
    return TRUE;
}
