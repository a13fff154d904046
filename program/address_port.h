// ADDR:PORT, as the programs' options name an address to listen on or to connect to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexu::program {

struct address_port {
    std::string host;  // as written, without brackets
    std::uint16_t port = 0;

    bool operator==(const address_port&) const = default;
};

// "HOST:PORT", the host an IPv4 address or a name, or "[IPV6]:PORT", with a decimal
// port from 0 to 65535. Nullopt for anything else: no colon, an empty host, an IPv6
// address without its brackets, brackets around anything else, a bad port.
std::optional<address_port> parse_address_port(std::string_view text);

// The form parse_address_port reads: "127.0.0.1:8080", "[::1]:8080".
std::string to_string(const address_port& address);

}  // namespace vexu::program
