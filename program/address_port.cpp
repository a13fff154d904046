/*
 * Splits an address into host and port and joins them again, with brackets marking an IPv6 host in
 * both directions, so that the port's colon can be told from the address's own.
 */
#include "program/address_port.h"

#include <charconv>

namespace vexu::program {

std::optional<address_port> parse_address_port(std::string_view text) {
    address_port result;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        result.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (result.host.find(':') == std::string::npos) {
            return std::nullopt;  // brackets hold IPv6 addresses only
        }
    } else {
        // Splitting at the last colon leaves earlier ones in the host: "::1:8080" gives "::1",
        // which is refused below.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        result.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (result.host.find(':') != std::string::npos) {
            return std::nullopt;  // an IPv6 address needs its brackets
        }
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" yields 80 but leaves end
    // short of the text. It takes no sign for an unsigned value.
    if (result.host.empty() || port.empty() || ec != std::errc() ||
        end != port.data() + port.size() || value > 65535) {
        return std::nullopt;
    }
    result.port = static_cast<std::uint16_t>(value);
    return result;
}

std::string to_string(const address_port& address) {
    std::string port = std::to_string(address.port);
    if (address.host.find(':') != std::string::npos) {
        return "[" + address.host + "]:" + port;
    }
    return address.host + ":" + port;
}

}  // namespace vexu::program
