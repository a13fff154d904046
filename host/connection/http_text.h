// Texts of the host's HTTP answers and of what it tells the module.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <ctime>
#include <string>
#include <string_view>

namespace vexu::host {

// A peer address as REMOTE_ADDR gives it: dotted IPv4, also for an IPv4-mapped
// IPv6 peer; other IPv6 peers in their text form.
std::string address_text(const boost::asio::ip::address& address);

// An IMF-fixdate for the Date field: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t time);

// http_date of now, made once a second per thread.
const std::string& current_http_date();

// The host part of a Host field value, without port or brackets.
std::string host_without_port(std::string_view host);

// The Server field and SERVER_SOFTWARE: "vexu-httpd/1.2.3".
const std::string& server_field();

}  // namespace vexu::host
