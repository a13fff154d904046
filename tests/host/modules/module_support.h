// Helpers for the test modules: query fields, answering, and a lifecycle log in
// the drive directory that the host exports before it loads the module.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/extension_interface.h"

namespace test_module {

// The value of field name in a query "a=1&b=2", or fallback.
inline std::string query_field(const char* query, std::string_view name,
                               std::string fallback = {}) {
    std::string_view rest = query != nullptr ? query : "";
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view field = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        auto eq = field.find('=');
        if (field.substr(0, eq) == name) {
            return std::string(eq == std::string_view::npos ? std::string_view()
                                                            : field.substr(eq + 1));
        }
    }
    return fallback;
}

inline long query_number(const char* query, std::string_view name, long fallback) {
    std::string text = query_field(query, name);
    return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
}

inline std::string drive_path(std::string_view name) {
    const char* drive = std::getenv("VEXU_DRIVE_C");
    return std::string(drive != nullptr ? drive : ".") + "/" + std::string(name);
}

inline void append_line(const std::string& path, const std::string& line) {
    if (std::FILE* file = std::fopen(path.c_str(), "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

// Records load (with the drive directory seen at that moment), version,
// terminate and unload in <drive>/lifecycle.log.
struct lifecycle {
    lifecycle() {
        const char* drive = std::getenv("VEXU_DRIVE_C");
        append_line(drive_path("lifecycle.log"),
                    std::string("load drive=") + (drive != nullptr ? drive : "(unset)"));
    }
    ~lifecycle() { append_line(drive_path("lifecycle.log"), "unload"); }
};

// Sends a status line and header text, then "\r\n" and the body, the way the
// request frame of a real module does.
inline void answer(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& header,
                   const std::string& body) {
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status),
                               nullptr,
                               reinterpret_cast<LPDWORD>(const_cast<char*>(header.c_str())));
    DWORD two = 2;
    ecb->WriteClient(ecb->ConnID, const_cast<char*>("\r\n"), &two, 0);
    DWORD size = static_cast<DWORD>(body.size());
    ecb->WriteClient(ecb->ConnID, const_cast<char*>(body.data()), &size, 0);
}

inline BOOL fill_version(HSE_VERSION_INFO* version, const char* description) {
    version->dwExtensionVersion = HSE_VERSION;
    std::snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "%s", description);
    return TRUE;
}

}  // namespace test_module
