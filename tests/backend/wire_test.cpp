#include "backend/wire.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using vexu::backend::build_payload;
using vexu::backend::form_field;
using vexu::backend::parse_payload;
using vexu::backend::request;

TEST(Wire, IntegersAreLittleEndian) {
    std::string bytes;
    vexu::backend::append_i32(bytes, 0x01020304);
    vexu::backend::append_i32(bytes, -2);
    // The low byte goes first: 0x01020304 becomes 04 03 02 01, and -2, which is FFFFFFFE in two's
    // complement, starts with FE.
    EXPECT_EQ(bytes, "\x04\x03\x02\x01\xFE\xFF\xFF\xFF"s);
    EXPECT_EQ(vexu::backend::load_u32(bytes.data()), 0x01020304u);
    EXPECT_EQ(vexu::backend::load_i32(bytes.data() + 4), -2);
}

TEST(Wire, Records) {
    EXPECT_EQ(vexu::backend::text_record("hi"), "\x0A\0\0\0\x02\0\0\0hi"s);
    EXPECT_EQ(vexu::backend::binary_record("\0"s), "\x0B\0\0\0\x01\0\0\0\0"s);
    EXPECT_EQ(vexu::backend::end_record(), "\x08\0\0\0"s);
    const auto head = vexu::backend::record_head(vexu::backend::record_binary, 0x01020304);
    EXPECT_EQ(std::string(head.data(), head.size()), "\x0B\0\0\0\x04\x03\x02\x01"s);
}

void Interrupted(int) {}

// Sends the parts over a socket pair with small buffers; the reader interrupts the
// writer with a signal after every read, so that sends come back part-done and the
// writer must go on where each one stopped. What arrives, until the writer closes
// or more than `most` bytes came.
std::string SentInInterruptedPieces(const std::vector<std::string_view>& parts, std::size_t most,
                                    vexu::backend::io_status& status) {
    struct sigaction interrupt = {}, before = {};
    interrupt.sa_handler = Interrupted;  // no SA_RESTART: a blocked send returns
    ::sigaction(SIGUSR2, &interrupt, &before);
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const pthread_t writer = ::pthread_self();
    std::string got;
    std::thread reader([&] {
        char buffer[1000];
        for (ssize_t n; got.size() <= most && (n = ::read(fds[1], buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<std::size_t>(n));
            ::pthread_kill(writer, SIGUSR2);
        }
        ::shutdown(fds[1], SHUT_RDWR);  // a writer sending too much fails
    });
    status = vexu::backend::write_all(fds[0], parts);
    ::close(fds[0]);
    reader.join();
    ::close(fds[1]);
    ::sigaction(SIGUSR2, &before, nullptr);
    return got;
}

TEST(Wire, GatheredWriteSendsEveryPartInOrder) {
    const std::string large(300000, 'L');
    std::string many_bytes;
    std::vector<std::string_view> many;  // more parts than one send gathers
    for (int i = 0; i < 200; ++i) {
        many_bytes += static_cast<char>('a' + i % 26);
    }
    for (std::size_t i = 0; i < many_bytes.size(); ++i) {
        many.push_back(std::string_view(many_bytes).substr(i, 1));
        many.push_back({});
    }
    struct {
        const char* label;
        std::vector<std::string_view> parts;
    } const cases[] = {
        {"none", {}},
        {"only empty", {{}, {}}},
        {"empty between", {"head", {}, "", "tail"}},
        {"larger than the buffers", {"h", large, "t", large}},
        {"many small", many},
    };
    for (const auto& c : cases) {
        std::string expected;
        for (std::string_view part : c.parts) {
            expected += part;
        }
        vexu::backend::io_status status = vexu::backend::io_status::failed;
        EXPECT_EQ(SentInInterruptedPieces(c.parts, expected.size(), status), expected) << c.label;
        EXPECT_EQ(status, vexu::backend::io_status::ok) << c.label;
    }
}

TEST(Wire, GatheredWriteToAClosedPeerSaysClosed) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    const std::vector<std::string_view> parts = {"a", "b"};
    // No SIGPIPE either: the test process would end here.
    EXPECT_EQ(vexu::backend::write_all(fds[0], parts), vexu::backend::io_status::closed);
    ::close(fds[0]);
}

// Payloads written out byte by byte as the gateway lays them out.
struct PayloadCase {
    const char* label;
    std::string query;
    std::string address;
    std::string payload;
    // The value of the leading name= pair, which does not appear again among the fields.
    std::string server;
    std::vector<form_field> fields;
};

// The literals are split before an address because \0 followed by the digits 10 would be read as
// the single octal escape \010. Keep the split when adding a case.
std::vector<PayloadCase> PayloadCases() {
    return {
        {"fields",
         "name=east&k=v",
         "10.0.0.1",
         "k\0v\0CGIIP\0"
         "10.0.0.1\0CGIStr\0name=east&k=v"s +
             std::string(10, '\0'),
         "east",
         {{"k", "v"}}},
        {"server only",
         "name=east",
         "10.0.0.1",
         "CGIIP\0"
         "10.0.0.1\0CGIStr\0name=east"s +
             std::string(10, '\0'),
         "east",
         {}},
        {"final &",
         "name=east&",
         "10.0.0.1",
         "\0CGIIP\0"
         "10.0.0.1\0CGIStr\0name=east&"s +
             std::string(10, '\0'),
         "east",
         {}},
        {"empty value",
         "name=east&k=v&k2=",
         "10.0.0.1",
         "k\0v\0k2\0\0CGIIP\0"
         "10.0.0.1\0CGIStr\0name=east&k=v&k2="s +
             std::string(10, '\0'),
         "east",
         {{"k", "v"}, {"k2", ""}}},
        {"no address",
         "name=e&a=b",
         "",
         "a\0b\0CGIIP\0\0CGIStr\0name=e&a=b"s + std::string(18, '\0'),
         "e",
         {{"a", "b"}}},
        {"longest address",
         "name=e",
         "255.255.255.255",
         "CGIIP\0"
         "255.255.255.255\0CGIStr\0name=e"s +
             std::string(3, '\0'),
         "e",
         {}},
        {"markers as field names",
         "name=e&CGIIP=CGIStr&CGIStr=",
         "1.2.3.4",
         "CGIIP\0CGIStr\0CGIStr\0\0CGIIP\0"
         "1.2.3.4\0CGIStr\0name=e&CGIIP=CGIStr&CGIStr="s +
             std::string(11, '\0'),
         "e",
         {{"CGIIP", "CGIStr"}, {"CGIStr", ""}}},
    };
}

TEST(Payload, ParsesTheGatewaysLayout) {
    for (const PayloadCase& c : PayloadCases()) {
        request req;
        std::string error;
        ASSERT_TRUE(parse_payload(c.payload, req, error)) << c.label << ": " << error;
        EXPECT_EQ(req.server, c.server) << c.label;
        EXPECT_EQ(req.client_address, c.address) << c.label;
        EXPECT_EQ(req.query, c.query) << c.label;
        EXPECT_EQ(req.fields, c.fields) << c.label;
    }
}

TEST(Payload, LengthsMatchTheGatewaysFormula) {
    // N = 2L + 27 - K: 49 for name=east&k=v, L + 32 = 41 for name=east.
    std::vector<PayloadCase> cases = PayloadCases();
    EXPECT_EQ(cases[0].payload.size(), 49u);
    EXPECT_EQ(cases[1].payload.size(), 41u);
    for (const PayloadCase& c : cases) {
        std::size_t nServer = c.query.find('&');
        // The 5 is the length of name=. For name=east&k=v the & stands at 9, so K is 4 and the
        // size is 26 + 27 - 4 = 49.
        std::size_t k = (nServer == std::string::npos ? c.query.size() : nServer) - 5;
        EXPECT_EQ(c.payload.size(), 2 * c.query.size() + 27 - k) << c.label;
    }
}

TEST(Payload, BuildsTheGatewaysLayout) {
    for (const PayloadCase& c : PayloadCases()) {
        std::optional<std::string> payload = build_payload(c.query, c.address);
        ASSERT_TRUE(payload.has_value()) << c.label;
        EXPECT_EQ(*payload, c.payload) << c.label;
    }
    // Texts the gateway would not forward.
    for (const char* query : {"", "Name=east", "server=east&name=x", "name=east&k",
                              "name=east&&k=v", "name=east=x", "name=e&k=1=2"}) {
        // A query has to start with name= in that case, and every further pair needs exactly one =
        // sign. An empty pair between two & is refused, although a single final & is accepted.
        EXPECT_FALSE(build_payload(query, "1.2.3.4").has_value()) << query;
    }
    // 16 characters, one more than the longest address in the table.
    EXPECT_FALSE(build_payload("name=e", "1234567890123456").has_value());
    // A NUL inside the query would look like a separator in the payload.
    EXPECT_FALSE(build_payload("name=e\0x"s, "").has_value());
}

TEST(Payload, RefusesWhatIsNotTheLayout) {
    const std::string good = PayloadCases()[0].payload;
    struct Case {
        const char* label;
        std::string payload;
    };
    // The markers are matched with their case, so CGISTR and CGIIp do not count. The fill has to
    // be exact: one NUL fewer or one more is refused. The 16-character address comes with its
    // matching fill of 2, so that only its length is wrong.
    const Case cases[] = {
        {"empty", ""},
        {"only NULs", std::string(40, '\0')},
        {"query alone", "name=east"},
        {"no CGIStr marker",
         "k\0v\0CGIIP\0"
         "10.0.0.1\0CGISTR\0name=east&k=v"s +
             std::string(10, '\0')},
        {"no CGIIP marker",
         "k\0v\0CGIIp\0"
         "10.0.0.1\0CGIStr\0name=east&k=v"s +
             std::string(10, '\0')},
        {"fill too short", good.substr(0, good.size() - 1)},
        {"fill too long", good + '\0'},
        {"address too long",
         "CGIIP\0"
         "1234567890123456\0CGIStr\0name=e"s +
             std::string(2, '\0')},
        {"fields do not match the query",
         "k\0w\0CGIIP\0"
         "10.0.0.1\0CGIStr\0name=east&k=v"s +
             std::string(10, '\0')},
        {"fields missing",
         "CGIIP\0"
         "10.0.0.1\0CGIStr\0name=east&k=v"s +
             std::string(10, '\0')},
        {"fields without final NUL",
         "k\0vCGIIP\0"
         "10.0.0.1\0CGIStr\0name=east&k=v"s +
             std::string(10, '\0')},
        {"query without name=",
         "CGIIP\0"
         "1.2.3.4\0CGIStr\0Name=east"s +
             std::string(11, '\0')},
        {"name without value",
         "k\0CGIIP\0"
         "1.2.3.4\0CGIStr\0name=east&k"s +
             std::string(11, '\0')},
        {"marker at the very start", "CGIStr\0name=e"s + std::string(18, '\0')},
    };
    for (const Case& c : cases) {
        request req;
        // A refused payload must leave the request as it was; this value shows whether the parser
        // wrote to it early.
        req.server = "untouched";
        std::string error;
        EXPECT_FALSE(parse_payload(c.payload, req, error)) << c.label;
        EXPECT_FALSE(error.empty()) << c.label;
        EXPECT_EQ(req.server, "untouched") << c.label;
    }
}

// Whatever the bytes, the parser answers; under the address sanitizer this also
// shows it stays inside them. Mutations of good payloads reach its deeper checks.
TEST(Payload, SurvivesArbitraryBytes) {
    // The fixed seed gives the same sequence of numbers on every run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    std::vector<std::string> seeds;
    for (const PayloadCase& c : PayloadCases()) {
        seeds.push_back(c.payload);
    }
    int nAccepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string bytes = seeds[random() % seeds.size()];
        int nEdits = 1 + static_cast<int>(random() % 4);
        // An erase can empty the text, and the modulo below would then divide by zero.
        for (int e = 0; e < nEdits && !bytes.empty(); ++e) {
            std::size_t at = random() % bytes.size();
            switch (random() % 4) {
                case 0:
                    bytes[at] = static_cast<char>(random());
                    break;
                case 1:
                    bytes[at] = '\0';
                    break;
                case 2:
                    // erase stops at the end of the text, so the count may reach beyond it.
                    bytes.erase(at, 1 + random() % 8);
                    break;
                default:
                    // NUL and & are the separators of the layout, so inserting them moves the
                    // borders between fields.
                    bytes.insert(at, 1, static_cast<char>(random() % 2 ? '\0' : '&'));
            }
        }
        request req;
        std::string error;
        if (parse_payload(bytes, req, error)) {
            ++nAccepted;
            // Whatever it accepts, it can lay out again byte for byte.
            std::optional<std::string> again = build_payload(req.query, req.client_address);
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(*again, bytes);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    // Without an accepted payload the round trip above would never have run. Some edits change
    // nothing, such as a NUL written over a NUL of the fill.
    EXPECT_GT(nAccepted, 0);
}

}  // namespace
