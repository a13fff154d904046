/*
 * Checks the text helpers for addresses, HTTP dates, the Date and Server lines, the host name
 * without its port, and the response head. The first and simplest are compared with fixed strings;
 * the head is built side by side with a Beast message from the same values, and the two texts must
 * match byte for byte.
 */
#include "host/connection/http_text.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

namespace vexu::host {
namespace {

TEST(AddressText, Ipv4AndMappedIpv4AreDottedAndIpv6StaysIpv6) {
    namespace ip = boost::asio::ip;
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},       {"255.255.255.255", "255.255.255.255"},
        {"::ffff:10.1.2.3", "10.1.2.3"},  {"::1", "::1"},
        {"2001:db8::42", "2001:db8::42"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(address_text(ip::make_address(in)), out) << in;
    }
}

TEST(HttpDate, IsAnImfFixdate) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// The lines of the second they were asked in, whichever second that was.
TEST(DateAndServerLines, AreTheHeadLinesOfNowAndOfTheServer) {
    const std::time_t before = std::time(nullptr);
    const std::string lines = date_and_server_lines();
    const std::time_t after = std::time(nullptr);
    bool of_now = false;
    // The clock may tick between the calls, so each second from before to after is tried;
    // comparing with before alone would fail now and then.
    for (std::time_t t = before; t <= after; ++t) {
        of_now =
            of_now || lines == "Date: " + http_date(t) + "\r\nServer: " + server_field() + "\r\n";
    }
    EXPECT_TRUE(of_now) << lines;
}

TEST(HostWithoutPort, StripsPortAndBrackets) {
    EXPECT_EQ(host_without_port("example.test:8080"), "example.test");
    EXPECT_EQ(host_without_port("example.test"), "example.test");
    // Colons within the brackets belong to the IPv6 address; only what follows the closing bracket
    // is a port.
    EXPECT_EQ(host_without_port("[::1]:8080"), "::1");
    EXPECT_EQ(host_without_port("[::1]"), "::1");
    EXPECT_EQ(host_without_port(""), "");
}

// What a client sees of an answer's head must not depend on who writes it out:
// the head is the bytes Beast's own serializer makes of the same message.
TEST(ResponseHead, IsWhatBeastWritesForTheSameMessage) {
    namespace http = boost::beast::http;
    struct answer {
        unsigned status;
        std::string_view reason;
        std::vector<std::pair<std::string_view, std::string_view>> fields;
        std::optional<std::uint64_t> length;
    };
    const answer cases[] = {
        {200, "OK", {{"Content-Type", "text/html"}}, 12},
        {404, "Not Found", {}, 0},
        {204, "No Content", {{"Allow", "GET, HEAD, POST, OPTIONS"}}, std::nullopt},
        {299, "", {}, 18446744073709551615u},  // no reason: the code's standard one, or none known
        {503, "", {{"Retry-After", "1"}}, 5},
        {200, "Fine, thanks", {{"X-Pad", " \t padded\t "}, {"X-Empty", ""}, {"x-lower", "v"}}, 1},
    };
    for (const auto& c : cases) {
        http::response<http::empty_body> message;
        message.version(11);
        message.result(c.status);
        message.reason(c.reason);
        // The leftover text shows that the head replaces the string's content instead of appending
        // to it.
        std::string text = "left from the answer before";
        response_head head(text, c.status, c.reason);
        for (const auto& [name, value] : c.fields) {
            message.insert(name, value);
            head.field(name, value);
        }
        // The length comes after the other fields on both sides, so its line lands in the same
        // place; with nullopt neither side writes one.
        if (c.length) {
            message.content_length(*c.length);
            head.content_length(*c.length);
        }
        head.end();
        http::serializer<false, http::empty_body> serializer(message);
        // Split makes the serializer hand out the header on its own, so a single next call yields
        // the whole head.
        serializer.split(true);
        std::string beast_text;
        boost::system::error_code ec;
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            beast_text = boost::beast::buffers_to_string(buffers);
        });
        EXPECT_EQ(text, beast_text) << c.status << " " << c.reason;
    }
}

}  // namespace
}  // namespace vexu::host
