/*
 * Checks the parsing of a host and port from text and the writing of the pair back to text. A
 * malformed input must give an empty optional, not a partly filled address.
 */
#include "program/address_port.h"

#include <gtest/gtest.h>

#include <optional>

namespace vexu::program {
namespace {

struct address_case {
    const char* text;
    std::optional<address_port> address;
};

TEST(AddressPort, ParsesIpv4NamesAndBracketedIpv6) {
    // The port is plain digits from 0 to 65535, so a sign, a blank or a letter refuses the whole
    // text. Brackets go with IPv6 alone: they are dropped from the stored host, and "::1:80"
    // without them is refused.
    const address_case cases[] = {
        {"127.0.0.1:8080", address_port{"127.0.0.1", 8080}},
        {"0.0.0.0:0", address_port{"0.0.0.0", 0}},
        {"localhost:65535", address_port{"localhost", 65535}},
        {"[::1]:80", address_port{"::1", 80}},
        {"[::]:0", address_port{"::", 0}},
        {"[fe80::1%eth0]:9000", address_port{"fe80::1%eth0", 9000}},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"127.0.0.1:8o", std::nullopt},
        {"127.0.0.1: 80", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {":80", std::nullopt},
        {"", std::nullopt},
        {"::1:80", std::nullopt},
        {"[::1]80", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[::1", std::nullopt},
        {"[]:80", std::nullopt},
        {"[127.0.0.1]:80", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_address_port(c.text), c.address) << c.text;
    }
}

TEST(AddressPort, WritesWhatItReads) {
    for (const char* text : {"127.0.0.1:8080", "localhost:0", "[::1]:65535"}) {
        auto address = parse_address_port(text);
        // Stops the test before an empty optional would be dereferenced below.
        ASSERT_TRUE(address) << text;
        // The stored host is "::1", so to_string has to put the brackets back to give
        // "[::1]:65535".
        EXPECT_EQ(to_string(*address), text);
    }
}

}  // namespace
}  // namespace vexu::program
