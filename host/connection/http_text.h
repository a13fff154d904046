// Texts of the host's HTTP answers and of what it tells the module.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vexu::host {

// A peer address as REMOTE_ADDR gives it: dotted IPv4, also for an IPv4-mapped
// IPv6 peer; other IPv6 peers in their text form.
std::string address_text(const boost::asio::ip::address& address);

// An IMF-fixdate for the Date field: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t time);

// The Date and Server fields every answer carries, as head lines: "Date: ...\r\n"
// of now and "Server: ...\r\n", made once a second per thread.
const std::string& date_and_server_lines();

// The host part of a Host field value, without port or brackets.
std::string host_without_port(std::string_view host);

// The Server field and SERVER_SOFTWARE: "vexu-httpd/1.2.3".
const std::string& server_field();

// An answer's status line and header fields, written once into one text as they
// go on the wire, for the writes that send it before the body. The text is the
// caller's, so that its capacity serves answer after answer.
class response_head {
  public:
    // "HTTP/1.1 DDD reason"; an empty reason gives the code's standard one.
    response_head(std::string& text, unsigned status, std::string_view reason);
    // "name: value", the value without spaces or tabs at either end.
    void field(std::string_view name, std::string_view value);
    // Fields already written as head lines, each ending in CRLF.
    void lines(std::string_view text) { text_.append(text); }
    void content_length(std::uint64_t bytes);
    // The empty line that ends the head.
    void end() { text_.append("\r\n"); }

  private:
    std::string& text_;
};

}  // namespace vexu::host
