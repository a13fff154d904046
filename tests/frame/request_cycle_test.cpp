/*
 * Drives whole requests through a scripted host and checks what the client and the web server get
 * to see. A served request passes the method check, the reading and trimming of its text, dispatch
 * to a handler, one header request, a CR LF write and the body writes, and the tests disturb these
 * steps in turn. The step that fails decides how much is still sent: a bare status line, an error
 * page or nothing more. The last tests call the entry points with no server object, a replaced one
 * and one that throws.
 */
#include "frame/command_server.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/class_library.h"
#include "support/test_host.h"
#include "test_extension.h"

namespace {

constexpr char kContentType[] = "Content-Type: text/html\r\n";
constexpr char kEnd[] = "</body></html>";

std::string MessageText(unsigned nId) {
    char szText[132];
    LoadMessageText(nId, szText, sizeof szText);
    return szText;
}

// Lists what was offered in every write, not what the host took. After a short write the rest is
// offered again, so pieces may overlap; Body() shows the text as it arrived.
std::vector<std::string> Offered(const TestHost& host) {
    std::vector<std::string> offered;
    for (const TestHost::Write& write : host.writes) {
        offered.push_back(write.strBytes);
    }
    return offered;
}

// The answer of a request refused before dispatch: the line of status 0.
void ExpectRefusedBeforeDispatch(const TestHost& host, const TestExtension& server,
                                 DWORD dwResult) {
    EXPECT_EQ(dwResult, HSE_STATUS_ERROR);
    EXPECT_EQ(host.nHeaderRequests, 1);
    // Status 0 has no line of its own and falls back to 200 OK, so the refusal shows in the
    // returned error and not in the line.
    EXPECT_EQ(host.strStatusLine, "200 OK");
    EXPECT_FALSE(host.strHeaderText.has_value());
    EXPECT_TRUE(host.writes.empty());
    EXPECT_TRUE(server.Calls().empty());
    // The value -100 stands as long as no dispatch has stored a result.
    EXPECT_EQ(server.nLastDispatch.load(), -100);
}

// The method is compared as a whole and without regard to case, so GETX is refused although it
// begins with GET.
TEST(RequestCycle, MethodsInAnyCaseAndTheRestRefused) {
    // Column: method; whether it is served.
    const std::pair<const char*, bool> cases[] = {
        {"GET", true},  {"get", true},   {"Get", true},  {"POST", true},  {"post", true},
        {"pOsT", true}, {"HEAD", false}, {"PUT", false}, {"GETX", false}, {"", false},
    };
    for (const auto& [pszMethod, bServed] : cases) {
        SCOPED_TRACE(pszMethod);
        TestExtension server;
        TestHost host(pszMethod, "Copyright", "");
        const DWORD dwResult = host.Run();
        if (!bServed) {
            // Told which methods there are: a header line, no body, no dispatch.
            EXPECT_EQ(dwResult, HSE_STATUS_ERROR);
            EXPECT_EQ(host.strStatusLine, "405 Method Not Allowed");
            EXPECT_EQ(host.strHeaderText, "Allow: GET, POST\r\n");
            // An answer made of header lines alone still gets its CR LF and one write of 0 bytes.
            EXPECT_EQ(Offered(host), (std::vector<std::string>{"\r\n", ""}));
            EXPECT_EQ(host.Block().dwHttpStatusCode, 405u);
            EXPECT_TRUE(server.Calls().empty());
            continue;
        }
        EXPECT_EQ(dwResult, HSE_STATUS_SUCCESS);
        ASSERT_EQ(server.Calls().size(), 1u);
        EXPECT_EQ(host.strStatusLine, "200 OK");
        EXPECT_EQ(host.strHeaderText, "");  // body only: empty header text, not none
        EXPECT_FALSE(host.bHeaderSizeGiven);
        EXPECT_EQ(Offered(host), (std::vector<std::string>{"\r\n", "copyright"}));
        EXPECT_EQ(host.Block().dwHttpStatusCode, 200u);
        EXPECT_EQ(host.events, (std::vector<std::string>{"header", "write", "write"}));
        for (const TestHost::Write& write : host.writes) {
            EXPECT_EQ(write.dwFlags, 0u);
        }
    }
}

// Trimming works from the end and never removes the first byte: three blanks leave one, and CR LF
// leaves CR. A tab stops it. The count stays at the length before trimming, so name=x with a
// blank, CR and LF gives 6 bytes of text and a count of 9.
TEST(RequestCycle, TrailingBlanksAreTrimmedAndTheCountKept) {
    // Column: method, query, body; the parameter text Default gets, its count.
    struct Case {
        const char* pszMethod;
        std::string strQuery;
        std::string strBody;
        std::string strParams;
        std::uint32_t nCount;
    };
    const Case cases[] = {
        {"POST", "", "name=x \r\n", "name=x", 9},
        {"POST", "", "   ", " ", 3},
        {"POST", "", "\r\n", "\r", 2},
        {"POST", "", "a\tb\t", "a\tb\t", 4},  // only blanks, CR and LF go
        {"POST", "", " \r\n x \n\n", " \r\n x", 8},
        {"GET", "name=x \r\n", "", "name=x", 9},
        {"GET", "name=x&y=  ", "", "name=x&y=", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszMethod + (" " + c.strQuery + c.strBody));
        TestExtension server;
        TestHost host(c.pszMethod, c.strQuery, c.strBody);
        EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
        const auto calls = server.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].strParams, c.strParams);
        EXPECT_EQ(calls[0].nCount, c.nCount);
    }
    // A GET is trimmed in the host's own text.
    TestExtension server;
    TestHost host("GET", "name=x \r\n");
    host.Run();
    // Each of the 3 trimmed bytes must have become a NUL, not just the first. The literal's own
    // NUL is the tenth byte compared.
    EXPECT_EQ(std::memcmp(host.QueryBuffer(), "name=x\0\0\0", 10), 0);
}

TEST(RequestCycle, BodySplitBetweenTheBlockAndReadClient) {
    const std::string strBody = "name=srv&field=value&more=1";
    // Column: bytes in the block, most bytes per ReadClient; the sizes asked for.
    struct Case {
        std::size_t nAvailable;
        std::size_t nChunk;
        std::vector<DWORD> reads;
    };
    // Each read asks for all that is still missing. With 5 of the 27 bytes in the block and at
    // most 10 per call, the requests are for 22, 12 and 2 bytes; with the whole body in the block
    // there is no read.
    const Case cases[] = {
        {strBody.size(), TestHost::kAll, {}},
        {0, TestHost::kAll, {27}},
        {5, TestHost::kAll, {22}},
        {5, 10, {22, 12, 2}},
        {0, 1, {}},  // filled below: one byte at a time
    };
    // A copy, because the expected reads of the last row are filled in here: 27 requests, for 27
    // bytes down to 1.
    for (Case c : cases) {
        if (c.nChunk == 1) {
            for (DWORD i = 27; i > 0; --i) {
                c.reads.push_back(i);
            }
        }
        SCOPED_TRACE(c.nAvailable);
        TestExtension server;
        TestHost host("POST", "", strBody);
        host.nAvailable = c.nAvailable;
        host.nReadChunk = c.nChunk;
        EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
        EXPECT_EQ(host.readRequests, c.reads);
        const auto calls = server.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].strParams, strBody);
        EXPECT_EQ(calls[0].nCount, strBody.size());
        EXPECT_EQ(host.Body(), strBody);
    }
}

TEST(RequestCycle, FailingReadClientRefusesTheRequest) {
    for (int nFailAt : {0, 1}) {
        TestExtension server;
        TestHost host("POST", "", "name=srv&a=b");
        host.nAvailable = 2;
        host.nReadChunk = 4;
        // Of the 12 bytes 2 are in the block, so the first read asks for 10 and, once 4 have come,
        // the second for 6. The failing read is not repeated, and the part that arrived is not
        // dispatched.
        host.nReadFailsAt = nFailAt;
        const DWORD dwResult = host.Run();
        ExpectRefusedBeforeDispatch(host, server, dwResult);
        EXPECT_EQ(host.readRequests.size(), static_cast<std::size_t>(nFailAt + 1));
        EXPECT_EQ(host.Block().dwHttpStatusCode, 0u);
    }
}

// A client that sends less than it declared does not fail the request. Trimming starts at the last
// byte that arrived, not at the declared end, or the two blanks after ab would survive. The count
// is still the declared length, 10 for a text of 2 bytes, so a handler must not take it for the
// length of its text.
TEST(RequestCycle, ClientStoppingShortIsTrimmedFromWhatArrived) {
    // Column: body sent, declared length, bytes in the block; parameter text.
    struct Case {
        std::string strSent;
        DWORD dwDeclared;
        std::size_t nAvailable;
        std::string strParams;
    };
    const Case cases[] = {
        {"ab  ", 10, 1, "ab"},
        {"name=x \r\n", 64, 0, "name=x"},
        {"name=x", 4096, 6, "name=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strSent);
        TestExtension server;
        TestHost host("POST", "", c.strSent);
        host.dwDeclaredLength = c.dwDeclared;
        host.nAvailable = c.nAvailable;
        EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
        ASSERT_FALSE(host.readRequests.empty());
        // The first read asks for the declared length less the bytes at hand, 10 - 1 = 9 in the
        // first row.
        EXPECT_EQ(host.readRequests.front(), c.dwDeclared - c.nAvailable);
        const auto calls = server.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].strParams, c.strParams);
        EXPECT_EQ(calls[0].nCount, c.dwDeclared);
        EXPECT_EQ(host.Body(), c.strParams);
    }
}

TEST(RequestCycle, BodyLengthNotGivenOrTooLargeForMemory) {
    {
        TestExtension server;
        TestHost host("POST", "", "name=x");
        // One more byte for a NUL would make this length wrap to 0 in 32 bits. The request ends
        // before the first read, with a bare 500.
        host.dwDeclaredLength = 0xFFFFFFFFu;
        host.nAvailable = 0;
        EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
        EXPECT_TRUE(host.readRequests.empty());
        EXPECT_TRUE(server.Calls().empty());
        EXPECT_EQ(host.strStatusLine, "500 Internal Server Error");
        EXPECT_FALSE(host.strHeaderText.has_value());
        EXPECT_TRUE(host.writes.empty());
        EXPECT_EQ(host.Block().dwHttpStatusCode, 500u);
    }
    {
        TestExtension server;
        TestHost host("POST", "", std::string(5000, 'x'));
        host.nAvailable = 100;
        DWORD dwResult = 0;
        {
            // 5001 is the declared 5000 bytes plus one. Without the buffer no read is made,
            // although 100 bytes are already at hand.
            const ScopedNothrowNewFailure failure(5001);  // the body's buffer, not the stream
            dwResult = host.Run();
        }
        EXPECT_EQ(dwResult, HSE_STATUS_ERROR);
        EXPECT_TRUE(host.readRequests.empty());
        EXPECT_TRUE(server.Calls().empty());
        EXPECT_EQ(host.strStatusLine, "500 Internal Server Error");
        EXPECT_FALSE(host.strHeaderText.has_value());
        EXPECT_EQ(host.Block().dwHttpStatusCode, 500u);
    }
}

TEST(RequestCycle, HostHandingInMoreThanTheBodyIsClamped) {
    TestExtension server;
    TestHost host("POST", "", "name=srv&extra");
    // Only the first 8 of the 14 bytes sent belong to the request. Without the clamp the number
    // still missing, 8 - 14, would become a huge unsigned value.
    host.dwDeclaredLength = 8;
    EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
    const auto calls = server.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].strParams, "name=srv");
    EXPECT_TRUE(host.readRequests.empty());
}

TEST(RequestCycle, HeaderRequestFailure) {
    // A reset connection counts as sent: CR LF and the body follow.
    {
        TestExtension server;
        TestHost host("GET", "Copyright");
        host.nHeaderErrno = WSAECONNRESET;
        EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
        EXPECT_EQ(Offered(host), (std::vector<std::string>{"\r\n", "copyright"}));
        EXPECT_EQ(host.Block().dwHttpStatusCode, 200u);
    }
    // Any other error ends the request.
    for (int nError : {EPIPE, 10053, ERROR_INVALID_PARAMETER}) {
        TestExtension server;
        TestHost host("GET", "Copyright");
        host.nHeaderErrno = nError;
        EXPECT_EQ(host.Run(), HSE_STATUS_ERROR) << nError;
        // The header request is not tried again, and without it the body is held back as well.
        EXPECT_EQ(host.nHeaderRequests, 1);
        EXPECT_TRUE(host.writes.empty());
        EXPECT_EQ(host.Block().dwHttpStatusCode, 500u);
    }
}

TEST(RequestCycle, WhatIsSentForEachShapeOfAnswer) {
    // Column: query (a command), status line, header text (absent: none), the
    // writes offered in order.
    struct Case {
        const char* pszQuery;
        const char* pszStatus;
        std::optional<std::string> strHeader;
        std::vector<std::string> writes;
    };
    // An untouched stream gives a status line with no header text and no write. Once something is
    // in the stream, CR LF and one body write follow, even for a body of 0 bytes. A body without
    // header lines makes the header text empty, not absent.
    const Case cases[] = {
        {"Silent", "200 OK", std::nullopt, {}},
        {"HeaderOnly", "200 OK", "X-Test: 1\r\n", {"\r\n", ""}},
        {"Copyright", "200 OK", "", {"\r\n", "copyright"}},
        {"ListServer",
         "200 OK",
         kContentType,
         {"\r\n",
          "<html><head><title>Default MFC Web Server Extension</title></head><body>"
          "listing</body></html>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszQuery);
        TestExtension server;
        TestHost host("GET", c.pszQuery);
        EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
        EXPECT_EQ(host.nHeaderRequests, 1);
        EXPECT_EQ(host.strStatusLine, c.pszStatus);
        EXPECT_EQ(host.strHeaderText, c.strHeader);
        EXPECT_EQ(Offered(host), c.writes);
        EXPECT_EQ(host.Block().dwHttpStatusCode, 200u);
    }
}

TEST(RequestCycle, WriteLimitAndHostsThatTakeLess) {
    const std::string strBody = "0123456789";
    // Column: write limit, most bytes the host takes per call, which call fails
    // (-1: none); the body pieces offered, the result.
    struct Case {
        std::uint32_t nLimit;
        std::size_t nTakes;
        int nFailAt;
        std::vector<std::string> pieces;
        DWORD dwResult;
    };
    // The failing call is counted from the CR LF, which is call 0, so 2 means the second body
    // piece. With a limit of 4 and a host that takes 3, each piece starts at the first byte not
    // yet taken: 0123 at offset 0, 3456 at 3, 6789 at 6 and 9 at 9.
    const Case cases[] = {
        {0, TestHost::kAll, -1, {"0123456789"}, HSE_STATUS_SUCCESS},
        {4, TestHost::kAll, -1, {"0123", "4567", "89"}, HSE_STATUS_SUCCESS},
        {10, TestHost::kAll, -1, {"0123456789"}, HSE_STATUS_SUCCESS},
        {100, TestHost::kAll, -1, {"0123456789"}, HSE_STATUS_SUCCESS},
        {4, 3, -1, {"0123", "3456", "6789", "9"}, HSE_STATUS_SUCCESS},
        {4, 0, -1, {"0123"}, HSE_STATUS_ERROR},  // takes nothing: no endless loop
        {4, TestHost::kAll, 2, {"0123", "4567"}, HSE_STATUS_ERROR},
        {0, TestHost::kAll, 1, {"0123456789"}, HSE_STATUS_ERROR},
        {0, TestHost::kAll, 0, {}, HSE_STATUS_ERROR},  // the CR LF fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.nLimit << " " << c.nTakes << " " << c.nFailAt);
        TestExtension server;
        server.nWriteLimitToSet = c.nLimit;
        server.strBodyToWrite = strBody;
        TestHost host("GET", "Chunked");
        host.nWriteTakes = c.nTakes;
        host.nWriteFailsAt = c.nFailAt;
        EXPECT_EQ(host.Run(), c.dwResult);
        std::vector<std::string> pieces = Offered(host);
        ASSERT_FALSE(pieces.empty());
        EXPECT_EQ(pieces.front(), "\r\n");
        pieces.erase(pieces.begin());
        EXPECT_EQ(pieces, c.pieces);
        // Bytes offered twice must arrive once, so the joined text is compared as well as the
        // pieces.
        if (c.dwResult == HSE_STATUS_SUCCESS) {
            EXPECT_EQ(host.Body(), strBody);
        } else {
            EXPECT_EQ(host.Block().dwHttpStatusCode, 500u);
        }
    }
    // An empty body: one write of 0 bytes without a limit, none with one.
    for (std::uint32_t nLimit : {0u, 4u}) {
        TestExtension server;
        server.nWriteLimitToSet = nLimit;
        TestHost host("GET", "Chunked");
        EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
        EXPECT_EQ(host.strHeaderText, "X-Chunked: 1\r\n");
        const std::vector<std::string> expected =
            nLimit == 0 ? std::vector<std::string>{"\r\n", ""} : std::vector<std::string>{"\r\n"};
        EXPECT_EQ(Offered(host), expected);
    }
}

// The three kinds of exception are caught during dispatch and turned into the same result, so the
// request goes on to send an error page.
TEST(RequestCycle, ThrowingHandlerGetsTheServerErrorPage) {
    for (auto kind : {TestExtension::ThrowKind::HeapException,
                      TestExtension::ThrowKind::StdException, TestExtension::ThrowKind::Int}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TestExtension server;
        server.throwKind = kind;
        TestHost host("GET", "Fail");
        EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
        EXPECT_EQ(server.nLastDispatch.load(), DISPATCH_FAILED);
        EXPECT_EQ(host.strStatusLine, "500 Internal Server Error");
        EXPECT_EQ(host.strHeaderText, kContentType);
        EXPECT_EQ(host.Body(), MessageText(MSG_SERVER_ERROR) + kEnd);
        EXPECT_EQ(host.Block().dwHttpStatusCode, 500u);
        // An exception thrown by pointer has to be deleted by whoever catches it; a count above 0
        // would mean that one was left over.
        EXPECT_EQ(CountedException::nLive, 0);
    }
}

TEST(RequestCycle, DispatchFailuresAnsweredWithTheirStatus) {
    // Column: method, query, body; status line.
    struct Case {
        const char* pszMethod;
        const char* pszQuery;
        const char* pszBody;
        const char* pszStatus;
    };
    const Case cases[] = {
        {"GET", "ListServer&x", "", "400 Bad Request"},
        {"GET", "Typed", "", "400 Bad Request"},
        {"POST", "Nope", "x=1", "501 Not Implemented"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszQuery);
        TestExtension server;
        TestHost host(c.pszMethod, c.pszQuery, c.pszBody);
        EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
        EXPECT_EQ(host.strStatusLine, c.pszStatus);
        EXPECT_EQ(host.strHeaderText, kContentType);
        EXPECT_EQ(host.Body().substr(host.Body().size() - 14), kEnd);
        // The first three characters of the line are the code, which must agree with the status
        // left in the block.
        EXPECT_EQ(std::to_string(host.Block().dwHttpStatusCode), std::string(c.pszStatus, 3));
    }
}

TEST(RequestCycle, StatusSetByTheHandler) {
    // Dispatch succeeded: the handler's status makes the line; the block ends at 200.
    // Column: status set; status line.
    const std::pair<DWORD, const char*> cases[] = {
        {503, "503 Service Unavailable"},
        {404, "404 Not Found"},
        {409, "200 OK"},
    };
    for (const auto& [dwStatus, pszLine] : cases) {
        TestExtension server;
        server.nStatusToSet = dwStatus;
        TestHost host("GET", "Status");
        EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
        EXPECT_EQ(host.strStatusLine, pszLine);
        EXPECT_EQ(host.Body(), "status");
        // The line was made from the handler's status before the block was set to 200; in the
        // other order the client would not see that status.
        EXPECT_EQ(host.Block().dwHttpStatusCode, 200u);
    }
    // Set, then failed: the status and the result stay; the page names the status.
    TestExtension server;
    // With the status untouched, the same exception gives 500 and an error result, as in
    // ThrowingHandlerGetsTheServerErrorPage. A status set by the handler is kept, and the failure
    // then changes neither the line nor the result.
    server.nStatusToSet = 503;
    server.throwKind = TestExtension::ThrowKind::StdException;
    TestHost host("GET", "Fail");
    EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
    EXPECT_EQ(host.strStatusLine, "503 Service Unavailable");
    char szMessage[256];
    std::snprintf(szMessage, sizeof szMessage, MessageText(MSG_HTTP_STATUS).c_str(), 503);
    EXPECT_EQ(host.Body(), std::string(szMessage) + kEnd);
}

TEST(RequestCycle, EmissionSwitchesOfTheContext) {
    {
        TestExtension server;
        TestHost host("GET", "Quiet");
        EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
        // Neither the header request nor a write is made, yet the request counts as served.
        EXPECT_TRUE(host.events.empty());
        EXPECT_EQ(host.Block().dwHttpStatusCode, 200u);
    }
    {
        TestExtension server;
        // The handler's value replaces the plain success result; this one tells the web server to
        // keep the connection open.
        server.nResultToSet = static_cast<std::int32_t>(HSE_STATUS_SUCCESS_AND_KEEP_CONN);
        TestHost host("GET", "Override");
        EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS_AND_KEEP_CONN);
        EXPECT_EQ(host.Body(), "override");
    }
    {
        TestExtension server;
        // A refusal by the server object ends like a failed read: the status stays 0 and no
        // handler runs.
        server.bRefuse = true;
        TestHost host("GET", "Copyright");
        const DWORD dwResult = host.Run();
        ExpectRefusedBeforeDispatch(host, server, dwResult);
        EXPECT_EQ(host.Block().dwHttpStatusCode, 0u);
    }
}

TEST(RequestCycle, OutOfMemoryAfterTheHandlerIsABare500) {
    // The error page cannot be written, or the full buffer cannot take its NUL.
    for (const char* pszQuery : {"FailAndStarve", "Fill"}) {
        SCOPED_TRACE(pszQuery);
        TestExtension server;
        server.bInstrumented = true;
        TestHost host("GET", pszQuery);
        // The handler has already run, but its answer is given up. The status line can still go
        // out, so the one header request carries 500 and no header text.
        EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
        EXPECT_EQ(server.Calls().size(), 1u);
        EXPECT_EQ(host.nHeaderRequests, 1);
        EXPECT_EQ(host.strStatusLine, "500 Internal Server Error");
        EXPECT_FALSE(host.strHeaderText.has_value());
        EXPECT_TRUE(host.writes.empty());
        EXPECT_EQ(host.Block().dwHttpStatusCode, 500u);
    }
}

TEST(RequestCycle, ExceptionAfterTheHeaderRequestSendsNoSecondOne) {
    // Throws when the body is due, after the header request and the CR LF have gone out.
    struct ThrowingBody : TestExtension {
        bool WriteResponseBody(CRequestContext*, const void*, std::uint32_t,
                               std::uint32_t) override {
            throw std::runtime_error("body");
        }
    };
    ThrowingBody server;
    TestHost host("GET", "Copyright");
    EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
    EXPECT_EQ(host.nHeaderRequests, 1);
    // A line already sent cannot be taken back: the client has seen 200 OK, while the block and
    // the result report the error to the web server.
    EXPECT_EQ(host.strStatusLine, "200 OK");
    EXPECT_EQ(Offered(host), std::vector<std::string>{"\r\n"});
    EXPECT_EQ(host.Block().dwHttpStatusCode, 500u);
}

TEST(RequestCycle, HostGivingNoMethodOrNoQueryText) {
    {
        TestExtension server;
        TestHost host("GET", "Copyright");
        // A null method is answered like one that is not served.
        host.Block().lpszMethod = nullptr;
        EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
        EXPECT_EQ(host.strStatusLine, "405 Method Not Allowed");
        EXPECT_EQ(host.strHeaderText, "Allow: GET, POST\r\n");
        EXPECT_TRUE(server.Calls().empty());
    }
    // No text at all names no command, not even the default one.
    TestExtension server;
    TestHost host("GET", "");
    // Null and empty differ: an empty GET query ends in DISPATCH_BAD_PARAM_COUNT, as the dispatch
    // tests show, a null one in DISPATCH_UNKNOWN_COMMAND.
    host.Block().lpszQueryString = nullptr;
    EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
    EXPECT_EQ(server.nLastDispatch.load(), DISPATCH_UNKNOWN_COMMAND);
    EXPECT_TRUE(server.Calls().empty());
    EXPECT_EQ(host.strStatusLine, "501 Not Implemented");
}

TEST(EntryPoints, WithoutAServerObject) {
    for (bool bHadOne : {false, true}) {
        if (bHadOne) {
            TestExtension gone;
        }
        // In the second round a server object has come and gone. Its end must leave the global
        // pointer null, or the entry points would call a dead object.
        ASSERT_EQ(g_pCommandServer, nullptr);
        TestHost host("GET", "Copyright");
        // A start value other than 500 shows that the status is written even with no server object
        // to do it.
        host.Block().dwHttpStatusCode = 123;
        EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
        EXPECT_EQ(host.Block().dwHttpStatusCode, 500u);
        EXPECT_TRUE(host.events.empty());

        EXPECT_EQ(TerminateExtension(0), TRUE);
        HSE_VERSION_INFO version;
        // The 0xAB pattern reveals a write of zeros too, so the comparison below proves that the
        // failing call leaves the structure alone.
        std::memset(&version, 0xAB, sizeof version);
        HSE_VERSION_INFO untouched;
        std::memcpy(&untouched, &version, sizeof version);
        EXPECT_EQ(GetExtensionVersion(&version), FALSE);
        EXPECT_EQ(std::memcmp(&version, &untouched, sizeof version), 0);
    }
}

TEST(EntryPoints, AnObjectThatIsNoLongerTheServerRefuses) {
    TestExtension older;
    {
        // The newest object is the server; when it goes there is none.
        TestExtension newer;
    }
    ASSERT_EQ(g_pCommandServer, nullptr);
    TestHost host("GET", "Copyright");
    // The member is called directly, since the global pointer no longer leads to this object.
    // Being replaced is final: when the newer object goes, the older one does not take its place
    // again and refuses requests.
    const DWORD dwResult = older.HttpExtensionProc(&host.Block());
    ExpectRefusedBeforeDispatch(host, older, dwResult);
    // With a null block there is nowhere to put a status, so the error result is the whole answer.
    EXPECT_EQ(older.HttpExtensionProc(nullptr), HSE_STATUS_ERROR);
}

TEST(EntryPoints, HandedToTheServerObject) {
    TestExtension server;
    EXPECT_EQ(g_pCommandServer, &server);
    HSE_VERSION_INFO version;
    std::memset(&version, 0xAB, sizeof version);
    EXPECT_EQ(GetExtensionVersion(&version), TRUE);
    // The high word is the major version and the low word the minor one, here 4 and 0.
    EXPECT_EQ(version.dwExtensionVersion, 0x00040000u);
    // The structure was filled with 0xAB, so an empty description means that its NUL was really
    // written.
    EXPECT_STREQ(version.lpszExtensionDesc, "");
    EXPECT_EQ(TerminateExtension(1), TRUE);
    // The table lock is still there after the TerminateExtension call above.
    ASSERT_NE(server.m_pTableLock, nullptr);
    EXPECT_EQ(server.m_chDelimiter, '&');
}

TEST(EntryPoints, NoExceptionReachesTheWebServer) {
    // The overrides throw two standard exceptions and an int, so catching std::exception alone
    // would not be enough.
    struct Throwing : TestExtension {
        DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK*) override {
            throw std::runtime_error("override failed");
        }
        BOOL GetExtensionVersion(HSE_VERSION_INFO*) override { throw std::bad_alloc(); }
        BOOL TerminateExtension(DWORD) override { throw 1; }
    };
    Throwing server;
    TestHost host("GET", "Copyright");
    EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
    EXPECT_EQ(host.Block().dwHttpStatusCode, 500u);
    HSE_VERSION_INFO version{};
    EXPECT_EQ(GetExtensionVersion(&version), FALSE);
    // Ending reports TRUE even after an exception, while the version call before it reports FALSE;
    // both match the results without a server object.
    EXPECT_EQ(TerminateExtension(0), TRUE);
}

}  // namespace
