// The first step of a connection: a PROXY header, if one comes, read before the
// HTTP parser sees any byte. From a trusted peer the header names the client;
// from any other peer a header is refused. Bytes after the header stay in the
// buffer for the parser.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <functional>
#include <optional>

namespace vexu::host {

struct proxy_intake_result {
    bool refused = false;  // close the connection without an answer
    std::optional<boost::asio::ip::address> client;
    std::uint16_t client_port = 0;
};

using proxy_intake_handler =
    std::function<void(const boost::system::error_code& ec, const proxy_intake_result& result)>;

// Reads into buffer until it is known whether a header is there, and consumes a
// header that is. socket and buffer must outlive the operation; its deadline is
// the caller's (a cancel ends it with operation_aborted).
void read_proxy_header(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                       bool trusted_peer, proxy_intake_handler done);

}  // namespace vexu::host
