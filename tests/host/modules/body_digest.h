// The digest of a request body that the echo module reports as body_fnv, shared
// with the tests that check it: a large body shows it arrived whole without being
// sent back. 64-bit FNV-1a as 16 hex digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace test_module {

inline std::string body_digest(std::string_view bytes) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace test_module
