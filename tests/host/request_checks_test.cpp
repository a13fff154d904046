/*
 * Runs the checks a request header passes before it is served, and compares the outcomes with
 * tables or with Beast's own field lookup. Raw bytes go first to check_request_version, which may
 * rewrite the version in place, and then into Beast's parser. The parsed request goes through
 * find_host_fields, and that one result is passed to both request_refusal and may_keep_alive, so a
 * single table row fixes both answers. The version and host value checks also have tables that
 * need no parser.
 */
#include "host/connection/request_checks.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>

namespace vexu::host {
namespace {

namespace http = boost::beast::http;

// A header as the host's parser leaves it, with its body framing; its version is
// checked first, as the session does.
struct parsed_header {
    http::request_parser<http::buffer_body, arena_allocator<char>> parser;
    bool ok = false;
    // The text is taken by value because the version check writes into it: a header sent as
    // HTTP/1.2 reaches the parser as HTTP/1.1, the highest version Beast accepts. ok stays false
    // when the version is refused or the header does not parse.
    explicit parsed_header(std::string text) {
        boost::system::error_code ec;
        if (check_request_version(text.data(), text.size()).refusal != 0) {
            return;
        }
        parser.put(boost::asio::buffer(text), ec);
        // The parser stops at the end of the header unless it is set to eager, so a chunked row
        // needs no body here. need_more alone is no failure; is_header_done tells whether the
        // header was complete.
        ok = (!ec || ec == http::error::need_more) && parser.is_header_done();
    }
};

TEST(RequestChecks, RefusalsAndKeepAliveFollowTheHeader) {
    // columns: header fields after the request line, version, refusal, keep-alive;
    // the request line is "POST /x HTTP/version" unless a row gives its own
    struct row {
        const char* fields;
        const char* version;
        unsigned refusal;
        // Compared only where refusal is 0 or 204, since OPTIONS * is answered without an error;
        // in the other rows the false is a filler.
        bool keep_alive;
        const char* line = nullptr;
    };
    const row rows[] = {
        // served as HTTP/1.1: needs its Host, keeps alive
        {"Host: a\r\n", "1.2", 0, true},
        {"Host: a\r\n", "1.9", 0, true},
        {"", "1.2", 400, false},
        {"Host: a\r\n", "1.1", 400, false, "GET /x#frag"},
        {"Host: a\r\n", "1.1", 400, false, "GET /vexu.dll?a=b#c"},
        {"Host: a\r\n", "1.1", 0, true, "GET /x%23y"},
        {"Host: a\r\n", "1.1", 204, true, "OPTIONS *"},
        {"Host: a\r\nConnection: close\r\n", "1.1", 204, false, "OPTIONS *"},
        {"Host: a\r\n", "1.1", 400, false, "GET *"},
        {"Host: a\r\n", "1.1", 0, true, "OPTIONS /vexu.dll"},
        {"Host: a\r\n", "1.1", 0, true},
        {"Host: a\r\nConnection: close\r\n", "1.1", 0, false},
        {"", "1.1", 400, false},                        // HTTP/1.1 needs a Host
        {"Host: a\r\nHost: b\r\n", "1.1", 400, false},  // and only one
        {"Host: a\r\nHost: a\r\n", "1.0", 400, false},
        {"", "1.0", 0, false},
        {"Connection: keep-alive\r\n", "1.0", 0, true},
        {"Host: \r\n", "1.1", 0, true},
        {"Host: [::1]:8080\r\n", "1.1", 0, true},
        {"Host: user@a\r\n", "1.1", 400, false},
        {"Host: a/b\r\n", "1.1", 400, false},
        {"Host: a b\r\n", "1.1", 400, false},
        {"Host: \xc3\xa9.test\r\n", "1.1", 400, false},
        {"Host: A-z.0_9~!$&'()*+,;=%:[]\r\n", "1.1", 0, true},
        {"Host: a\r\nTransfer-Encoding: chunked\r\n", "1.1", 0, true},
        {"Host: a\r\nTransfer-Encoding: gzip\r\n", "1.1", 400, false},
        {"Host: a\r\nTransfer-Encoding: gzip, chunked\r\n", "1.1", 0, true},
        // chunked framing from an HTTP/1.0 peer: served, then the connection closes
        {"Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "1.0", 0, false},
        {"Host: a\r\nExpect: 100-continue\r\n", "1.1", 0, true},
        {"Host: a\r\nExpect: 100-Continue\r\n", "1.1", 0, true},
        {"Host: a\r\nExpect: something-else\r\n", "1.1", 417, false},
    };
    for (const auto& r : rows) {
        // The fields bring their own line ends, so the last \r\n is the blank line: a row with no
        // fields and version 1.0 gives "POST /x HTTP/1.0\r\n\r\n".
        std::string text = std::string(r.line != nullptr ? r.line : "POST /x") + " HTTP/" +
                           r.version + "\r\n" + r.fields + "\r\n";
        parsed_header header(text);
        // Every row has to parse, even those with a bad Host, so a 400 in the table comes from
        // request_refusal and not from the parser.
        ASSERT_TRUE(header.ok) << text;
        const auto& request = header.parser.get();
        const auto fields = find_host_fields(request);
        // Beast reports chunked only when it is the last coding: "gzip, chunked" passes, while
        // gzip alone leaves the end of the body unknown and gets 400.
        EXPECT_EQ(request_refusal(request, fields, header.parser.chunked()), r.refusal) << text;
        if (r.refusal == 0 || r.refusal == 204) {
            EXPECT_EQ(may_keep_alive(request, fields), r.keep_alive) << text;
        }
    }
}

// The one walk finds what a lookup by name would: of each name the first field,
// whatever the case of its name, an empty one too; and it counts every Host.
TEST(RequestChecks, HostFieldsAreTheFirstOfEachName) {
    parsed_header repeated(
        "POST /x HTTP/1.1\r\nhost: a\r\nUser-Agent:\r\nHOST: b\r\nuser-agent: late\r\n"
        "Connection: close\r\nconnection: keep-alive\r\nContent-Type: text/plain\r\n"
        "Referer: r\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n");
    // None of the names looked for is here, so the counts are 0 and each value must equal the
    // empty view Beast returns for a missing field.
    parsed_header none("GET /x HTTP/1.0\r\nX-Other: 1\r\n\r\n");
    ASSERT_TRUE(repeated.ok);
    ASSERT_TRUE(none.ok);
    for (const auto* header : {&repeated, &none}) {
        const auto& request = header->parser.get();
        const auto found = find_host_fields(request);
        EXPECT_EQ(found.hosts, request.count(http::field::host));
        EXPECT_EQ(found.transfer_encoding, request.count(http::field::transfer_encoding) != 0);
        const std::pair<http::field, std::string_view> firsts[] = {
            {http::field::host, found.host},       {http::field::connection, found.connection},
            {http::field::expect, found.expect},   {http::field::content_type, found.content_type},
            {http::field::referer, found.referer}, {http::field::user_agent, found.user_agent},
        };
        for (const auto& [name, value] : firsts) {
            EXPECT_EQ(value, request[name]) << http::to_string(name);
        }
    }
    // Fixed values beside the comparison with Beast: the empty first User-Agent must win over
    // "late", which a walk that takes an empty value for "not found yet" would return.
    const auto found = find_host_fields(repeated.parser.get());
    EXPECT_EQ(found.host, "a");
    EXPECT_EQ(found.user_agent, "");
    EXPECT_EQ(found.connection, "close");
}

TEST(RequestChecks, RequestLineVersionsBeforeTheParser) {
    // columns: bytes that have arrived; refusal; the version as sent (0: untouched);
    // the bytes afterwards
    struct row {
        std::string arrived;
        unsigned refusal;
        // Major digit times ten plus minor: 1.9 gives 19 and 3.1 gives 31. It is set for a refused
        // version too, though those bytes stay as they came.
        unsigned sent;
        std::string after;
    };
    // A version is acted on only as upper-case HTTP/ after a space, then digit, dot, digit, at the
    // end of a finished first line; anything else is left to the parser.
    const row rows[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, 0, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"GET / HTTP/1.0\r\n", 0, 0, "GET / HTTP/1.0\r\n"},
        {"GET / HTTP/1.2\r\nHost: a\r\n", 0, 12, "GET / HTTP/1.1\r\nHost: a\r\n"},
        {"GET / HTTP/1.9\r\n", 0, 19, "GET / HTTP/1.1\r\n"},
        {"GET / HTTP/2.0\r\n", 505, 20, "GET / HTTP/2.0\r\n"},
        {"GET / HTTP/3.1\r\n", 505, 31, "GET / HTTP/3.1\r\n"},
        {"GET / HTTP/9.9\r\n", 505, 99, "GET / HTTP/9.9\r\n"},
        {"GET / HTTP/0.9\r\n", 0, 0, "GET / HTTP/0.9\r\n"},  // the parser refuses it
        {"GET / HTTP/1.2", 0, 0, "GET / HTTP/1.2"},          // the line has not ended yet
        {"GET / HTTP/12\r\n", 0, 0, "GET / HTTP/12\r\n"},
        {"GET / http/2.0\r\n", 0, 0, "GET / http/2.0\r\n"},
        {"GET /HTTP/2.0\r\n", 0, 0, "GET /HTTP/2.0\r\n"},
        {"\r\nGET / HTTP/2.0\r\n", 0, 0, "\r\nGET / HTTP/2.0\r\n"},
        {"", 0, 0, ""},
    };
    for (const auto& r : rows) {
        std::string bytes = r.arrived;
        auto version = check_request_version(bytes.data(), bytes.size());
        EXPECT_EQ(version.refusal, r.refusal) << r.arrived;
        EXPECT_EQ(version.sent, r.sent) << r.arrived;
        EXPECT_EQ(bytes, r.after);
    }
}

TEST(RequestChecks, HostValuesAreAuthorityCharacters) {
    for (const char* good : {"", "example.test", "example.test:80", "[2001:db8::1]:443",
                             "a-b_c~d%41", "x!$&'()*+,;="}) {
        EXPECT_TRUE(valid_host_value(good)) << good;
    }
    // The @ is refused although a URI authority may carry user information before the host; a Host
    // field has no such part.
    for (const char* bad : {"a b", "a@b", "a/b", "a?b", "a#b", "a\"b", "a\\b", "\x7f"}) {
        EXPECT_FALSE(valid_host_value(bad)) << bad;
    }
}

}  // namespace
}  // namespace vexu::host
