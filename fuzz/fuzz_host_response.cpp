// Any module output through the host's response assembly: the fields it keeps
// must be single lines of the module's own, and no framing field may come from
// the module.
//
// Input: a flag byte (bit 0: the module requested the header; the rest picks the
// status code the module left), then the status line, the header text and the
// written bytes, the first two each ended by a 0xFF byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extension_host/response_assembly.h"
#include "fuzz_support.h"

namespace {

constexpr std::uint32_t kStatusHints[] = {0, 200, 204, 404, 599, 600, 100, 304};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// Takes the text up to the next 0xFF byte, or all that is left.
std::string TakePart(std::string_view& input) {
    const std::size_t nEnd = input.find('\xFF');
    std::string part(input.substr(0, nEnd));
    input = nEnd == std::string_view::npos ? std::string_view() : input.substr(nEnd + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize == 0) {
        return 0;
    }
    using namespace vexu::extension_host;
    std::string_view input(reinterpret_cast<const char*>(pData) + 1, nSize - 1);
    module_output output;
    output.header_sent = (pData[0] & 1) != 0;
    output.status_hint = kStatusHints[(pData[0] >> 1) % std::size(kStatusHints)];
    output.status_line = TakePart(input);
    output.header_text = TakePart(input);
    output.written = std::string(input);
    const std::string strAll = output.header_text + output.written;

    const assembled_response response = assemble_response(output);
    if (response.status < 200 || response.status > 599 || HasControl(response.reason)) {
        FuzzFail("the status line is not a valid one");
    }
    for (const header_field& field : response.fields) {
        if (field.name.empty() || HasControl(field.name) ||
            field.name.find_first_of(" :") != std::string::npos) {
            FuzzFail("a field name is not a token");
        }
        if (field.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            FuzzFail("a field value holds a line break");
        }
        if (EqualsIgnoringCase(field.name, "Status")) {
            FuzzFail("a Status field of the module's reached the client");
        }
        for (const char* pszFraming : {"Content-Length", "Transfer-Encoding", "Connection"}) {
            if (EqualsIgnoringCase(field.name, pszFraming)) {
                FuzzFail("a framing field came from the module");
            }
        }
    }
    if ((response.status == 204 || response.status == 304) && !response.body.empty()) {
        FuzzFail("a response without body has one");
    }
    const bool bOwnPage = response.body == host_error_response(response.status).body;
    if (!bOwnPage && (response.body.size() > strAll.size() ||
                      strAll.compare(strAll.size() - response.body.size(), std::string::npos,
                                     response.body) != 0)) {
        FuzzFail("the body is not the end of the module's output");
    }
    return 0;
}
