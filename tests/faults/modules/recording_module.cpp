// Records every call it gets, one line each in <drive>/calls.log, and answers with
// the same line: method, query, the declared body length and the body as hex. The
// log shows which requests reached the module, whatever reached the client.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "module_support.h"

namespace {

std::string hex_of(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// One write of the whole line, so that lines of concurrent calls stay whole.
void record(const std::string& line) {
    int fd = ::open(test_module::drive_path("calls.log").c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
    return test_module::fill_version(version, "recording test module");
}

VEXU_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
    char piece[4096];
    // Bounded by the declared length; a read of 0 bytes or a failure ends it early.
    while (body.size() < ecb->cbTotalBytes) {
        DWORD size = sizeof piece;
        if (!ecb->ReadClient(ecb->ConnID, piece, &size) || size == 0) {
            break;
        }
        body.append(piece, size);
    }
    std::string line =
        "method=" + std::string(ecb->lpszMethod) + " query=" + std::string(ecb->lpszQueryString) +
        " total=" + std::to_string(ecb->cbTotalBytes) + " body=" + hex_of(body) + "\n";
    record(line);
    test_module::answer(ecb, "200 OK", "Content-Type: text/plain\r\n", line);
    return HSE_STATUS_SUCCESS;
}

VEXU_EXPORT BOOL TerminateExtension(DWORD) {
    return TRUE;
}
