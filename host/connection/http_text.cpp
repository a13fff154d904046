/*
 * Makes the texts that go into an answer's head, and the plain address and host name forms. A
 * response_head works on a string it does not own: the constructor replaces what the string held
 * with the status line, and later calls append to it. So the string must outlive the head, and the
 * fields must come before end().
 */
#include "host/connection/http_text.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>

#include "host/process/options.h"

namespace vexu::host {

namespace net = boost::asio;

std::string address_text(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

std::string http_date(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    // Fixed English names, as HTTP requires; strftime would take them from the locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7],
                  utc.tm_mday, months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

const std::string& date_and_server_lines() {
    thread_local std::time_t made = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    // The returned reference is to this thread's own string, which a call in a later second
    // rewrites.
    if (now != made) {
        text = "Date: " + http_date(now) + "\r\nServer: " + server_field() + "\r\n";
        made = now;
    }
    return text;
}

std::string host_without_port(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        // For "[::1]:8080", close is 4, so three characters from index 1 give "::1"; without a
        // bracket at the end, everything after the first is kept.
        return std::string(close == std::string_view::npos ? host.substr(1)
                                                           : host.substr(1, close - 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

const std::string& server_field() {
    static const std::string value = std::string(program_name) + "/" + std::string(program_version);
    return value;
}

response_head::response_head(std::string& text, unsigned status, std::string_view reason)
    : text_(text) {
    if (reason.empty()) {
        auto standard =
            boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
        reason = std::string_view(standard.data(), standard.size());
    }
    // Not NUL-terminated, so it is appended with its size.
    const char code[] = {static_cast<char>('0' + status / 100 % 10),
                         static_cast<char>('0' + status / 10 % 10),
                         static_cast<char>('0' + status % 10), ' '};
    text_.assign("HTTP/1.1 ");
    text_.append(code, sizeof code).append(reason).append("\r\n");
}

void response_head::field(std::string_view name, std::string_view value) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) {
        value.remove_prefix(1);
    }
    while (!value.empty() && blank(value.back())) {
        value.remove_suffix(1);
    }
    // One growth and plain copies: a head has a dozen fields or so.
    const std::size_t at = text_.size();
    // The 4 are ": " and CRLF. The resize may move the text, so name and value must not point into
    // it.
    text_.resize(at + name.size() + value.size() + 4);
    char* out = text_.data() + at;
    out = std::copy(name.begin(), name.end(), out);
    *out++ = ':';
    *out++ = ' ';
    out = std::copy(value.begin(), value.end(), out);
    *out++ = '\r';
    *out = '\n';
}

void response_head::content_length(std::uint64_t bytes) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, bytes).ptr;
    field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace vexu::host
