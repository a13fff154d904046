/*
 * Checks how a module's output becomes an HTTP response that the host can send. The small parsers
 * are tested first, for field lines, the header block, its end and the status line;
 * assemble_response is then tested on whole outputs that need them together. Output that cannot be
 * used turns into the host's own error page, and its form is checked last. Most tests run over a
 * table whose rows pair an input with the expected result, where nullopt stands for a rejected
 * input.
 */
#include "extension_host/response_assembly.h"

#include <gtest/gtest.h>

namespace vexu::extension_host {
namespace {

// A field line as a module may write it, and the field the host keeps (nullopt:
// the line is dropped).
struct field_case {
    const char* line;
    std::optional<header_field> kept;
};

// Blanks around the value are trimmed and a tab inside it stays, as do bytes above 0x7f. The name
// must directly precede the colon and consist of token characters. A bare CR or LF rejects the
// whole line; passing it on would let one field smuggle in a second, such as the Set-Cookie here.
const field_case field_cases[] = {
    {"Content-Type: text/html", header_field{"Content-Type", "text/html"}},
    {"X-Trim:   spaced value \t", header_field{"X-Trim", "spaced value"}},
    {"X-Empty:", header_field{"X-Empty", ""}},
    {"X-Colons: a:b:c", header_field{"X-Colons", "a:b:c"}},
    {"X-Tab: a\tb", header_field{"X-Tab", "a\tb"}},
    {"X-Latin: caf\xe9", header_field{"X-Latin", "caf\xe9"}},
    {"!#$%&'*+-.^_`|~09azAZ: token", header_field{"!#$%&'*+-.^_`|~09azAZ", "token"}},
    {"no colon at all", std::nullopt},
    {": no name", std::nullopt},
    {"Bad Name: space in name", std::nullopt},
    {"Space-Before : colon", std::nullopt},
    {" Folded: continuation", std::nullopt},
    {"\tFolded: continuation", std::nullopt},
    {"X-CR: a\rSet-Cookie: evil=1", std::nullopt},
    {"X-LF: a\nSet-Cookie: evil=1", std::nullopt},
    {"X-Bell: a\x07", std::nullopt},
    {"X-Del: a\x7f", std::nullopt},
    {"X(Paren): no", std::nullopt},
    {"X\"Quote\": no", std::nullopt},
    {"X/Slash: no", std::nullopt},
    {"X@At: no", std::nullopt},
};

TEST(ParseFieldLine, KeepsValidLinesAndRejectsTheRest) {
    for (const auto& c : field_cases) {
        EXPECT_EQ(parse_field_line(c.line), c.kept) << c.line;
    }
}

TEST(ParseFieldLine, KeepsLinesUpToTheLongestAClientTakes) {
    const std::string name = "X-Long: ";
    // The limit counts the whole line, name and colon included, so the filler is shortened by the
    // length of the name.
    const std::string longest = name + std::string(max_field_line - name.size(), 'v');
    EXPECT_TRUE(parse_field_line(longest));
    EXPECT_EQ(parse_field_line(longest + "v"), std::nullopt);
}

TEST(ParseFieldLine, RejectsANulInTheValue) {
    // The length is given because a plain literal would end at the null byte and the test would
    // see the valid line "X-Nul: a".
    EXPECT_EQ(parse_field_line(std::string_view("X-Nul: a\0b", 10)), std::nullopt);
}

TEST(IsHostOwnedField, CoversFramingConnectionAndHostFieldsInAnyCase) {
    for (const char* name :
         {"Content-Length", "content-length", "TRANSFER-ENCODING", "Connection", "Keep-Alive",
          "Proxy-Connection", "Upgrade", "TE", "Trailer", "Date", "Server"}) {
        EXPECT_TRUE(is_host_owned_field(name)) << name;
    }
    // The whole name has to match: "Content-Lengthy" begins with an owned name and "X-TE" ends
    // with one, yet both belong to the module.
    for (const char* name : {"Content-Type", "Content-Lengthy", "Set-Cookie", "Location", "X-TE"}) {
        EXPECT_FALSE(is_host_owned_field(name)) << name;
    }
}

TEST(SanitiseHeaderBlock, KeepsOnlyValidModuleFieldsInOrder) {
    // Lines may end in CRLF or a bare LF, and the last may have no end at all. A bare CR ends no
    // line, so the Set-Cookie behind it is dropped along with X-Injected. The folded line is
    // dropped too and not joined to X-A, which keeps the value "1".
    auto fields = sanitise_header_block(
        "Content-Type: text/plain\r\n"
        "Content-Length: 9999\r\n"
        "Transfer-Encoding: chunked\r\n"
        "Connection: keep-alive\r\n"
        "not a field\r\n"
        "X-Injected: a\rSet-Cookie: evil=1\r\n"
        "X-A: 1\n"
        " folded: 2\r\n"
        "Set-Cookie: ok=1\r\n"
        "X-Last: no line end");
    std::vector<header_field> expected = {{"Content-Type", "text/plain"},
                                          {"X-A", "1"},
                                          {"Set-Cookie", "ok=1"},
                                          {"X-Last", "no line end"}};
    EXPECT_EQ(fields, expected);
}

// Module output, and where its header block ends and the body begins.
struct split_case {
    const char* output;
    std::optional<std::pair<std::size_t, std::size_t>> split;
};

// Either line end may follow the other, and output that opens with an empty line has a header
// block of length 0. In "A: 1\r\r\n" the first CR belongs to the line, so no empty line is found.
const split_case split_cases[] = {
    {"A: 1\r\n\r\nbody", std::pair{6, 8}},
    {"A: 1\n\nbody", std::pair{5, 6}},
    {"A: 1\n\r\nbody", std::pair{5, 7}},
    {"A: 1\r\n\nbody", std::pair{6, 7}},
    {"\r\nbody", std::pair{0, 2}},
    {"\nbody", std::pair{0, 1}},
    {"A: 1\r\nB: 2\r\n\r\n", std::pair{12, 14}},
    {"A: 1\r\n\r\nbody\r\n\r\nmore", std::pair{6, 8}},
    {"A: 1\r\nB: 2\r\n", std::nullopt},
    {"A: 1\r\r\nbody", std::nullopt},
    {"", std::nullopt},
};

TEST(FindHeaderEnd, FindsTheFirstEmptyLine) {
    for (const auto& c : split_cases) {
        auto split = find_header_end(c.output);
        // Fatal on failure, since the checks below read both optionals.
        ASSERT_EQ(split.has_value(), c.split.has_value()) << c.output;
        if (split) {
            EXPECT_EQ(split->header_end, c.split->first) << c.output;
            EXPECT_EQ(split->body_begin, c.split->second) << c.output;
        }
    }
}

struct status_case {
    const char* text;
    std::optional<unsigned> code;
    const char* reason;
};

// A code has exactly three digits, lies from 200 to 599 and is followed by a space or the end. The
// reason is trimmed, and one with a line break rejects the whole status line, because it would
// otherwise add a header line to the response.
const status_case status_cases[] = {
    {"200 OK", 200, "OK"},
    {"404 Not Found", 404, "Not Found"},
    {"299", 299, ""},
    {"500  spaced  ", 500, "spaced"},
    {"599 Top", 599, "Top"},
    {"100 Continue", std::nullopt, ""},
    {"199 Informational", std::nullopt, ""},
    {"600 Beyond", std::nullopt, ""},
    {"20 Short", std::nullopt, ""},
    {"2000 Long", std::nullopt, ""},
    {"OK 200", std::nullopt, ""},
    {"200OK", std::nullopt, ""},
    {"200 OK\r\nSet-Cookie: evil=1", std::nullopt, ""},
    {"200 OK\n", std::nullopt, ""},
    {"", std::nullopt, ""},
};

TEST(ParseStatusLine, AcceptsFinalStatusesWithCleanReasons) {
    for (const auto& c : status_cases) {
        auto status = parse_status_line(c.text);
        ASSERT_EQ(status.has_value(), c.code.has_value()) << c.text;
        if (status) {
            EXPECT_EQ(status->code, *c.code) << c.text;
            EXPECT_EQ(status->reason, c.reason) << c.text;
        }
    }
}

// Builds the output of a module that asked for a header: status line and header text as given to
// that request, then the bytes written afterwards.
module_output framed(const char* status, const char* header, std::string written) {
    module_output out;
    // Without this flag the status comes from status_hint and not from status_line, as the tests
    // with a bare module_output show.
    out.header_sent = true;
    out.status_line = status;
    out.header_text = header;
    out.written = std::move(written);
    return out;
}

TEST(AssembleResponse, TakesTheStatusHeaderFieldsAndBodyOfAFramedPage) {
    // The header text ends after its last field, and the "\r\n" that opens the written bytes makes
    // the empty line. The two parts are therefore read as one stream, and that line end is not
    // part of the body.
    auto response =
        assemble_response(framed("200 OK", "Content-Type: text/html\r\n", "\r\n<html>page</html>"));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.fields, (std::vector<header_field>{{"Content-Type", "text/html"}}));
    EXPECT_EQ(response.body, "<html>page</html>");
}

TEST(AssembleResponse, AnEmptyHeaderTextMakesEverythingWrittenTheBody) {
    // With no header text the leading "\r\n" is itself the empty line, so it ends an empty header
    // block and is taken off the body.
    auto response = assemble_response(framed("200 OK", "", "\r\nbusy, try later"));
    EXPECT_TRUE(response.fields.empty());
    EXPECT_EQ(response.body, "busy, try later");
}

TEST(AssembleResponse, TheHeaderBlockMayGoOnInTheWrittenBytes) {
    // The written bytes first complete the header block with B and the empty line; the body begins
    // after that.
    auto response = assemble_response(framed("202 Accepted", "A: 1\r\n", "B: 2\r\n\r\nbody"));
    EXPECT_EQ(response.status, 202u);
    EXPECT_EQ(response.fields, (std::vector<header_field>{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(response.body, "body");
}

TEST(AssembleResponse, BodyBytesThatLookLikeAResponseStayBody) {
    // The search stops at the first empty line. The status line, the Content-Length and the second
    // empty line behind it reach the client unchanged as body.
    auto response = assemble_response(
        framed("200 OK", "A: 1\r\n", "\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(response.fields, (std::vector<header_field>{{"A", "1"}}));
    EXPECT_EQ(response.body, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST(AssembleResponse, OutputWithoutAnEmptyLineIsAllHeaderBlock) {
    // No empty line is found here, so everything counts as header block: the field is kept and the
    // body is empty.
    auto response = assemble_response(framed("200 OK", "A: 1\r\n", ""));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.fields, (std::vector<header_field>{{"A", "1"}}));
    EXPECT_EQ(response.body, "");
}

TEST(AssembleResponse, AStatusLineAloneIsAnEmptyResponseOfThatStatus) {
    module_output out;
    out.header_sent = true;
    out.status_line = "204 No Content";
    auto response = assemble_response(out);
    EXPECT_EQ(response.status, 204u);
    EXPECT_TRUE(response.fields.empty());
    EXPECT_EQ(response.body, "");
}

TEST(AssembleResponse, StatusesWithoutABodyDropIt) {
    for (const char* status : {"204 No Content", "304 Not Modified"}) {
        // The body is dropped but the field stays, as a 304 may well carry fields about the page
        // it stands for.
        auto response = assemble_response(framed(status, "A: 1\r\n", "\r\nignored"));
        EXPECT_EQ(response.body, "") << status;
        EXPECT_EQ(response.fields.size(), 1u) << status;
    }
}

TEST(AssembleResponse, NothingProducedGivesTheHosts500) {
    // A module_output with nothing set stands for a module that returned without sending anything.
    // The client still gets a complete response.
    auto response = assemble_response(module_output{});
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.reason, "Internal Server Error");
    EXPECT_NE(response.body.find("500 Internal Server Error"), std::string::npos);
}

TEST(AssembleResponse, ABadStatusLineGivesTheHosts500WithoutModuleFields) {
    // An empty status line counts as bad too once a header was sent. The module's field goes
    // together with its status, so that the host's page is not mixed with fields meant for another
    // response.
    for (const char* status : {"200 OK\r\nSet-Cookie: evil=1", "OK", "100 Continue", ""}) {
        auto response = assemble_response(framed(status, "X-Module: 1\r\n", "\r\nbody"));
        EXPECT_EQ(response.status, 500u) << status;
        EXPECT_EQ(response.fields, (std::vector<header_field>{{"Content-Type", "text/html"}}))
            << status;
    }
}

TEST(AssembleResponse, WrittenBytesWithoutAHeaderRequestUseTheStatusCode) {
    module_output out;
    // The header block is found in the written bytes alone, so a module can send fields without
    // asking for a header.
    out.written = "X-A: 1\r\n\r\nbody";
    out.status_hint = 404;
    auto response = assemble_response(out);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.reason, "Not Found");
    EXPECT_EQ(response.body, "body");

    // A hint of 0 means that no status was set, and gives 200.
    out.status_hint = 0;
    EXPECT_EQ(assemble_response(out).status, 200u);
}

TEST(AssembleResponse, AnEmptyReasonGetsTheStandardPhrase) {
    // The status line has a code and no reason, so the phrase is looked up by code. 299 is
    // accepted as a status but has no standard phrase.
    EXPECT_EQ(assemble_response(framed("404", "", "\r\n")).reason, "Not Found");
    EXPECT_EQ(assemble_response(framed("299", "", "\r\n")).reason, "Unknown");
}

// A module's status line and header text -> the response's status and reason, the
// fields passed on, whether the body survives and how many notes go to the log.
struct status_field_case {
    const char* why;
    const char* status_line;
    const char* header;
    unsigned status;
    const char* reason;
    std::vector<header_field> fields;
    // Whether the written body is expected to survive; false for a status that has none.
    bool body;
    // Counts the remarks about Status fields that were not followed as written: malformed,
    // repeated, out of range or overruled.
    std::size_t notes;
    // The default lets rows without a fault leave this last member out.
    assembly_fault fault = assembly_fault::none;
};

// A Status field replaces "200 OK", and a Location without a Status turns it into 302. If the
// module chose another status, that one stays: 502 with "Status: 200" remains 502 and adds a note.
// A malformed Status leaves 200 in place with a note, while a well-formed code outside 200 to 599
// gives the host's 500 and a fault. "404 a\rb" adds no note because the line is dropped before it
// is looked at as a Status.
const status_field_case status_field_cases[] = {
    {"Status with a reason",
     "200 OK",
     "Status: 404 Gone Away\r\nA: 1\r\n",
     404,
     "Gone Away",
     {{"A", "1"}},
     true,
     0},
    {"Status without a reason",
     "200 OK",
     "Status: 503\r\n",
     503,
     "Service Unavailable",
     {},
     true,
     0},
    {"field name in any case", "200 OK", "sTaTuS:201 Made\r\n", 201, "Made", {}, true, 0},
    {"Status 200 keeps a Location",
     "200 OK",
     "Status: 200\r\nLocation: /x\r\n",
     200,
     "OK",
     {{"Location", "/x"}},
     true,
     0},
    {"Location without Status",
     "200 OK",
     "Location: http://h/next\r\n",
     302,
     "Found",
     {{"Location", "http://h/next"}},
     true,
     0},
    {"Status beside Location",
     "200 OK",
     "Location: /x\r\nStatus: 301 Moved\r\n",
     301,
     "Moved",
     {{"Location", "/x"}},
     true,
     0},
    {"a status without a body", "200 OK", "Status: 304\r\n", 304, "Not Modified", {}, false, 0},
    {"the first of two decides",
     "200 OK",
     "Status: 404\r\nStatus: 500\r\n",
     404,
     "Not Found",
     {},
     true,
     1},
    {"not three digits", "200 OK", "Status: 40\r\nA: 1\r\n", 200, "OK", {{"A", "1"}}, true, 1},
    {"four digits", "200 OK", "Status: 4040 x\r\n", 200, "OK", {}, true, 1},
    {"words", "200 OK", "Status: Not Found\r\n", 200, "OK", {}, true, 1},
    {"empty", "200 OK", "Status:\r\n", 200, "OK", {}, true, 1},
    {"a Status that is no field line is dropped with the others",
     "200 OK",
     "Status: 404 a\rb\r\n",
     200,
     "OK",
     {},
     true,
     0},
    {"below 200",
     "200 OK",
     "Status: 101 Switching\r\nA: 1\r\n",
     500,
     "Internal Server Error",
     {{"Content-Type", "text/html"}},
     true,
     1,
     assembly_fault::status_refused},
    {"above 599",
     "200 OK",
     "Status: 600\r\n",
     500,
     "Internal Server Error",
     {{"Content-Type", "text/html"}},
     true,
     1,
     assembly_fault::status_refused},
    {"zero",
     "200 OK",
     "Status: 000\r\n",
     500,
     "Internal Server Error",
     {{"Content-Type", "text/html"}},
     true,
     1,
     assembly_fault::status_refused},
    // A module that chose its own status keeps it; the field still never goes out.
    {"the module's own status",
     "502 Bad Gateway",
     "Status: 200\r\n",
     502,
     "Bad Gateway",
     {},
     true,
     1},
    {"the module's own 503 and a Location",
     "503 Service Unavailable",
     "Location: /x\r\n",
     503,
     "Service Unavailable",
     {{"Location", "/x"}},
     true,
     0},
    {"Status in the body is body", "200 OK", "A: 1\r\n", 200, "OK", {{"A", "1"}}, true, 0},
};

TEST(AssembleResponse, AStatusFieldOfTheHeaderTextSetsTheStatus) {
    for (const auto& c : status_field_cases) {
        SCOPED_TRACE(c.why);
        // The body holds a line that looks like a Status field. No row expects 400, so reading the
        // field from the body would show up as a wrong status.
        auto response = assemble_response(framed(c.status_line, c.header, "\r\nStatus: 400\r\n"));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.reason, c.reason);
        EXPECT_EQ(response.fields, c.fields);
        EXPECT_EQ(response.fault, c.fault);
        EXPECT_EQ(response.notes.size(), c.notes);
        // After a fault the body is the host's error page, so it is compared just for responses
        // that keep the module's own.
        if (c.fault == assembly_fault::none) {
            EXPECT_EQ(response.body, c.body ? "Status: 400\r\n" : "");
        }
    }
}

TEST(AssembleResponse, AStatusFieldWithoutAHeaderRequestCountsToo) {
    module_output out;
    // Here header_sent stays false and the field comes from the written bytes. It is obeyed and
    // removed in the same way as one from the header text.
    out.written = "Status: 404\r\n\r\nbody";
    auto response = assemble_response(out);
    EXPECT_EQ(response.status, 404u);
    EXPECT_TRUE(response.fields.empty());
    EXPECT_EQ(response.body, "body");
}

// The parser checks the form and not the range: "099" gives 99 and "600" gives 600. Refusing such
// codes is left to assemble_response, which can then tell a refused status from an unreadable one.
// A blank or a tab may separate the reason.
TEST(ParseStatusField, ReadsTheCodeAndTheReason) {
    struct {
        const char* value;
        std::optional<unsigned> code;
        const char* reason;
    } const cases[] = {
        {"404", 404, ""},           {"404 Not Here", 404, "Not Here"},
        {"404\tTab", 404, "Tab"},   {"099 x", 99, "x"},
        {"600", 600, ""},           {"40", std::nullopt, ""},
        {"4040", std::nullopt, ""}, {"40x", std::nullopt, ""},
        {"", std::nullopt, ""},     {"-404", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto status = parse_status_field(c.value);
        // Fatal on failure, because both the code and the status are read next.
        ASSERT_EQ(status.has_value(), c.code.has_value()) << c.value;
        if (status) {
            EXPECT_EQ(status->code, *c.code) << c.value;
            EXPECT_EQ(status->reason, c.reason) << c.value;
        }
    }
}

TEST(HostErrorResponse, IsASmallHtmlPageAnd503SaysWhenToRetry) {
    auto page = host_error_response(413);
    EXPECT_EQ(page.status, 413u);
    EXPECT_EQ(page.fields, (std::vector<header_field>{{"Content-Type", "text/html"}}));
    EXPECT_NE(page.body.find("413 Content Too Large"), std::string::npos);

    // A 503 carries a second field after the Content-Type, telling clients to try again after one
    // second; the 413 page above has the Content-Type alone.
    auto busy = host_error_response(503);
    EXPECT_EQ(busy.fields.size(), 2u);
    EXPECT_EQ(busy.fields[1], (header_field{"Retry-After", "1"}));
}

}  // namespace
}  // namespace vexu::extension_host
