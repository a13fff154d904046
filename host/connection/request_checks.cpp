#include "host/connection/request_checks.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>

namespace vexu::host {

namespace http = boost::beast::http;

bool valid_host_value(std::string_view host) {
    for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        const bool ok = std::isalnum(u) != 0 ||
                        std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
        if (!ok) {
            return false;
        }
    }
    return true;
}

version_check check_request_version(char* data, std::size_t size) {
    const std::string_view text(data, size);
    const auto end = text.find("\r\n");
    constexpr std::string_view prefix = " HTTP/";
    constexpr std::size_t token = prefix.size() + 3;  // " HTTP/d.d"
    if (end == std::string_view::npos || end < token) {
        return {};
    }
    char* version = data + end - 3;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.substr(end - token, prefix.size()) != prefix || !digit(version[0]) ||
        version[1] != '.' || !digit(version[2])) {
        return {};
    }
    const unsigned sent = 10u * unsigned(version[0] - '0') + unsigned(version[2] - '0');
    if (sent >= 20) {
        return {505, sent};
    }
    if (sent > 11) {
        version[2] = '1';
        return {0, sent};
    }
    return {};
}

// A fragment is never sent in a request target. A transfer coding that
// the parser does not frame as chunked ("gzip", "chunked, chunked") leaves the
// body's length unknown: refusing it keeps both sides framing alike.
unsigned request_refusal(const request_header& request, bool chunked) {
    if (request.target().find('#') != std::string_view::npos) {
        return 400;
    }
    const auto hosts = request.count(http::field::host);
    if ((request.version() == 11 && hosts != 1) || hosts > 1 ||
        !valid_host_value(request[http::field::host])) {
        return 400;
    }
    if (request.count(http::field::transfer_encoding) != 0 && !chunked) {
        return 400;
    }
    const auto expect = request[http::field::expect];
    if (!expect.empty() && !boost::beast::iequals(expect, "100-continue")) {
        return 417;
    }
    if (request.target() == "*") {
        return request.method() == http::verb::options ? 204 : 400;
    }
    return 0;
}

// An HTTP/1.0 peer may not know chunked framing; what follows such a body on the
// connection is not trusted.
bool may_keep_alive(const request_header& request) {
    if (request.version() == 10 && request.count(http::field::transfer_encoding) != 0) {
        return false;
    }
    http::token_list connection{request[http::field::connection]};
    if (request.version() < 11) {
        return connection.exists("keep-alive");
    }
    return !connection.exists("close");
}

}  // namespace vexu::host
