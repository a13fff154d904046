// The PROXY header parser and the trust rules for client addresses.
#include "host/client/proxy_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "host/client/client_address.h"

namespace vexu::host {
namespace {

using status = proxy_parse_status;

// The length is given because the fifth byte is NUL: without it the string would end after four
// bytes.
const std::string v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: signature, version/command, family/transport, length, body.
std::string v2(unsigned char command, unsigned char family, const std::string& body,
               int declared = -1) {
    // With the default of -1 the length field tells the truth. A value of 0 or more is written as
    // it is, so that a header can promise more body than it carries.
    std::size_t length = declared < 0 ? body.size() : static_cast<std::size_t>(declared);
    std::string header = v2_signature;
    header += static_cast<char>(command);
    header += static_cast<char>(family);
    // The length goes out high byte first: 12 becomes 00 0c, and 65535 becomes ff ff.
    header += static_cast<char>(length >> 8);
    header += static_cast<char>(length & 0xff);
    return header + body;
}

// Builds the string byte by byte, so zeros in the middle are kept, where a C string would end at
// the first one.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string text;
    for (unsigned v : values) {
        text += static_cast<char>(v);
    }
    return text;
}

// 127.0.0.5:4660 to 127.0.0.1:80
const std::string inet_body = bytes({127, 0, 0, 5, 127, 0, 0, 1, 0x12, 0x34, 0, 80});
// From ::1 port 4660 to ::1 port 80: two addresses of 16 bytes and two ports of 2 make 36 bytes,
// which with the 16 fixed bytes give the length 52 expected below.
const std::string inet6_body = std::string(15, '\0') + bytes({1}) + std::string(15, '\0') +
                               bytes({1}) + bytes({0x12, 0x34, 0, 80});

// The last three fields have defaults, so a row that expects no complete header can stop after the
// status.
struct parse_case {
    const char* name;
    std::string input;
    status expected;
    std::size_t length = 0;  // for complete
    std::string source{};    // "" when none
    std::uint16_t port = 0;
};

TEST(ProxyHeader, ParsesBothVersionsAndRefusesBrokenHeaders) {
    const std::string v1 = "PROXY TCP4 127.0.0.5 127.0.0.1 4660 80\r\n";
    // The line is 14 + 100 + 2 = 116 bytes long, so its CRLF lies beyond the 107 bytes within
    // which a version 1 header must end. The answer must be invalid, not a request for more input.
    const std::string long_v1 = "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n";
    // The statuses differ in what the bytes can still become. Incomplete means that they may yet
    // grow into a header, and absent that they are something else, even if they share a start with
    // one, as PROPFIND does with PROXY. Invalid means that a header began but breaks the rules. A
    // complete header may still have no source: UNKNOWN, the local command, unix sockets and
    // datagrams are all consumed without naming a client.
    const parse_case cases[] = {
        {"v1 tcp4, HTTP after it", v1 + "GET / HTTP/1.1\r\n", status::complete, v1.size(),
         "127.0.0.5", 4660},
        {"v1 tcp6", "PROXY TCP6 ::1 ::2 65535 0\r\n", status::complete, 28, "::1", 65535},
        {"v1 unknown", "PROXY UNKNOWN\r\n", status::complete, 15, ""},
        {"v1 unknown with addresses", "PROXY UNKNOWN ::1 ::2 1 2\r\n", status::complete, 27, ""},
        {"v1 cut in the middle", v1.substr(0, 20), status::incomplete},
        {"v1 cut before LF", v1.substr(0, v1.size() - 1), status::incomplete},
        {"v1 signature prefix", "PROX", status::incomplete},
        {"nothing yet", "", status::incomplete},
        {"HTTP request", "GET / HTTP/1.1\r\n\r\n", status::absent},
        {"method sharing a prefix", "PROPFIND / HTTP/1.1\r\n", status::absent},
        {"v1 LF without CR", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2\n", status::invalid},
        {"v1 CR not followed by LF", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2\rX", status::invalid},
        {"v1 no end within 107 bytes", long_v1, status::invalid},
        {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n", status::invalid},
        {"v1 v6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", status::invalid},
        {"v1 v4 address as TCP6", "PROXY TCP6 1.2.3.4 1.2.3.4 1 2\r\n", status::invalid},
        {"v1 port out of range", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n", status::invalid},
        {"v1 port with sign", "PROXY TCP4 1.2.3.4 1.2.3.4 +1 2\r\n", status::invalid},
        {"v1 port with leading zero", "PROXY TCP4 1.2.3.4 1.2.3.4 01 2\r\n", status::invalid},
        {"v1 missing field", "PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n", status::invalid},
        {"v1 extra field", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n", status::invalid},
        {"v1 double blank", "PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n", status::invalid},
        {"v1 address with a name", "PROXY TCP4 localhost 1.2.3.4 1 2\r\n", status::invalid},
        {"v1 control byte", std::string("PROXY TCP4 1.2.3.4\0 1.2.3.4 1 2\r\n", 34),
         status::invalid},
        {"v2 inet stream", v2(0x21, 0x11, inet_body) + "GET", status::complete, 28, "127.0.0.5",
         4660},
        {"v2 inet6 stream", v2(0x21, 0x21, inet6_body), status::complete, 52, "::1", 4660},
        {"v2 TLVs after the addresses", v2(0x21, 0x11, inet_body + bytes({4, 0, 1, 'x'})),
         status::complete, 32, "127.0.0.5", 4660},
        {"v2 local command (health check)", v2(0x20, 0x00, ""), status::complete, 16, ""},
        {"v2 local with addresses", v2(0x20, 0x11, inet_body), status::complete, 28, ""},
        {"v2 unspecified family", v2(0x21, 0x00, "abc"), status::complete, 19, ""},
        {"v2 unix family", v2(0x21, 0x31, std::string(216, 'u')), status::complete, 232, ""},
        {"v2 datagram", v2(0x21, 0x12, inet_body), status::complete, 28, ""},
        {"v2 signature prefix", v2_signature.substr(0, 7), status::incomplete},
        {"v2 fixed part cut", v2(0x21, 0x11, inet_body).substr(0, 15), status::incomplete},
        {"v2 body cut", v2(0x21, 0x11, inet_body).substr(0, 27), status::incomplete},
        {"v2 largest declared length, cut", v2(0x21, 0x11, inet_body, 65535), status::incomplete},
        {"v2 version 1 in the binary form", v2(0x11, 0x11, inet_body), status::invalid},
        {"v2 unknown command", v2(0x22, 0x11, inet_body), status::invalid},
        {"v2 unknown family", v2(0x21, 0x41, inet_body), status::invalid},
        {"v2 unknown transport", v2(0x21, 0x13, inet_body), status::invalid},
        {"v2 inet body too short", v2(0x21, 0x11, inet_body.substr(0, 11)), status::invalid},
        {"v2 inet6 body too short", v2(0x21, 0x21, inet_body), status::invalid},
        {"v2 unix body too short", v2(0x21, 0x31, std::string(215, 'u')), status::invalid},
        {"blank line then HTTP", "\r\nGET / HTTP/1.1\r\n", status::absent},
    };
    for (const auto& c : cases) {
        auto result = parse_proxy_header(c.input);
        EXPECT_EQ(result.status, c.expected) << c.name;
        // Length, source and port are compared only for a complete header; for other statuses the
        // test demands nothing of them.
        if (c.expected != status::complete) {
            continue;
        }
        // The length counts the header alone, not what follows: the row with "GET" after it
        // expects 16 + 12 = 28, which is where the HTTP request starts. Extra fields after the
        // addresses do count, hence 16 + 16 = 32 for the TLV row.
        EXPECT_EQ(result.length, c.length) << c.name;
        EXPECT_EQ(result.source ? result.source->to_string() : "", c.source) << c.name;
        EXPECT_EQ(result.source_port, c.port) << c.name;
    }
}

// Every cut of a valid header is incomplete, never invalid or a misread.
TEST(ProxyHeader, EveryPrefixOfAHeaderAsksForMore) {
    for (const std::string& header :
         {std::string("PROXY TCP6 ::ffff:1.2.3.4 ::1 1 2\r\n"), v2(0x21, 0x21, inet6_body)}) {
        // Starts with the empty input and stops one byte short of the whole header, which is
        // checked after the loop.
        for (std::size_t n = 0; n < header.size(); ++n) {
            EXPECT_EQ(parse_proxy_header(header.substr(0, n)).status, status::incomplete) << n;
        }
        EXPECT_EQ(parse_proxy_header(header).status, status::complete);
    }
}

namespace ip = boost::asio::ip;

TEST(TrustedProxy, RangesMatchByPrefixAndFamily) {
    struct range_case {
        const char* range;
        const char* address;
        bool inside;
    };
    const range_case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "::1", false},
        {"127.0.0.0/8", "::ffff:127.0.0.9", true},  // a v4 peer on a v6 listener
        {"::1", "::1", true},
        {"fd00::/8", "fdab::1", true},
        {"fd00::/8", "fe80::1", false},
        {"::/0", "1.2.3.4", false},
    };
    for (const auto& c : cases) {
        auto range = parse_address_range(c.range);
        // An ASSERT, because the next line dereferences the result, which is empty for a range
        // that cannot be parsed.
        ASSERT_TRUE(range) << c.range;
        EXPECT_EQ(range->contains(ip::make_address(c.address)), c.inside)
            << c.range << " " << c.address;
    }
    // Prefixes past the width of the family (32 or 128), signs, trailing characters, short
    // addresses and names are refused, not cut down to something that would parse.
    for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0/8",
                            "host.example/8", "10.0.0.0/8x"}) {
        EXPECT_FALSE(parse_address_range(bad)) << bad;
    }
}

TEST(TrustedProxy, TheLastForwardedHopNamesTheClient) {
    struct hop_case {
        // One element for each value of the header, in order; each may itself be a list separated
        // by commas.
        std::vector<std::string_view> values;
        const char* client;  // "" when none is taken
    };
    // Only the last item of the last value counts, with blanks, port and brackets taken off, and a
    // mapped IPv4 address comes back as plain IPv4. If that item is unusable there is no client at
    // all: "::1, fe80::1%25lo" does not fall back to the valid ::1 before it, which the sender may
    // have made up.
    const hop_case cases[] = {
        {{"127.0.0.5"}, "127.0.0.5"},
        {{"6.6.6.6, 127.0.0.5"}, "127.0.0.5"},  // a client's own value comes first
        {{"6.6.6.6", "10.0.0.1 , 127.0.0.7 "}, "127.0.0.7"},
        {{"127.0.0.5:8080"}, "127.0.0.5"},
        {{"[::1]:8080"}, "::1"},
        {{"[::1]"}, "::1"},
        {{"::1"}, "::1"},
        {{"::ffff:10.1.2.3"}, "10.1.2.3"},
        {{}, ""},
        {{""}, ""},
        {{"127.0.0.5,"}, ""},
        {{"unknown"}, ""},
        {{"127.0.0.5:x"}, ""},
        {{"[1.2.3.4]"}, ""},
        {{"[::1"}, ""},
        {{"1.2.3.4:99999"}, ""},
        {{"fe80::1%lo"}, ""},
        {{"[fe80::1%lo]:80"}, ""},
        {{"fe80::1%1"}, ""},
        {{"::1, fe80::1%25lo"}, ""},
    };
    for (const auto& c : cases) {
        auto hop = last_forwarded_hop(c.values);
        EXPECT_EQ(hop ? hop->to_string() : "", c.client)
            << (c.values.empty() ? "(none)" : c.values.back());
    }
}

}  // namespace
}  // namespace vexu::host
