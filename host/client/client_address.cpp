/*
 * Reads client and network addresses from text and compares them. A range is parsed once and later
 * tested against a peer; the last forwarded hop is parsed separately, and the caller combines the
 * two results. IPv4-mapped IPv6 addresses are turned into IPv4 on these paths, so both spellings
 * of one address compare equal. Malformed text gives nullopt, not an exception.
 */
#include "host/client/client_address.h"

#include <charconv>

namespace vexu::host {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> parse_address(std::string_view text) {
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(text), ec);
    if (ec) {
        return std::nullopt;
    }
    return address;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// from_chars stops at the first character that is no digit, so end must reach the end of the text:
// "80x" fails there, and "70000" fails the range test.
bool is_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

// "1.2.3.4", "::1", "[::1]", "[::1]:80", "1.2.3.4:80". A scoped address
// (fe80::1%eth0) names an interface of the proxy's host, never a client.
std::optional<ip::address> parse_hop(std::string_view hop) {
    if (hop.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    if (!hop.empty() && hop.front() == '[') {
        auto close = hop.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        auto rest = hop.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) {
            return std::nullopt;
        }
        auto address = parse_address(hop.substr(1, close - 1));
        return address && address->is_v6() ? address : std::nullopt;
    }
    // Exactly one colon means an address with a port. "::1" has more than one and goes on whole,
    // so its last group is not taken for a port.
    auto colon = hop.find(':');
    if (colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos) {
        if (!is_port(hop.substr(colon + 1))) {
            return std::nullopt;
        }
        hop = hop.substr(0, colon);
    }
    return parse_address(hop);
}

}  // namespace

ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

// network is compared as it stands, so it must already be unmapped, as parse_address_range leaves
// it. A prefix of 0 matches every address of the same family.
bool address_range::contains(const ip::address& candidate) const {
    auto address = unmapped(candidate);
    if (address.is_v4() != network.is_v4()) {
        return false;
    }
    auto compare = [this](const auto& a, const auto& b) {
        unsigned bits = prefix;
        for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
            unsigned take = std::min(bits, 8u);
            // Keeps the leading bits of this byte. A prefix of 20 takes 8, 8 and 4 bits, giving
            // the masks ff, ff and f0; the fourth byte is not compared.
            auto mask = static_cast<unsigned char>(0xff << (8 - take));
            if ((a[i] & mask) != (b[i] & mask)) {
                return false;
            }
            bits -= take;
        }
        return true;
    };
    if (address.is_v4()) {
        return compare(address.to_v4().to_bytes(), network.to_v4().to_bytes());
    }
    return compare(address.to_v6().to_bytes(), network.to_v6().to_bytes());
}

std::optional<address_range> parse_address_range(std::string_view text) {
    auto slash = text.find('/');
    auto address = parse_address(text.substr(0, slash));
    if (!address) {
        return std::nullopt;
    }
    address_range range{unmapped(*address), 0};
    unsigned limit = range.network.is_v4() ? 32 : 128;
    range.prefix = limit;
    if (slash != std::string_view::npos) {
        auto bits = text.substr(slash + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
        if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() ||
            value > limit) {
            return std::nullopt;
        }
        range.prefix = value;
    }
    return range;
}

bool is_trusted(const std::vector<address_range>& trusted, const ip::address& peer) {
    for (const auto& range : trusted) {
        if (range.contains(peer)) {
            return true;
        }
    }
    return false;
}

std::optional<ip::address> last_forwarded_hop(const std::vector<std::string_view>& values) {
    if (values.empty()) {
        return std::nullopt;
    }
    std::string_view last = values.back();
    auto comma = last.rfind(',');
    auto hop = trim(comma == std::string_view::npos ? last : last.substr(comma + 1));
    if (hop.empty()) {
        return std::nullopt;
    }
    auto address = parse_hop(hop);
    if (!address) {
        return std::nullopt;
    }
    return unmapped(*address);
}

}  // namespace vexu::host
