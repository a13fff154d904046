// Answers with what the host put into the request block: method, query, path
// info, lengths, the body read through ReadClient, and server variables.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "body_digest.h"
#include "module_support.h"

namespace {

test_module::lifecycle lifecycle_log;

// GetServerVariable with a buffer of the given size, reported in one line.
std::string variable_line(EXTENSION_CONTROL_BLOCK* ecb, const std::string& name, DWORD size) {
    // The buffer is one byte longer than the host is told and filled with a marker, so a failed
    // call that writes anything, even just past the stated size, shows as untouched=0.
    std::vector<char> buffer(size + 1, '#');
    DWORD in_out = size;
    // Clearing errno first keeps an older error from being reported, and it is saved right after
    // the call because building the strings could change it.
    errno = 0;
    BOOL ok = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name.c_str()), buffer.data(),
                                     &in_out);
    int error = errno;
    std::string line =
        "var " + name + " ok=" + std::to_string(ok) + " size=" + std::to_string(in_out);
    if (ok) {
        line += " value=" + std::string(buffer.data());
    } else {
        bool untouched = true;
        for (char c : buffer) {
            untouched = untouched && c == '#';
        }
        line += " errno=" + std::to_string(error) + " untouched=" + std::to_string(untouched);
    }
    return line + "\n";
}

}  // namespace

VEXU_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
    test_module::append_line(test_module::drive_path("lifecycle.log"), "version");
    return test_module::fill_version(version, "echo test module");
}

VEXU_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    const char* query = ecb->lpszQueryString;
    // The body starts with what the host read ahead. The length is passed along because the bytes
    // need not end in a NUL.
    std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
    long chunk = test_module::query_number(query, "chunk", 16384);
    // A chunk of zero or less becomes 1: a zero-size read would deliver nothing and look like the
    // end of the body.
    std::vector<char> piece(static_cast<std::size_t>(chunk > 0 ? chunk : 1));
    int reads = 0;
    std::string read_error;
    while (body.size() < ecb->cbTotalBytes) {
        DWORD size = static_cast<DWORD>(piece.size());
        errno = 0;
        if (!ecb->ReadClient(ecb->ConnID, piece.data(), &size)) {
            read_error = std::to_string(errno);
            break;
        }
        // A successful read of nothing before the total is reached would otherwise loop forever;
        // body_length then stays below total.
        if (size == 0) {
            break;
        }
        ++reads;
        body.append(piece.data(), size);
    }
    // Starting from a nonzero size shows whether the host really set it to zero.
    DWORD after = 7;  // past the end of the body a read delivers nothing
    BOOL after_ok = ecb->ReadClient(ecb->ConnID, piece.data(), &after);

    std::string text;
    text += "method=" + std::string(ecb->lpszMethod) + "\n";
    text += "query=" + std::string(query) + "\n";
    // A request without path info passes a null pointer here, from which a std::string must not be
    // built.
    text += "path_info=" + std::string(ecb->lpszPathInfo ? ecb->lpszPathInfo : "(null)") + "\n";
    text += "content_type=" + std::string(ecb->lpszContentType) + "\n";
    text += "cb_size=" + std::to_string(ecb->cbSize == sizeof *ecb) + "\n";
    text += "version=" + std::to_string(ecb->dwVersion) + "\n";
    text += "total=" + std::to_string(ecb->cbTotalBytes) + "\n";
    text += "available=" + std::to_string(ecb->cbAvailable) + "\n";
    text += "body_length=" + std::to_string(body.size()) + "\n";
    text += "body_reads=" + std::to_string(reads) + "\n";
    text += "body_fnv=" + test_module::body_digest(body) + "\n";
    text += "read_error=" + read_error + "\n";
    text += "read_after_end=" + std::to_string(after_ok) + "/" + std::to_string(after) + "\n";
    // Longer bodies are represented by their length and digest only, which keeps the answer small.
    if (body.size() <= 256) {
        text += "body=" + body + "\n";
    }
    // This holds the longest dotted IPv4 address, 15 characters, and its NUL. The zero fill yields
    // an empty text if the call fails without writing.
    char address[16] = {};
    DWORD address_size = sizeof address;
    ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("REMOTE_ADDR"), address, &address_size);
    text += "remote_addr=" + std::string(address) + "\n";
    // The var line appears only when the query asks for a variable, with size as the buffer size,
    // 256 by default.
    std::string name = test_module::query_field(query, "var");
    if (!name.empty()) {
        text += variable_line(ecb, name,
                              static_cast<DWORD>(test_module::query_number(query, "size", 256)));
    }
    // A long body for the tests of a client that leaves mid-response.
    long fill = test_module::query_number(query, "fill", 0);
    if (fill > 0) {
        text.append(static_cast<std::size_t>(fill), 'x');
    }
    test_module::answer(ecb, "200 OK", "Content-Type: text/plain\r\n", text);
    return HSE_STATUS_SUCCESS;
}

VEXU_EXPORT BOOL TerminateExtension(DWORD) {
    // Together with the line written at load, this lets the log show loading and termination in
    // order.
    test_module::append_line(test_module::drive_path("lifecycle.log"), "terminate");
    return TRUE;
}
