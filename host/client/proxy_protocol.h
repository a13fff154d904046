// The header a load balancer puts before a connection's own bytes to tell the
// server who the client is, in its text form (version 1) and its binary form
// (version 2). Parsing is pure: the bytes that have arrived go in, and the answer
// says whether they hold a whole header, need more, or cannot be one.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexu::host {

// The longest version 1 header, CR LF included.
inline constexpr std::size_t proxy_v1_max_length = 107;
// The fixed part of a version 2 header: signature, command, family, length.
inline constexpr std::size_t proxy_v2_fixed_length = 16;

enum class proxy_parse_status {
    absent,      // the bytes do not begin a header: the connection speaks HTTP at once
    incomplete,  // a header may be there; more bytes are needed to tell
    invalid,     // a header begins but breaks its format
    complete,
};

struct proxy_parse_result {
    proxy_parse_status status = proxy_parse_status::incomplete;
    std::size_t length = 0;  // bytes of a complete header
    // The client's address and port of a proxied TCP connection; empty for a
    // header that carries none (the balancer's own checks: LOCAL, UNKNOWN,
    // an unspecified or Unix family).
    std::optional<boost::asio::ip::address> source;
    std::uint16_t source_port = 0;
};

proxy_parse_result parse_proxy_header(std::string_view bytes);

}  // namespace vexu::host
