/*
 * Checks how the text of a request becomes one handler call or one error code. The command comes
 * from the explicit field, the start of a GET query or the URL query of a POST, and the row found
 * for it decides which arguments are built. Some tests send a request through a TestHost and read
 * back what the server recorded; others call FindCommand and BuildArguments directly.
 */
#include "frame/command_table.h"

#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "frame/command_server.h"
#include "support/test_host.h"
#include "test_extension.h"

namespace {

// Either no handler ran or the one that ran takes no parameters; an empty string would mean a text
// of no length.
constexpr std::optional<std::string> kNone = std::nullopt;

// For a handler that takes the text, the count covers the whole GET query or POST body before
// cutting and trimming: Default?name=srv with a blank, CR and LF is 7 + 1 + 8 + 3 = 19, though the
// handler sees 8 bytes.
TEST(Dispatch, SelectionOfTheCommandAndItsParameters) {
    // Columns: method, URL query, body, form-data delimiter; the handler reached
    // ("" for none), the parameter text it got (kNone: none), its byte count, and
    // what dispatch returned.
    struct Case {
        const char* pszMethod;
        std::string strQuery;
        std::string strBody;
        char chDelimiter;
        std::string strHandler;
        std::optional<std::string> strParams;
        std::uint32_t nCount;
        int nResult;
    };
    // A GET that starts with no known command falls back to the default row with its whole text,
    // while a POST with an unknown name in its URL is refused. The explicit field in a POST body
    // wins over the URL. A command without parameters tolerates a closing '?', but neither text
    // after it nor a trailing '&'.
    const Case cases[] = {
        // No command named: the default row's handler with the whole text.
        {"GET", "name=srv&a=b", "", '&', "Default", "name=srv&a=b", 12, DISPATCH_OK},
        {"GET", "name=srv", "", '&', "Default", "name=srv", 8, DISPATCH_OK},
        {"GET", "Nope&x=1", "", '&', "Default", "Nope&x=1", 8, DISPATCH_OK},
        {"GET", "", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        {"GET", "?", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        // A leading command name, ended by '?' or the delimiter.
        {"GET", "Default?name=srv", "", '&', "Default", "name=srv", 16, DISPATCH_OK},
        {"GET", "default&name=srv", "", '&', "Default", "name=srv", 16, DISPATCH_OK},
        {"GET", "Default?name=srv \r\n", "", '&', "Default", "name=srv", 19, DISPATCH_OK},
        {"GET", "Default", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        {"GET", "Default?", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        {"GET", "ListServer", "", '&', "ListServer", kNone, 0, DISPATCH_OK},
        {"GET", "LISTSERVER", "", '&', "ListServer", kNone, 0, DISPATCH_OK},
        {"GET", "ListServer?", "", '&', "ListServer", kNone, 0, DISPATCH_OK},
        {"GET", "listserver&x", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        {"GET", "ListServer&", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        {"GET", "ListServer?x", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        {"GET", "a=b?ListServer", "", '&', "Default", "a=b?ListServer", 14, DISPATCH_OK},
        // The explicit command field.
        {"GET", "MfcISAPICommand=Copyright", "", '&', "Copyright", kNone, 0, DISPATCH_OK},
        {"GET", "mfcisapicommand=Default&name=srv", "", '&', "Default", "name=srv", 32,
         DISPATCH_OK},
        {"GET", "MfcISAPICommand=Nope&name=srv", "", '&', "Default",
         "MfcISAPICommand=Nope&name=srv", 29, DISPATCH_OK},
        {"GET", "MfcISAPICommand=", "", '&', "Default", "MfcISAPICommand=", 16, DISPATCH_OK},
        {"GET", "MfcISAPICommand=&ListServer", "", '&', "Default", "MfcISAPICommand=&ListServer",
         27, DISPATCH_OK},
        {"GET", "MfcISAPICommand=Copyright&", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        {"GET", "XMfcISAPICommand=Copyright", "", '&', "Default", "XMfcISAPICommand=Copyright", 26,
         DISPATCH_OK},
        {"POST", "", "MfcISAPICommand=ListServer", '&', "ListServer", kNone, 0, DISPATCH_OK},
        {"POST", "Copyright", "MfcISAPICommand=ListServer", '&', "ListServer", kNone, 0,
         DISPATCH_OK},
        // POST: the URL query names the command, the body is its parameter text.
        {"POST", "", "name=srv&a=b", '&', "Default", "name=srv&a=b", 12, DISPATCH_OK},
        {"POST", "", "name=srv&a=b \r\n", '&', "Default", "name=srv&a=b", 15, DISPATCH_OK},
        {"POST", "Default", "name=srv", '&', "Default", "name=srv", 8, DISPATCH_OK},
        {"POST", "ListServer", "", '&', "ListServer", kNone, 0, DISPATCH_OK},
        {"POST", "ListServer", "a=b", '&', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        {"POST", "Nope", "x=1", '&', "", kNone, 0, DISPATCH_UNKNOWN_COMMAND},
        {"POST", "name=srv", "x=1", '&', "", kNone, 0, DISPATCH_UNKNOWN_COMMAND},
        {"POST", "", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        // Another delimiter: '&' is then an ordinary character.
        {"GET", "ListServer;x", "", ';', "", kNone, 0, DISPATCH_BAD_PARAM_COUNT},
        {"GET", "ListServer&x", "", ';', "Default", "ListServer&x", 12, DISPATCH_OK},
        {"GET", "MfcISAPICommand=Default;a&b", "", ';', "Default", "a&b", 27, DISPATCH_OK},
        // A command of the base class's table.
        {"GET", "Inherited", "", '&', "Inherited", kNone, 0, DISPATCH_OK},
        // Rows the frame does not support are refused, their handler never runs.
        {"GET", "Typed", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM},
        {"GET", "Typed&5", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM},
        {"GET", "Misplaced", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM},
        {"GET", "Unknown", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM},
        {"GET", "Described", "", '&', "", kNone, 0, DISPATCH_BAD_PARAM},
        // A description row is not a command of its own.
        {"GET", "a b", "", '&', "Default", "a b", 3, DISPATCH_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszMethod) + " ?" + c.strQuery + " body " + c.strBody +
                     " delimiter " + c.chDelimiter);
        TestExtension server(c.chDelimiter);
        TestHost host(c.pszMethod, c.strQuery, c.strBody);
        const DWORD dwResult = host.Run();
        EXPECT_EQ(server.nLastDispatch.load(), c.nResult);
        const auto calls = server.Calls();
        // With no handler expected there is no call to look at, so the row ends here with the
        // error result.
        if (c.strHandler.empty()) {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(dwResult, HSE_STATUS_ERROR);
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].strHandler, c.strHandler);
        EXPECT_EQ(calls[0].strParams, c.strParams);
        EXPECT_EQ(calls[0].nCount, c.nCount);
        EXPECT_EQ(dwResult, HSE_STATUS_SUCCESS);
        EXPECT_EQ(host.strStatusLine, "200 OK");
    }
}

TEST(Dispatch, ParameterTextLiesInTheRequestsOwnText) {
    TestExtension server;
    TestHost host("GET", "Default?name=srv");
    host.Run();
    // The handler wrote its text back; it was cut out of the host's query string.
    EXPECT_EQ(host.Body(), "name=srv");
    // Splitting overwrites the '?' at index 7 with a NUL. The buffer then holds two strings, the
    // command at 0 and the parameters at 8, so the host's text is changed by the request.
    EXPECT_STREQ(host.QueryBuffer(), "Default");
    EXPECT_STREQ(host.QueryBuffer() + 8, "name=srv");
}

// A null name with a null handler asks for the default command, and a null name with a handler
// asks for that handler's row. Names match without regard to case, in the base class's table too.
TEST(Dispatch, FindCommandWalksTheTablesAndKnowsTheDefault) {
    TestExtension server;
    const CommandEntry sentinel{};
    // Starting from a non-null address shows that the search clears the pointer and does not
    // merely leave it alone.
    const CommandEntry* pDescription = &sentinel;
    const CommandEntry* pDefault = server.FindCommand(nullptr, nullptr, &pDescription);
    ASSERT_NE(pDefault, nullptr);
    EXPECT_STREQ(pDefault->pszName, "Default");
    EXPECT_STREQ(pDefault->pszArgKinds, kArgsRaw);  // the row with kinds, not the default row
    EXPECT_EQ(pDescription, nullptr);

    const CommandEntry* pDescribed = server.FindCommand("described", nullptr, &pDescription);
    ASSERT_NE(pDescribed, nullptr);
    ASSERT_NE(pDescription, nullptr);
    // A description row has no handler, so finding it by name would give a command that cannot be
    // called.
    EXPECT_EQ(pDescription->pfnHandler, nullptr);
    EXPECT_EQ(server.FindCommand("a b", nullptr, nullptr), nullptr);
    EXPECT_EQ(server.FindCommand("", nullptr, nullptr), nullptr);
    EXPECT_NE(server.FindCommand("INHERITED", nullptr, nullptr), nullptr);
    EXPECT_EQ(server.FindCommand(nullptr, pDefault->pfnHandler, nullptr), pDefault);

    // The base class has no table at all.
    CCommandServer base('&');
    EXPECT_EQ(base.GetCommandTable(), nullptr);
    EXPECT_EQ(base.FindCommand("Default", nullptr, nullptr), nullptr);
    EXPECT_EQ(base.FindCommand(nullptr, nullptr, nullptr), nullptr);
}

// Calls the argument builder without a request. A null text and an empty one differ: kArgsNone
// accepts only null, kArgsRaw needs a pointer but takes one to an empty text.
TEST(Dispatch, ArgumentsForEachKind) {
    EXTENSION_CONTROL_BLOCK block{};
    CRequestContext ctx(&block);
    // 42 has nothing to do with the 3 bytes of szText, so finding it in nCount shows that the
    // count is taken from the context and not measured.
    ctx.m_nReceived = 42;
    char szText[] = "a=b";
    char szEmpty[] = "";
    // Lists of kinds end with 0. These three are refused: a typed value, ARG_NONE given twice, and
    // ARG_RAW after another kind.
    const char kTyped[] = {ARG_U16, 0};
    const char kNoneTwice[] = {ARG_NONE, ARG_NONE, 0};
    const char kRawLate[] = {ARG_TEXT, ARG_RAW, 0};
    // Column: kinds, parameter text; the result.
    const std::tuple<const char*, char*, int> cases[] = {
        {kArgsNone, nullptr, DISPATCH_OK},
        {kArgsNone, szText, DISPATCH_BAD_PARAM_COUNT},
        {kArgsNone, szEmpty, DISPATCH_BAD_PARAM_COUNT},
        {kArgsRaw, nullptr, DISPATCH_BAD_PARAM_COUNT},
        {kArgsRaw, szText, DISPATCH_OK},
        {kArgsRaw, szEmpty, DISPATCH_OK},
        {kTyped, szText, DISPATCH_BAD_PARAM},
        {kNoneTwice, nullptr, DISPATCH_BAD_PARAM},
        {kRawLate, szText, DISPATCH_BAD_PARAM},
        {"", nullptr, DISPATCH_FAILED},
    };
    for (const auto& [pszKinds, pszParams, nResult] : cases) {
        CommandArguments args;
        EXPECT_EQ(BuildArguments(&ctx, pszKinds, pszParams, &args), nResult);
        // The pointers are compared, not the characters, so the arguments must refer to the
        // caller's buffer itself.
        if (nResult == DISPATCH_OK && pszKinds[0] == ARG_RAW) {
            EXPECT_EQ(args.pszParams, pszParams);
            EXPECT_EQ(args.nCount, 42u);
        }
    }
}

// Without a response stream dispatch stops before the handler, and an error page has nowhere to
// go. The client gets the 204 line alone.
TEST(Dispatch, NoStreamMeansNoOutputAndNoHandler) {
    TestExtension server;
    server.bNoStream = true;
    TestHost host("GET", "ListServer");
    EXPECT_EQ(host.Run(), HSE_STATUS_ERROR);
    EXPECT_EQ(server.nLastDispatch.load(), DISPATCH_NO_OUTPUT);
    EXPECT_TRUE(server.Calls().empty());
    EXPECT_EQ(host.strStatusLine, "204 No Content");
    EXPECT_FALSE(host.strHeaderText.has_value());
    EXPECT_TRUE(host.writes.empty());
    EXPECT_EQ(host.Block().dwHttpStatusCode, 204u);
}

TEST(Dispatch, BaseFactoryThatGetsNoMemoryMakesNoStream) {
    TestExtension server;
    TestHost host("GET", "ListServer");
    DWORD dwResult = 0;
    {
        // The failure is confined to this block so that the checks below can allocate again;
        // dwResult is declared outside to outlive it.
        const ScopedNothrowNewFailure failure(1);
        dwResult = host.Run();
    }
    EXPECT_EQ(dwResult, HSE_STATUS_ERROR);
    EXPECT_EQ(server.nLastDispatch.load(), DISPATCH_NO_OUTPUT);
    EXPECT_EQ(host.strStatusLine, "204 No Content");
    EXPECT_TRUE(host.writes.empty());
}

}  // namespace
