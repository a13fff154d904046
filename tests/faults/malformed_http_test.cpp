// Malformed and ambiguous HTTP requests over a raw socket, against a module that
// records every call it gets. Each request is followed on the same connection by
// a probe request: a request the host refuses must close the connection without
// running the probe, and one it accepts must reach the module with exactly the
// body the sender framed, the probe then running as the next request. Requests
// that carry a second request inside an ambiguous body must never run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fault_fixture.h"

namespace fault_test {
namespace {

// One call that reached the module, as it recorded it.
struct module_call {
    std::string method;
    std::string query;
    // The body length as the module was told it, kept apart from the body bytes so that check()
    // can compare both with the framed body.
    std::uint32_t total = 0;
    std::string body;
};

// Takes two digits at a time, so "68656c6c6f" gives "hello" and an empty text gives an empty body.
// A single digit left over at the end is dropped, and stoi throws when a pair does not begin with
// a hexadecimal digit.
std::string unhex(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// "method=M query=Q total=T body=HEX" lines of DRIVE/calls.log.
std::vector<module_call> module_calls(const temp_dir& drive) {
    std::vector<module_call> calls;
    std::istringstream lines(drive.read("calls.log"));
    std::string line;
    while (std::getline(lines, line)) {
        // Words are split at white space, so a logged value must not contain any. The body meets
        // this by being written in hexadecimal, which also keeps CR, LF and NUL bytes from
        // breaking the line.
        std::istringstream words(line);
        module_call call;
        std::string word;
        while (words >> word) {
            auto eq = word.find('=');
            // The split is at the first '=' because the queries of these tests hold one
            // themselves: "query=row=3" gives the key "query" and the value "row=3". A word
            // without '=' becomes a key with an empty value.
            std::string key = word.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
            if (key == "method") {
                call.method = value;
            } else if (key == "query") {
                call.query = value;
            } else if (key == "total") {
                // stoul throws on a value that does not begin with a number, so a damaged total
                // ends the test with an exception instead of passing as 0.
                call.total = static_cast<std::uint32_t>(std::stoul(value));
            } else if (key == "body") {
                call.body = unhex(value);
            }
        }
        // Each line yields one entry, even when keys are absent from it, so the number of entries
        // is the number of logged lines and a call that ran twice shows up twice.
        calls.push_back(call);
    }
    return calls;
}

// A raw request and what the host must make of it. In the request text "?row"
// becomes "?row=N", N being the row's number.
struct raw_case {
    // Shown by SCOPED_TRACE with every failure of the row, which is how a failing row is found in
    // the long tables.
    const char* name;
    std::string request;
    std::vector<unsigned> statuses;   // the first answer has one of these
    // Decides which half of check() applies: true means the probe must not run, false means that a
    // second answer is read from the same connection.
    bool closes;                      // the connection ends after that answer
    // An absent value and an empty one differ: {} demands that the module is not called for the
    // row, while "" demands exactly one call with a body of zero bytes.
    std::optional<std::string> body;  // accepted: the body the module must see
};

// The header is left open here. Each row adds its own fields and the empty line that ends the
// header, so a row that adds nothing still needs a "\r\n".
const std::string kPost = "POST /vexu.dll?row HTTP/1.1\r\nHost: x\r\n";
// Complete in itself and 44 bytes long. The lengths written as 49 in the tables come from this:
// five bytes of "hello" or of a last chunk, plus these 44. Changing the text means changing those
// numbers too.
const std::string kSmuggled = "GET /vexu.dll?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
// One chunk of five bytes, then the last chunk and an empty trailer: 15 bytes on the wire that
// decode to the 5 bytes "hello".
const std::string kChunkedHello = "5\r\nhello\r\n0\r\n\r\n";
const std::vector<unsigned> kBad = {400};
// A version the host does not speak: refused, with either answer.
const std::vector<unsigned> kBadVersion = {400, 505};
const std::vector<unsigned> kOk = {200};

// A literal with NUL bytes in it, without its terminating NUL.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    // The length is passed because a string made from the pointer alone would stop at the first
    // NUL. For "a\0b\r\n" N is 6 with the terminating NUL, so 5 bytes are kept, as the
    // Content-Length of that row says.
    return std::string(text, N - 1);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text. The replacement "?row=3" itself begins with
    // "?row", so searching again from the same place would find it forever.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class MalformedHttp : public ::testing::Test {
  protected:
    // GoogleTest makes a new fixture object for each test, so every test has its own host, drive
    // directory and calls.log, and row numbers can begin at 0 again. If the assertion here fails,
    // the test body is not run.
    void SetUp() override {
        // The host is held in an optional because it is started here and not in the constructor.
        // The body limit of 100,000 bytes is what the row "chunk size over the body limit" runs
        // into with its 413; a much larger limit is no help to that row, a much smaller one could
        // refuse others.
        served.emplace(VEXU_RECORDING_MODULE_PATH,
                       std::vector<std::string>{"--max-body", "100000"});
        ASSERT_TRUE(served->host->started()) << served->host->error_output();
    }

    // Sends each case followed by its probe and checks the answers and the calls.
    void check(const std::vector<raw_case>& cases) {
        // The rows run in order against one host, each on a connection of its own. A failed ASSERT
        // returns from check() and leaves out the remaining rows and the final stop, while a
        // failed EXPECT lets the row go on.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const raw_case& c = cases[i];
            SCOPED_TRACE(c.name);
            // The log keeps the calls of earlier rows, so the number in the query is what tells
            // this row's calls from theirs. It is the row's position in its table and changes when
            // rows are inserted before it.
            const std::string n = std::to_string(i);
            // The replacement covers the whole text, bodies included, and it makes the text
            // longer. A body with a declared length must therefore not contain "?row"; kSmuggled
            // asks for "?smuggled" and so keeps its 44 bytes.
            const std::string request = replace_all(c.request, "?row", "?row=" + n);
            const std::string probe = "probe=" + n;

            connection conn(served->port());
            // Request and probe go out in one send, without waiting for the first answer. The
            // bytes after the request are thus a real next request, and a host that misjudges
            // where the body ends shows it by running the wrong bytes or by failing the probe.
            ASSERT_TRUE(
                conn.send(request + "GET /vexu.dll?" + probe + " HTTP/1.1\r\nHost: x\r\n\r\n"));
            auto answer = conn.read_reply();
            ASSERT_TRUE(answer) << "no answer";
            // Some rows allow more than one status, such as 431 or 414 for the overlong target, so
            // membership is tested and not equality. The raw header is printed to show which
            // answer came instead.
            EXPECT_TRUE(std::find(c.statuses.begin(), c.statuses.end(), answer->status) !=
                        c.statuses.end())
                << "status " << answer->status << "\n"
                << answer->raw_header;
            if (c.closes) {
                // Both the announcement and the act are checked: the field tells the client not to
                // send more, and the wait shows that the host really ends the connection and does
                // not go on to the probe.
                EXPECT_EQ(answer->field("Connection"), "close");
                EXPECT_TRUE(conn.wait_closed()) << "the connection stayed open";
            } else {
                // The probe is answered only if the host consumed exactly the framed body. One
                // byte too few or too many would spoil the probe's request line, so this second
                // answer also checks the framing of the first request.
                EXPECT_TRUE(answer->keep_alive);
                auto next = conn.read_reply();
                ASSERT_TRUE(next) << "no answer to the probe";
                EXPECT_EQ(next->status, 200u);
                // The blank after the number belongs to the search text: without it
                // "query=probe=1" would also be found in an answer to "probe=12".
                EXPECT_NE(next->body.find("query=" + probe + " "), std::string::npos) << next->body;
            }

            std::size_t row_calls = 0;
            std::size_t probe_calls = 0;
            // The log is read after the answers, or after the close, so that the calls of this row
            // have had their turn. It is read whole again for every row.
            for (const auto& call : module_calls(served->drive)) {
                // The whole query is compared, so row 1 does not count the calls of row 10. Calls
                // are counted even when the row expects none, and the count is judged after the
                // loop.
                if (call.query == "row=" + n) {
                    ++row_calls;
                    if (c.body) {
                        EXPECT_EQ(call.body, *c.body);
                        // The total must be the decoded length. For kChunkedHello that is 5, not
                        // the 15 bytes on the wire, so chunk framing may show up neither in the
                        // body nor in the length given with it.
                        EXPECT_EQ(call.total, c.body->size());
                    }
                }
                probe_calls += call.query == probe ? 1 : 0;
                // This holds for every call in the log, whatever the row expects, and so also
                // catches a call from an earlier row that was logged late.
                EXPECT_NE(call.query, "smuggled") << "a request inside a body ran";
            }
            // The count must be exact: 0 for a refused request, 1 for an accepted one. A request
            // handed to the module twice fails here even if both calls carried the right body.
            EXPECT_EQ(row_calls, c.body ? 1u : 0u) << "calls of the request itself";
            // For a row that closes, the probe must leave no trace in the log. The close alone
            // would not show that, since the host could run the probe and then drop its answer.
            EXPECT_EQ(probe_calls, c.closes ? 0u : 1u) << "calls of the probe";
        }
        // Nothing of it has harmed the host.
        connection after(served->port());
        // A new connection is needed, because the rows' own connections may have been closed by
        // design. The query has no row number and cannot be taken for a row or a probe.
        ASSERT_TRUE(after.send("GET /vexu.dll?after HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto answer = after.read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200u);
        // Stopping is part of the check: a host that still answers but can no longer end properly
        // fails here. It comes last, since no request can be sent afterwards.
        EXPECT_TRUE(served->host->stop());
    }

    std::optional<served_module> served;
};

// Every row here expects a close and no call of the module, so a new row needs true and {} at its
// end. An accepted request belongs in the next test.
TEST_F(MalformedHttp, RefusedRequestsCloseTheConnectionAndReachNoModule) {
    // Many rows can be read in two ways. With the lengths 5 and 49 before "hello" and kSmuggled,
    // the first reading leaves 44 bytes that run as a request, the second takes all 49 as the
    // body; refusing and closing avoids the choice. In the chunk rows, sixteen F digits still fit
    // 64 bits and meet the body limit with 413, while seventeen overflow and are malformed, with
    // 400.
    const std::vector<raw_case> cases = {
        // Framing by both length and chunks: the classic ways to smuggle a request.
        {"length, then chunked, smuggling a request",
         kPost + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled,
         kBad,
         true,
         {}},
        {"chunked, then length, smuggling a request",
         kPost + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n5c\r\n" + kSmuggled +
             "\r\n0\r\n\r\n",
         kBad,
         true,
         {}},
        {"two different lengths",
         kPost + "Content-Length: 5\r\nContent-Length: 49\r\n\r\nhello" + kSmuggled,
         kBad,
         true,
         {}},
        {"a length list with two values",
         kPost + "Content-Length: 5, 49\r\n\r\nhello" + kSmuggled,
         kBad,
         true,
         {}},
        {"same length twice, then another",
         kPost + "Content-Length: 5\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         kBad,
         true,
         {}},
        // Transfer codings that do not end in chunked leave the length unknown.
        {"gzip alone", kPost + "Transfer-Encoding: gzip\r\n\r\nhello", kBad, true, {}},
        {"chunked, then gzip",
         kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n" + kChunkedHello,
         kBad,
         true,
         {}},
        {"identity beside a length",
         kPost + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
         kBad,
         true,
         {}},
        {"a word that contains chunked",
         kPost + "Transfer-Encoding: xchunked\r\n\r\n" + kChunkedHello,
         kBad,
         true,
         {}},
        {"quoted chunked",
         kPost + "Transfer-Encoding: \"chunked\"\r\n\r\n" + kChunkedHello,
         kBad,
         true,
         {}},
        {"chunked on two lines",
         kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedHello,
         kBad,
         true,
         {}},
        {"an empty coding beside a length",
         kPost + "Transfer-Encoding: \r\nContent-Length: 5\r\n\r\nhello",
         kBad,
         true,
         {}},
        {"a vertical tab before chunked",
         kPost +
             "Transfer-Encoding:\x0b"
             "chunked\r\n\r\n" +
             kChunkedHello,
         kBad,
         true,
         {}},
        {"space before the colon of Transfer-Encoding",
         kPost + "Transfer-Encoding : chunked\r\n\r\n" + kChunkedHello,
         kBad,
         true,
         {}},
        {"space before the colon of Content-Length",
         kPost + "Content-Length : 5\r\n\r\nhello",
         kBad,
         true,
         {}},
        // Lengths that are not plain decimal numbers.
        {"negative length", kPost + "Content-Length: -5\r\n\r\nhello", kBad, true, {}},
        {"length with a plus sign", kPost + "Content-Length: +5\r\n\r\nhello", kBad, true, {}},
        {"hexadecimal length", kPost + "Content-Length: 0x5\r\n\r\nhello", kBad, true, {}},
        {"length beyond 64 bits",
         kPost + "Content-Length: 99999999999999999999999\r\n\r\nhello",
         kBad,
         true,
         {}},
        {"empty length", kPost + "Content-Length: \r\n\r\nhello", kBad, true, {}},
        {"length in other digits", kPost + "Content-Length: \xd9\xa5\r\n\r\nhello", kBad, true, {}},
        {"length folded onto a second line",
         kPost + "Content-Length: 1\r\n 0\r\n\r\nhello",
         kBad,
         true,
         {}},
        // Chunk framing.
        {"negative chunk size",
         kPost + "Transfer-Encoding: chunked\r\n\r\n-1\r\nhello\r\n0\r\n\r\n",
         kBad,
         true,
         {}},
        {"chunk size beyond 64 bits",
         kPost + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",
         kBad,
         true,
         {}},
        {"chunk size over the body limit",
         kPost + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",
         {413},
         true,
         {}},
        {"chunk size 0x5",
         kPost + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n",
         kBad,
         true,
         {}},
        {"blank before the chunk size",
         kPost + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n",
         kBad,
         true,
         {}},
        {"blank after the chunk size",
         kPost + "Transfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
         kBad,
         true,
         {}},
        {"empty chunk extension",
         kPost + "Transfer-Encoding: chunked\r\n\r\n5;\r\nhello\r\n0\r\n\r\n",
         kBad,
         true,
         {}},
        {"chunk longer than its size",
         kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
         kBad,
         true,
         {}},
        {"chunk data without its line end",
         kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
         kBad,
         true,
         {}},
        {"chunk lines ended by LF alone",
         kPost + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n",
         kBad,
         true,
         {}},
        {"a trailer without a colon",
         kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nbad trailer\r\n\r\n",
         kBad,
         true,
         {}},
        {"a length in the trailer",
         kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nContent-Length: 49\r\n\r\n" +
             kSmuggled,
         kBad,
         true,
         {}},
        // Line ends and control characters.
        {"header lines ended by LF alone",
         "POST /vexu.dll?row HTTP/1.1\nHost: x\nContent-Length: 5\n\nhello",
         kBad,
         true,
         {}},
        {"CR alone inside a value",
         kPost + "X-A: a\rb\r\nContent-Length: 5\r\n\r\nhello",
         kBad,
         true,
         {}},
        {"LF alone inside the header",
         kPost + "X-A: a\nContent-Length: 5\r\n\r\nhello",
         kBad,
         true,
         {}},
        {"NUL in a value",
         kPost + bytes("X-A: a\0b\r\nContent-Length: 5\r\n\r\nhello"),
         kBad,
         true,
         {}},
        {"NUL in a name",
         kPost + bytes("X-\0A: ab\r\nContent-Length: 5\r\n\r\nhello"),
         kBad,
         true,
         {}},
        {"NUL in the target",
         bytes("GET /vexu.dll?row\0x HTTP/1.1\r\nHost: x\r\n\r\n"),
         kBad,
         true,
         {}},
        {"NUL in the method",
         bytes("GE\0T /vexu.dll?row HTTP/1.1\r\nHost: x\r\n\r\n"),
         kBad,
         true,
         {}},
        // The request line.
        {"a parenthesis in the method",
         "GE(T /vexu.dll?row HTTP/1.1\r\nHost: x\r\n\r\n",
         kBad,
         true,
         {}},
        {"a tab after the method",
         "GET\t/vexu.dll?row HTTP/1.1\r\nHost: x\r\n\r\n",
         kBad,
         true,
         {}},
        {"two blanks after the method",
         "GET  /vexu.dll?row HTTP/1.1\r\nHost: x\r\n\r\n",
         kBad,
         true,
         {}},
        {"a blank after the version",
         "GET /vexu.dll?row HTTP/1.1 \r\nHost: x\r\n\r\n",
         kBad,
         true,
         {}},
        {"asterisk form of a GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", kBad, true, {}},
        {"authority form", "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost: x\r\n\r\n", kBad, true, {}},
        {"HTTP/2.0", "GET /vexu.dll?row HTTP/2.0\r\nHost: x\r\n\r\n", {505}, true, {}},
        {"HTTP/3.0", "GET /vexu.dll?row HTTP/3.0\r\nHost: x\r\n\r\n", {505}, true, {}},
        {"a fragment in the target",
         "GET /vexu.dll?row#part HTTP/1.1\r\nHost: x\r\n\r\n",
         kBad,
         true,
         {}},
        {"HTTP/0.9", "GET /vexu.dll?row HTTP/0.9\r\nHost: x\r\n\r\n", kBadVersion, true, {}},
        {"lower-case protocol name",
         "GET /vexu.dll?row http/1.1\r\nHost: x\r\n\r\n",
         kBad,
         true,
         {}},
        {"version without a dot", "GET /vexu.dll?row HTTP/11\r\nHost: x\r\n\r\n", kBad, true, {}},
        {"empty lines before the request line",
         "\r\n\r\nGET /vexu.dll?row HTTP/1.1\r\nHost: x\r\n\r\n",
         kBad,
         true,
         {}},
        // The header.
        {"HTTP/1.1 without Host", "GET /vexu.dll?row HTTP/1.1\r\n\r\n", kBad, true, {}},
        {"white space before the first field",
         "GET /vexu.dll?row HTTP/1.1\r\n Host: x\r\n\r\n",
         kBad,
         true,
         {}},
        {"a parenthesis in a name",
         kPost + "X(A): b\r\nContent-Length: 5\r\n\r\nhello",
         kBad,
         true,
         {}},
        {"empty name", kPost + ": b\r\nContent-Length: 5\r\n\r\nhello", kBad, true, {}},
        {"target over 16 KiB",
         "GET /vexu.dll?row=" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         {431, 414},
         true,
         {}},
        {"field name over 16 KiB",
         kPost + "X-" + std::string(17000, 'n') + ": v\r\n\r\n",
         {431},
         true,
         {}},
    };
    // Any bytes left of a refused request, kSmuggled among them, stand before the probe on the
    // connection. The close has to discard both, which is why check() looks for each of them in
    // the log.
    check(cases);
}

// The counterpart of the refusals: unusual but unambiguous requests, so that stricter parsing
// cannot creep in unnoticed. Apart from the last two rows the connection must stay open and serve
// the probe.
TEST_F(MalformedHttp, AcceptedRequestsReachTheModuleWithTheBodyAsFramed) {
    // An empty string as the last value means a call without body bytes; only "OPTIONS *" has {},
    // because the host answers it with 204 and the module sees nothing. The HTTP/1.9 row cuts
    // kPost before "1.1" and therefore has to write the line end and the Host field again.
    const std::vector<raw_case> cases = {
        // A later minor version is served as HTTP/1.1; OPTIONS * is the host's own.
        {"HTTP/1.2", "GET /vexu.dll?row HTTP/1.2\r\nHost: x\r\n\r\n", kOk, false, ""},
        {"HTTP/1.9 with a body",
         kPost.substr(0, kPost.find("1.1")) + "1.9\r\nHost: x\r\n" +
             "Content-Length: 5\r\n\r\nhello",
         kOk, false, "hello"},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", {204}, false, {}},
        {"the same length twice", kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         kOk, false, "hello"},
        {"a length list of one value twice", kPost + "Content-Length: 5, 5\r\n\r\nhello", kOk,
         false, "hello"},
        {"blanks around the length", kPost + "Content-Length:   5  \r\n\r\nhello", kOk, false,
         "hello"},
        {"a tab before the length", kPost + "Content-Length:\t5\r\n\r\nhello", kOk, false, "hello"},
        {"leading zeros in the length", kPost + "Content-Length: 005\r\n\r\nhello", kOk, false,
         "hello"},
        {"a body carrying a request is only a body",
         kPost + "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
         kOk, false, kSmuggled},
        {"NUL, CR and LF in a body", kPost + "Content-Length: 5\r\n\r\n" + bytes("a\0b\r\n"), kOk,
         false, bytes("a\0b\r\n")},
        {"GET with a body",
         "GET /vexu.dll?row HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", kOk, false,
         "hello"},
        {"POST without a length", kPost + "\r\n", kOk, false, ""},
        {"Chunked in capitals", kPost + "Transfer-Encoding: Chunked\r\n\r\n" + kChunkedHello, kOk,
         false, "hello"},
        {"blanks around chunked", kPost + "Transfer-Encoding:   chunked   \r\n\r\n" + kChunkedHello,
         kOk, false, "hello"},
        {"an empty element after chunked",
         kPost + "Transfer-Encoding: chunked,\r\n\r\n" + kChunkedHello, kOk, false, "hello"},
        {"identity before chunked",
         kPost + "Transfer-Encoding: identity, chunked\r\n\r\n" + kChunkedHello, kOk, false,
         "hello"},
        // Framed by its last coding; what gzip means is the module's business.
        {"gzip before chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n" + kChunkedHello,
         kOk, false, "hello"},
        {"small chunks",
         kPost + "Transfer-Encoding: chunked\r\n\r\n1\r\nh\r\n1\r\ne\r\n3\r\nllo\r\n0\r\n\r\n", kOk,
         false, "hello"},
        {"a chunk size in capitals",
         kPost + "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", kOk, false,
         "0123456789"},
        {"chunk extensions",
         kPost + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0;last\r\n\r\n", kOk, false,
         "hello"},
        {"a quoted chunk extension",
         kPost + "Transfer-Encoding: chunked\r\n\r\n5;a=\"x;y\"\r\nhello\r\n0\r\n\r\n", kOk, false,
         "hello"},
        {"trailers after the last chunk",
         kPost +
             "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: v\r\nX-T2: w\r\n\r\n",
         kOk, false, "hello"},
        {"a trailer and no data",
         kPost + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: v\r\n\r\n", kOk, false, ""},
        {"a folded field", kPost + "X-A: a\r\n b\r\nContent-Length: 5\r\n\r\nhello", kOk, false,
         "hello"},
        {"bytes above 127 in a value", kPost + "X-A: \xff\xfe\r\nContent-Length: 5\r\n\r\nhello",
         kOk, false, "hello"},
        {"a method in lower case",
         "post /vexu.dll?row HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", kOk, false,
         "hello"},
        {"absolute form", "GET http://127.0.0.1/vexu.dll?row HTTP/1.1\r\nHost: x\r\n\r\n", kOk,
         false, ""},
        {"HTTP/1.0 without Host, kept alive",
         "GET /vexu.dll?row HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kOk, false, ""},
        // HTTP/1.0 closes after its answer: the probe behind it is not read.
        {"HTTP/1.0 POST", "POST /vexu.dll?row HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", kOk,
         true, "hello"},
        {"Connection: close", kPost + "Connection: close\r\nContent-Length: 5\r\n\r\nhello", kOk,
         true, "hello"},
    };
    // The bodies are compared after decoding, so the rows with one chunk, with three small chunks,
    // with extensions and with trailers all expect the same five bytes "hello".
    check(cases);
}

// The parser frames a body as chunked only when the first "chunked" in the list
// is the last coding; the host once judged "Transfer-Encoding" by its last coding
// alone, so for "chunked, chunked" the two disagreed and the chunked bytes ran as
// requests of their own. Such a message is refused and its connection closed.
TEST_F(MalformedHttp, ChunkedNamedTwiceIsRefused) {
    // In the row with a length, 5 + 44 = 49 bytes follow the header. Read as chunks, the body ends
    // after "0\r\n\r\n" and kSmuggled is the next request; read by length, all 49 bytes are the
    // body. The row without a length has kSmuggled where a chunk size should stand.
    const std::vector<raw_case> cases = {
        {"chunked, chunked",
         kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n" + kChunkedHello,
         kBad,
         true,
         {}},
        {"chunked, chunked, then a request",
         kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n" + kSmuggled,
         kBad,
         true,
         {}},
        {"chunked, chunked beside a length",
         kPost + "Transfer-Encoding: chunked, chunked\r\nContent-Length: " +
             std::to_string(5 + kSmuggled.size()) + "\r\n\r\n0\r\n\r\n" + kSmuggled,
         kBad,
         true,
         {}},
        {"gzip, chunked, chunked",
         kPost + "Transfer-Encoding: gzip, chunked, chunked\r\n\r\n" + kChunkedHello,
         kBad,
         true,
         {}},
    };
    // A 400 alone would not be enough here: check() also requires the close and finds neither
    // "smuggled" nor the probe in the log, so the chunked bytes cannot have run as requests.
    check(cases);
}

// An HTTP/1.0 message with Transfer-Encoding may be answered, but its framing is
// not to be trusted, so the connection closes after the answer.
TEST_F(MalformedHttp, Http10WithTransferEncodingClosesTheConnection) {
    // The single row asks for keep-alive on purpose: the close must come from the
    // Transfer-Encoding and not from the default of HTTP/1.0. The module still gets the decoded
    // "hello" once, and the probe behind it must not run.
    check({{"HTTP/1.0, chunked, keep-alive",
            "POST /vexu.dll?row HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
            "chunked\r\n\r\n" +
                kChunkedHello,
            kOk, true, "hello"}});
}

// A Host value that is not a host name would reach the module as its server
// name; such a request is refused.
TEST_F(MalformedHttp, AnInvalidHostValueIsRefused) {
    // Both requests are well formed except for the Host value, so the 400 can only come from
    // judging that value. As GET requests without a body they leave no doubt about framing, yet
    // the connection must close all the same.
    check(
        {{"a blank inside Host", "GET /vexu.dll?row HTTP/1.1\r\nHost: a b\r\n\r\n", kBad, true, {}},
         {"an at sign inside Host",
          "GET /vexu.dll?row HTTP/1.1\r\nHost: a@b\r\n\r\n",
          kBad,
          true,
          {}}});
}

}  // namespace
}  // namespace fault_test
