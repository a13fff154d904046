// Bytes of any shape at the start of a connection through the PROXY header
// parser: a complete header lies inside the bytes, carries an address only in
// its own families, and keeps its verdict when more bytes follow it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "host/client/proxy_protocol.h"

using vexu::host::parse_proxy_header;
using vexu::host::proxy_parse_status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly size bytes, so that AddressSanitizer sees any read past them.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto result = parse_proxy_header(std::string_view(bytes.data(), size));
    if (result.status != proxy_parse_status::complete) {
        if (result.source) {
            FuzzFail("an address from a header that is not complete");
        }
        return 0;
    }
    if (result.length == 0 || result.length > size) {
        FuzzFail("a complete header outside the bytes");
    }
    if (result.length > vexu::host::proxy_v1_max_length && bytes.compare(0, 6, "PROXY ") == 0) {
        FuzzFail("a text header longer than its limit");
    }
    // The header alone and the header with anything after it read the same.
    const auto alone = parse_proxy_header(std::string_view(bytes.data(), result.length));
    if (alone.status != proxy_parse_status::complete || alone.length != result.length ||
        alone.source != result.source || alone.source_port != result.source_port) {
        FuzzFail("the bytes after a header changed its reading");
    }
    return 0;
}
