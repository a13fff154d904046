/*
 * Checks the bytes of framed pages and error pages and where their header part ends. Header lines
 * and body share one response stream; m_nHeaderEnd marks the split, and the helpers here cut the
 * stream at it. A framed page needs BeginPage, WritePageTitle and EndPage in that order, while
 * ReportDispatchError discards what is there and builds its page from the status in the block. The
 * last test sends both kinds of page through a host.
 */
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "frame/command_server.h"
#include "platform/class_library.h"
#include "support/test_host.h"
#include "test_extension.h"

namespace {

constexpr char kContentType[] = "Content-Type: text/html\r\n";
constexpr char kHead[] = "<html><head><title>Default MFC Web Server Extension</title></head><body>";
constexpr char kEnd[] = "</body></html>";

// Goes by m_nSize and needs no NUL in the buffer. The context must have a stream.
std::string Content(const CRequestContext& ctx) {
    return std::string(reinterpret_cast<const char*>(ctx.m_pResponse->m_pBuffer),
                       ctx.m_pResponse->m_nSize);
}

std::string Header(const CRequestContext& ctx) {
    return Content(ctx).substr(0, ctx.m_nHeaderEnd);
}

// The mark must not lie beyond the stream's size, or substr throws std::out_of_range. That would
// happen right after ResetOutput, which empties the stream but keeps the mark.
std::string Body(const CRequestContext& ctx) {
    return Content(ctx).substr(ctx.m_nHeaderEnd);
}

std::string MessageText(unsigned nId) {
    char szText[132];
    const int nLength = LoadMessageText(nId, szText, sizeof szText);
    EXPECT_GT(nLength, 0) << "message " << nId;
    return szText;
}

// The message as the error page must hold it: the class library's text with its
// argument (already escaped here) put in.
std::string Formatted(unsigned nId, const char* pszArgument) {
    // The loaded message is itself the format string, so its placeholder must fit the overload
    // called: a string here, an int in the other. snprintf keeps at most 255 bytes and the NUL,
    // the same limit the page's message has.
    const std::string strText = MessageText(nId);
    char szOut[256];
    std::snprintf(szOut, sizeof szOut, strText.c_str(), pszArgument);
    return szOut;
}

std::string Formatted(unsigned nId, int nArgument) {
    const std::string strText = MessageText(nId);
    char szOut[256];
    std::snprintf(szOut, sizeof szOut, strText.c_str(), nArgument);
    return szOut;
}

class PageFraming : public ::testing::Test {
  protected:
    // Members are built in the order of their declaration, so block is already zeroed when ctx is
    // built on its address; keep it declared first. The stream is put in by hand because no
    // request runs here.
    PageFraming() : ctx(&block) { ctx.m_pResponse = std::make_unique<CResponseStream>(4096); }

    TestExtension server;
    EXTENSION_CONTROL_BLOCK block{};
    CRequestContext ctx;
};

TEST_F(PageFraming, AFramedPageWithNothingOfItsOwnIs111Bytes) {
    server.BeginPage(&ctx);
    server.WritePageTitle(&ctx);
    server.EndPage(&ctx);
    // The Content-Type line is 25 bytes, the head with its title 72 and the end 14, together 111.
    EXPECT_EQ(ctx.m_pResponse->m_nSize, 111u);
    EXPECT_EQ(ctx.m_nHeaderEnd, 25u);
    EXPECT_EQ(Header(ctx), kContentType);
    EXPECT_EQ(Body(ctx), std::string(kHead) + kEnd);
}

// The mark is the stream's size after the latest header line: 11 + 8 = 19, then 19 + 4 = 23 after
// a null line that adds no text. Body text written before a header line therefore counts as
// header, so header lines have to come first.
TEST_F(PageFraming, HeaderLineMarkCoversEverythingWrittenSoFar) {
    ctx.WriteText("body first ");
    server.AddHeaderLine(&ctx, "X-A: 1\r\n");
    EXPECT_EQ(ctx.m_nHeaderEnd, 19u);
    ctx.WriteText("more");
    server.AddHeaderLine(&ctx, nullptr);
    EXPECT_EQ(ctx.m_nHeaderEnd, 23u);
    EXPECT_EQ(Content(ctx), "body first X-A: 1\r\nmore");

    // Emptying the stream keeps the mark; the next header line sets it anew.
    ctx.ResetOutput();
    EXPECT_EQ(ctx.m_nHeaderEnd, 23u);
    server.AddHeaderLine(&ctx, "X-B: 2\r\n");
    EXPECT_EQ(ctx.m_nHeaderEnd, 8u);

    // Without a stream nothing moves.
    CRequestContext bare(&block);
    // A value other than 0 shows that none of the four calls below touches the mark.
    bare.m_nHeaderEnd = 4;
    server.AddHeaderLine(&bare, "X-C: 3\r\n");
    server.BeginPage(&bare);
    server.WritePageTitle(&bare);
    server.EndPage(&bare);
    EXPECT_EQ(bare.m_nHeaderEnd, 4u);
    EXPECT_EQ(bare.m_pResponse, nullptr);
}

TEST_F(PageFraming, TitleComesFromTheOverridablePageTitle) {
    // The text goes to the context passed in, so this second server can write to the fixture's
    // stream. A null title comes out as an empty one.
    struct Titled : TestExtension {
        const char* PageTitle() const override { return pszTitle; }
        const char* pszTitle = nullptr;
    };
    Titled titled;
    titled.pszTitle = "Mine";
    titled.WritePageTitle(&ctx);
    titled.pszTitle = nullptr;
    titled.WritePageTitle(&ctx);
    EXPECT_EQ(Content(ctx),
              "<html><head><title>Mine</title></head><body>"
              "<html><head><title></title></head><body>");
    EXPECT_STREQ(server.PageTitle(), "Default MFC Web Server Extension");
}

// Codes without a row of their own, 0 among them, get the 200 OK line, so that line alone does not
// prove success.
TEST(StatusLine, EveryRowOfTheTableAndTheRest) {
    // Column: status code, the line sent.
    const std::pair<DWORD, const char*> cases[] = {
        {200, "200 OK"},
        {201, "201 Created"},
        {202, "202 Accepted"},
        {204, "204 No Content"},
        {302, "302 Moved Temporarily"},
        {301, "301 Moved Permanently"},
        {304, "304 Not Modified"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {501, "501 Not Implemented"},
        {502, "502 Bad Gateway"},
        {503, "503 Service Unavailable"},
        {405, "405 Method Not Allowed"},
        {0, "200 OK"},
        {409, "200 OK"},
        {0xFFFFFFFF, "200 OK"},
    };
    for (const auto& [dwCode, pszLine] : cases) {
        char szLine[64];
        // In a buffer full of x a missing NUL shows up; a zeroed one would hide it.
        std::memset(szLine, 'x', sizeof szLine);
        CCommandServer::BuildStatusLine(szLine, dwCode);
        EXPECT_STREQ(szLine, pszLine) << dwCode;
    }
}

// The page follows the status in the block, not the dispatch result. For 400 the argument is the
// query text, even an empty one, and the path info only if the query pointer is null; 501 uses the
// query alone. Without an argument the message goes out as loaded, its %s included.
TEST_F(PageFraming, ErrorPageForEveryStatus) {
    // Column: status, query text and path info in the block (null when absent),
    // the message expected and its argument as it must appear (escaped).
    struct Case {
        DWORD dwStatus;
        const char* pszQuery;
        const char* pszPathInfo;
        unsigned nMessage;
        std::optional<std::string> strText;  // absent: a number or no argument
        bool bNumber;
    };
    const Case cases[] = {
        {400, "a=<b>", "/p", MSG_BAD_REQUEST, "a=&lt;b&gt;", false},
        {400, nullptr, "/x'y\"", MSG_BAD_REQUEST, "/x&#39;y&quot;", false},
        {400, nullptr, nullptr, MSG_BAD_REQUEST, std::nullopt, false},
        {400, "", "/p", MSG_BAD_REQUEST, "", false},
        {401, "q", nullptr, MSG_UNAUTHORIZED, std::nullopt, false},
        {403, "q", nullptr, MSG_FORBIDDEN, std::nullopt, false},
        {404, "q", nullptr, MSG_NOT_FOUND, std::nullopt, false},
        {500, "q", nullptr, MSG_SERVER_ERROR, std::nullopt, false},
        {501, "Nope&x", "/p", MSG_NOT_IMPLEMENTED, "Nope&amp;x", false},
        {501, nullptr, "/p", MSG_NOT_IMPLEMENTED, std::nullopt, false},
        {200, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, true},
        {201, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, true},
        {202, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, true},
        {204, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, true},
        {301, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, true},
        {302, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, true},
        {304, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, true},
        {502, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, true},
        {503, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, true},
        {405, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, true},
        {0, "q", nullptr, MSG_HTTP_STATUS, std::nullopt, false},  // 0 formats nothing
    };
    for (const Case& c : cases) {
        // The block takes writable pointers, so each text is copied into a string that lives
        // through the call. Null stays null, as it means something other than an empty text.
        std::string strQuery = c.pszQuery != nullptr ? c.pszQuery : "";
        std::string strPath = c.pszPathInfo != nullptr ? c.pszPathInfo : "";
        block.dwHttpStatusCode = c.dwStatus;
        block.lpszQueryString = c.pszQuery != nullptr ? strQuery.data() : nullptr;
        block.lpszPathInfo = c.pszPathInfo != nullptr ? strPath.data() : nullptr;
        // What a handler wrote before the failure is thrown away.
        ctx.ResetOutput();
        // These lines are 14 + 11 = 25 bytes, just as long as the Content-Type line, so the
        // comparison of the header text below, not that of the mark, shows that they are gone.
        server.AddHeaderLine(&ctx, "X-Handler: 1\r\nX-More: 2\r\n");
        ctx.WriteText("handler body");

        ASSERT_TRUE(server.ReportDispatchError(&ctx, DISPATCH_FAILED)) << c.dwStatus;
        std::string strMessage;
        if (c.strText) {
            strMessage = Formatted(c.nMessage, c.strText->c_str());
        } else if (c.bNumber) {
            strMessage = Formatted(c.nMessage, static_cast<int>(c.dwStatus));
        } else {
            strMessage = MessageText(c.nMessage);
        }
        EXPECT_EQ(ctx.m_nHeaderEnd, 25u) << c.dwStatus;
        EXPECT_EQ(Header(ctx), kContentType) << c.dwStatus;
        EXPECT_EQ(Body(ctx), strMessage + kEnd) << c.dwStatus;
        EXPECT_EQ(block.dwHttpStatusCode, c.dwStatus);
    }
    // The numbered message really carries the number, and the bare one its %s.
    block.dwHttpStatusCode = 503;
    server.ReportDispatchError(&ctx, 0);
    EXPECT_NE(Body(ctx).find("503"), std::string::npos);
    block.dwHttpStatusCode = 400;
    block.lpszQueryString = nullptr;
    block.lpszPathInfo = nullptr;
    server.ReportDispatchError(&ctx, 0);
    EXPECT_NE(Body(ctx).find("%s"), std::string::npos);
}

// False means that no page was made. The mark stays at 0, so no header text is claimed either.
TEST_F(PageFraming, NoStreamNoErrorPage) {
    CRequestContext bare(&block);
    block.dwHttpStatusCode = 204;
    EXPECT_FALSE(server.ReportDispatchError(&bare, DISPATCH_NO_OUTPUT));
    EXPECT_EQ(bare.m_pResponse, nullptr);
    EXPECT_EQ(bare.m_nHeaderEnd, 0u);
}

TEST_F(PageFraming, ClientTextIsEscapedAndTheMessageCutAt255Bytes) {
    const std::string strFormat = MessageText(MSG_BAD_REQUEST);
    const std::size_t nArgumentAt = strFormat.find("%s");
    ASSERT_NE(nArgumentAt, std::string::npos);
    // An offset below 200 leaves at least 56 bytes of room, so nRoom - 6 below cannot wrap around
    // as an unsigned number.
    ASSERT_LT(nArgumentAt, 200u);
    const std::string strPrefix = strFormat.substr(0, nArgumentAt);

    // Column: the query text; the message expected.
    const std::size_t nRoom = 255 - nArgumentAt;  // bytes of argument that fit
    // Take a %s at offset 55, which leaves 200 bytes. After 198 plain bytes only &l of &lt; fits
    // and is dropped; after 195 the five bytes &quot lack their semicolon and go too. After 195
    // bytes &amp; ends exactly at the limit, and after 194 &quot; does.
    const std::pair<std::string, std::string> cases[] = {
        // Every markup character, escaped.
        {"<script>alert('x')</script>&\"",
         Formatted(MSG_BAD_REQUEST, "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;")},
        // Plain text longer than the room: cut at 255 bytes.
        {std::string(400, 'a'), strPrefix + std::string(nRoom, 'a')},
        // The cut falls inside an entity: the entity's start goes too.
        {std::string(nRoom - 2, 'a') + std::string(50, '<'),
         strPrefix + std::string(nRoom - 2, 'a')},
        {std::string(nRoom - 5, 'a') + std::string(50, '"'),
         strPrefix + std::string(nRoom - 5, 'a')},
        // The cut falls right after a whole entity: it stays.
        {std::string(nRoom - 5, 'a') + std::string(50, '&'),
         strPrefix + std::string(nRoom - 5, 'a') + "&amp;"},
        {std::string(nRoom - 6, 'a') + std::string(50, '"'),
         strPrefix + std::string(nRoom - 6, 'a') + "&quot;"},
    };
    for (const auto& [strQueryIn, strMessage] : cases) {
        std::string strQuery = strQueryIn;
        block.dwHttpStatusCode = 400;
        block.lpszQueryString = strQuery.data();
        ASSERT_TRUE(server.ReportDispatchError(&ctx, DISPATCH_BAD_PARAM_COUNT));
        const std::string strBody = Body(ctx);
        EXPECT_EQ(strBody, strMessage + kEnd) << strQueryIn;
        EXPECT_LE(strBody.size(), 255u + std::strlen(kEnd));
        // kEnd is markup itself, so it is taken off before the search for angle brackets.
        const std::string strMessageSent = strBody.substr(0, strBody.size() - std::strlen(kEnd));
        EXPECT_EQ(strMessageSent.find_first_of("<>"), std::string::npos);
    }

    // 501 takes the query text the same way.
    std::string strQuery(300, '>');
    // Escaping turns these 300 bytes into 1200, so the message is certain to be cut.
    block.dwHttpStatusCode = 501;
    block.lpszQueryString = strQuery.data();
    ASSERT_TRUE(server.ReportDispatchError(&ctx, DISPATCH_UNKNOWN_COMMAND));
    const std::string strBody = Body(ctx);
    ASSERT_GT(strBody.size(), std::strlen(kEnd));
    EXPECT_EQ(strBody.substr(0, strBody.size() - std::strlen(kEnd)).find('>'), std::string::npos);
    EXPECT_LE(strBody.size(), 255u + std::strlen(kEnd));
    EXPECT_NE(strBody.find("&gt;&gt;"), std::string::npos);
}

TEST(PageFramingThroughTheHost, FramedPageAndErrorPageAsSent) {
    TestExtension server;
    {
        TestHost host("GET", "Page");
        EXPECT_EQ(host.Run(), HSE_STATUS_SUCCESS);
        EXPECT_EQ(host.strStatusLine, "200 OK");
        EXPECT_EQ(host.strHeaderText, kContentType);
        // The blank line after the headers is a write of its own and counts neither in the header
        // text nor in Body(), so the total below is still 25 + 86 = 111.
        ASSERT_EQ(host.writes.size(), 2u);
        EXPECT_EQ(host.writes[0].strBytes, "\r\n");
        EXPECT_EQ(host.Body(), std::string(kHead) + kEnd);
        EXPECT_EQ(host.strHeaderText->size() + host.Body().size(), 111u);
    }
    {
        // An unknown name in the URL of a POST leads to 501, and the name comes back in the page,
        // escaped.
        TestHost host("POST", "Nope<i>", "x=1");
        EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
        EXPECT_EQ(host.strStatusLine, "501 Not Implemented");
        EXPECT_EQ(host.strHeaderText, kContentType);
        EXPECT_EQ(host.Body(), Formatted(MSG_NOT_IMPLEMENTED, "Nope&lt;i&gt;") + kEnd);
        EXPECT_EQ(host.Block().dwHttpStatusCode, 501u);
    }
}

}  // namespace
