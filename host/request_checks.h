// The host's own rules for a request header that the parser has accepted: what
// it refuses before routing, and whether the connection may carry on after it.
// Pure functions of the header.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string_view>

namespace vexu::host {

using request_header = boost::beast::http::request_header<>;

// A Host value is an authority without user info: registered-name or IP-literal
// characters and an optional port. Empty is allowed.
bool valid_host_value(std::string_view host);

// The status that refuses the request (400, 417), or 0 when it may be served.
// chunked: the parser frames the body as chunked.
unsigned request_refusal(const request_header& request, bool chunked);

// Whether the connection may carry another request after this one.
bool may_keep_alive(const request_header& request);

}  // namespace vexu::host
