// The host's own rules for a request header that the parser has accepted: what
// it refuses before routing, and whether the connection may carry on after it.
// Pure functions of the header.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string_view>

#include "host/connection/header_arena.h"

namespace vexu::host {

// A request's header as the host parses it: its fields in the connection's arena.
using request_fields = boost::beast::http::basic_fields<arena_allocator<char>>;
using request_header = boost::beast::http::request_header<request_fields>;

// A Host value is an authority without user info: registered-name or IP-literal
// characters and an optional port. Empty is allowed.
bool valid_host_value(std::string_view host);

// The parser reads HTTP/1.0 and HTTP/1.1 request lines only. Before it sees a
// header (the bytes that have arrived, which may hold less than a request line),
// the version at the end of the request line is looked at: HTTP/1.2 to 1.9 are
// rewritten to HTTP/1.1 in place (a higher minor version is compatible), and
// HTTP/2.0 or higher gets 505. Anything
// else is left to the parser.
struct version_check {
    unsigned refusal = 0;  // 505, or 0
    unsigned sent = 0;     // the version as sent (12 for HTTP/1.2), 0 when untouched
};
version_check check_request_version(char* data, std::size_t size);

// The fields the host reads itself, found in one walk over the header: of each
// name the first, as the header's operator[] gives it. The views are into the
// header and live as long as it does unchanged.
struct host_fields {
    std::size_t hosts = 0;  // how many Host fields came
    bool transfer_encoding = false;
    std::string_view host;
    std::string_view connection;
    std::string_view expect;
    std::string_view content_type;
    std::string_view referer;
    std::string_view user_agent;
};
host_fields find_host_fields(const request_header& request);

// The status of an answer given before routing, or 0 when the request is routed:
// 400 and 417 refuse it; 204 answers OPTIONS * (see server_options_allow).
// chunked: the parser frames the body as chunked.
unsigned request_refusal(const request_header& request, const host_fields& fields, bool chunked);

// The methods the host serves, for the Allow field of its answer to OPTIONS *.
inline constexpr std::string_view server_options_allow = "GET, HEAD, POST, OPTIONS";

// Whether the connection may carry another request after this one.
bool may_keep_alive(const request_header& request, const host_fields& fields);

}  // namespace vexu::host
