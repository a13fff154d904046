// Who the client is: the peer, unless the peer is a trusted proxy that names the
// client in a PROXY header or in the last hop of X-Forwarded-For.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexu::host {

// "ADDR/BITS" or a single "ADDR", IPv4 or IPv6.
struct address_range {
    boost::asio::ip::address network;
    unsigned prefix = 0;

    bool contains(const boost::asio::ip::address& address) const;
};

std::optional<address_range> parse_address_range(std::string_view text);

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

bool is_trusted(const std::vector<address_range>& trusted, const boost::asio::ip::address& peer);

// The last hop of the X-Forwarded-For values, in the order their fields came:
// the address the nearest proxy appended. An address with a port (1.2.3.4:80,
// [::1]:80) counts without it; anything else that is not an address, a scoped one
// (fe80::1%lo) included, gives nullopt.
std::optional<boost::asio::ip::address> last_forwarded_hop(
    const std::vector<std::string_view>& values);

}  // namespace vexu::host
