/*
 * Tells from the first bytes which of the two header forms, if either, a connection starts with,
 * and passes them to that form's parser. No state is kept between calls: the caller passes the
 * whole of what has arrived each time, from the first byte. Both parsers report a length only for
 * a complete header, so that the caller can drop exactly those bytes.
 */
#include "host/client/proxy_protocol.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string>

namespace vexu::host {

namespace {

namespace ip = boost::asio::ip;
using status = proxy_parse_status;

constexpr std::string_view v1_signature = "PROXY ";
// The length is given because the text holds a NUL; without it the view would end after four
// bytes.
constexpr std::string_view v2_signature{"\r\n\r\n\0\r\nQUIT\n", 12};

proxy_parse_result with_status(status s) {
    proxy_parse_result result;
    result.status = s;
    return result;
}

// Whether bytes start like signature: absent, incomplete (a prefix of it) or
// complete (the whole signature is there).
status match_signature(std::string_view bytes, std::string_view signature) {
    // Only the bytes both sides have are compared. "PRO" is a prefix of "PROXY " and so
    // incomplete, "POST" differs at its second byte and is absent, and empty input is incomplete.
    std::size_t n = std::min(bytes.size(), signature.size());
    if (bytes.substr(0, n) != signature.substr(0, n)) {
        return status::absent;
    }
    return n == signature.size() ? status::complete : status::incomplete;
}

// Splits at single blanks; a field may not be empty.
template <std::size_t N>
bool split_fields(std::string_view line, std::array<std::string_view, N>& fields) {
    for (std::size_t i = 0; i < N; ++i) {
        auto blank = line.find(' ');
        if (i + 1 < N) {
            if (blank == std::string_view::npos || blank == 0) {
                return false;
            }
            fields[i] = line.substr(0, blank);
            line.remove_prefix(blank + 1);
        } else {
            // The last field may hold no blank, so a line with more than N fields fails. Two
            // blanks in a row fail above, where blank is 0.
            if (line.empty() || blank != std::string_view::npos) {
                return false;
            }
            fields[i] = line;
        }
    }
    return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    // At most five digits keeps the value far from overflow. "0" passes, "080" does not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A scoped IPv6 address (fe80::1%eth0) names an interface of the balancer's host,
// never a client: it is no address of the header's.
std::optional<ip::address> parse_v1_address(std::string_view text, bool v6) {
    if (text.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    std::string copy(text);
    if (v6) {
        auto address = ip::make_address_v6(copy, ec);
        return ec ? std::nullopt : std::optional<ip::address>(address);
    }
    auto address = ip::make_address_v4(copy, ec);
    return ec ? std::nullopt : std::optional<ip::address>(address);
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n", "PROXY TCP6 ...", or "PROXY UNKNOWN ...".
proxy_parse_result parse_v1(std::string_view bytes) {
    auto window = bytes.substr(0, proxy_v1_max_length);
    auto end = window.find('\r');
    if (end == std::string_view::npos) {
        // Without a CR there is nothing more to wait for once a bare LF has come or the longest
        // header's bytes are all there. This bounds what a peer can make the caller buffer.
        if (window.find('\n') != std::string_view::npos || bytes.size() >= proxy_v1_max_length) {
            return with_status(status::invalid);
        }
        return with_status(status::incomplete);
    }
    // The CR is the window's last byte. If more bytes lie beyond the window, the LF could only
    // come past the 107 byte limit, so the header is invalid; otherwise the LF may still arrive.
    if (end + 1 >= window.size()) {
        return bytes.size() > end + 1 ? with_status(status::invalid)
                                      : with_status(status::incomplete);
    }
    if (window[end + 1] != '\n' || window.substr(0, end).find('\n') != std::string_view::npos) {
        return with_status(status::invalid);
    }
    std::string_view line = window.substr(v1_signature.size(), end - v1_signature.size());
    for (char c : line) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) {
            return with_status(status::invalid);
        }
    }
    proxy_parse_result result;
    // Counts from the "P" through CR LF: in "PROXY UNKNOWN\r\n" the CR is at 13, so the length is
    // 15.
    result.length = end + 2;
    if (line == "UNKNOWN" || line.substr(0, 8) == "UNKNOWN ") {
        result.status = status::complete;  // the rest of such a line is not looked at
        return result;
    }
    std::array<std::string_view, 5> fields;
    if (!split_fields(line, fields) || (fields[0] != "TCP4" && fields[0] != "TCP6")) {
        return with_status(status::invalid);
    }
    bool v6 = fields[0] == "TCP6";
    auto source = parse_v1_address(fields[1], v6);
    auto destination = parse_v1_address(fields[2], v6);
    auto source_port = parse_port(fields[3]);
    auto destination_port = parse_port(fields[4]);
    // The destination is checked like the source but not passed on; a bad one makes the whole
    // header invalid.
    if (!source || !destination || !source_port || !destination_port) {
        return with_status(status::invalid);
    }
    result.status = status::complete;
    result.source = source;
    result.source_port = *source_port;
    return result;
}

// Network byte order: the bytes 0x01 0xbb give 443.
std::uint16_t read_u16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

proxy_parse_result parse_v2(std::string_view bytes) {
    if (bytes.size() < proxy_v2_fixed_length) {
        return with_status(status::incomplete);
    }
    const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned version = head[12] >> 4;
    const unsigned command = head[12] & 0x0f;
    const unsigned family = head[13] >> 4;
    const unsigned transport = head[13] & 0x0f;
    const std::size_t body_length = read_u16(head + 14);
    // The family must be checked before it indexes address_bytes, which has four entries. As an
    // example, the bytes 0x21 0x11 are version 2, command 1, family 1, transport 1.
    if (version != 2 || command > 1 || family > 3 || transport > 2) {
        return with_status(status::invalid);
    }
    // Each family's addresses need this many bytes; more are TLVs, not looked at.
    static constexpr std::size_t address_bytes[] = {0, 12, 36, 216};
    // Judged from the declared length alone, so a header too short for its family is refused
    // without waiting for its body.
    if (body_length < address_bytes[family]) {
        return with_status(status::invalid);
    }
    // The length field has 16 bits, so a header is at most 16 + 65535 bytes.
    if (bytes.size() < proxy_v2_fixed_length + body_length) {
        return with_status(status::incomplete);
    }
    proxy_parse_result result;
    result.status = status::complete;
    result.length = proxy_v2_fixed_length + body_length;
    // LOCAL is the balancer speaking for itself; only a proxied stream names a client.
    if (command != 1 || transport != 1) {
        return result;
    }
    const unsigned char* body = head + proxy_v2_fixed_length;
    // The body is source address, destination address, source port, destination port. The source
    // port thus lies at 4 + 4 = 8 for IPv4 and at 16 + 16 = 32 for IPv6. Families 0 and 3 leave
    // the source empty, and the header still counts as complete.
    if (family == 1) {
        ip::address_v4::bytes_type source;
        std::memcpy(source.data(), body, source.size());
        result.source = ip::address_v4(source);
        result.source_port = read_u16(body + 8);
    } else if (family == 2) {
        ip::address_v6::bytes_type source;
        std::memcpy(source.data(), body, source.size());
        result.source = ip::address_v6(source);
        result.source_port = read_u16(body + 32);
    }
    return result;
}

}  // namespace

proxy_parse_result parse_proxy_header(std::string_view bytes) {
    auto v1 = match_signature(bytes, v1_signature);
    auto v2 = match_signature(bytes, v2_signature);
    if (v1 == status::complete) {
        return parse_v1(bytes);
    }
    if (v2 == status::complete) {
        return parse_v2(bytes);
    }
    // Reached only when neither signature is whole. One possible prefix is enough to wait for
    // more: a lone "P" may still become "PROXY " or "POST".
    if (v1 == status::incomplete || v2 == status::incomplete) {
        return with_status(status::incomplete);
    }
    return with_status(status::absent);
}

}  // namespace vexu::host
