#include "host/connection/request_checks.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <utility>

namespace vexu::host {

namespace http = boost::beast::http;

namespace {

// The characters of a Host value, looked up once per character of each request's.
constexpr std::array<bool, 256> host_characters = [] {
    std::array<bool, 256> allowed{};
    for (int c = 0; c < 256; ++c) {
        allowed[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     std::string_view("-._~!$&'()*+,;=%:[]").find(static_cast<char>(c)) !=
                         std::string_view::npos;
    }
    return allowed;
}();

}  // namespace

bool valid_host_value(std::string_view host) {
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return host_characters[static_cast<unsigned char>(c)]; });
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

host_fields find_host_fields(const request_header& request) {
    static constexpr std::pair<http::field, std::string_view host_fields::*> firsts[] = {
        {http::field::host, &host_fields::host},
        {http::field::connection, &host_fields::connection},
        {http::field::expect, &host_fields::expect},
        {http::field::content_type, &host_fields::content_type},
        {http::field::referer, &host_fields::referer},
        {http::field::user_agent, &host_fields::user_agent},
    };
    host_fields found;
    for (const auto& field : request) {
        const http::field name = field.name();
        found.hosts += name == http::field::host ? 1 : 0;
        found.transfer_encoding |= name == http::field::transfer_encoding;
        for (const auto& [known, slot] : firsts) {
            // A field that came, even empty, has a value that points into the header.
            if (name == known && (found.*slot).data() == nullptr) {
                found.*slot = field.value();
            }
        }
    }
    return found;
}

// A fragment is never sent in a request target. A transfer coding that
// the parser does not frame as chunked ("gzip", "chunked, chunked") leaves the
// body's length unknown: refusing it keeps both sides framing alike.
unsigned request_refusal(const request_header& request, const host_fields& fields, bool chunked) {
    if (request.target().find('#') != std::string_view::npos) {
        return 400;
    }
    const auto hosts = fields.hosts;
    if ((request.version() == 11 && hosts != 1) || hosts > 1 || !valid_host_value(fields.host)) {
        return 400;
    }
    if (fields.transfer_encoding && !chunked) {
        return 400;
    }
    const auto expect = fields.expect;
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
bool may_keep_alive(const request_header& request, const host_fields& fields) {
    if (request.version() == 10 && fields.transfer_encoding) {
        return false;
    }
    http::token_list connection{fields.connection};
    if (request.version() < 11) {
        return connection.exists("keep-alive");
    }
    return !connection.exists("close");
}

}  // namespace vexu::host
