/*
 * Exercises CGatewayExtension from construction to destruction: its place in g_pCommandServer, the
 * version report, the ownership of server records, the command table and the dispatch of requests.
 * Each test makes its drive directory before the extension, because the constructor reads vexu.ini
 * from there. The table tests compare row addresses, so they show which row a lookup picks and not
 * just which handler. The last test sends requests through TestHost and checks status, header and
 * body together.
 */
#include "registry/gateway_extension.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "support/test_host.h"

namespace {

// The server lines use blanks where other files write "=" and a comma; the loader takes both as
// delimiters.
constexpr const char* kTwoServers =
    "[east]\nserver 10.0.0.1 9001\n"
    "[west]\nserver 10.0.0.2 9002\n";

// A record that counts its destructions.
class CountedEntry : public CServerEntry {
  public:
    explicit CountedEntry(int* pnDestroyed) : m_pnDestroyed(pnDestroyed) {}
    // Counts through the base class pointer that the registry holds, which needs the base
    // destructor to be virtual.
    ~CountedEntry() override { ++*m_pnDestroyed; }

  private:
    // Not owned. The counter must outlive the entry, since the destructor writes through this
    // pointer.
    int* m_pnDestroyed;
};

}  // namespace

TEST(GatewayExtension, IsTheCommandServerWhileItLives) {
    host_test::temp_dir drive(host_test::as_drive_c);
    {
        // The inner block ends the extension's life before the last check, which expects its
        // destructor to have cleared the global pointer.
        CGatewayExtension extension;
        EXPECT_EQ(g_pCommandServer, &extension);
        EXPECT_EQ(extension.m_chDelimiter, '&');
        EXPECT_NE(extension.m_pTableLock, nullptr);
    }
    EXPECT_EQ(g_pCommandServer, nullptr);
}

TEST(GatewayExtension, ReportsVersionAndDescription) {
    struct Case {
        const char* pszWhy;
        const char* pszFile;  // null: no file at all
    } const cases[] = {{"with servers", kTwoServers}, {"with an empty registry", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhy);
        host_test::temp_dir drive(host_test::as_drive_c);
        if (c.pszFile != nullptr) {
            drive.write("vexu.ini", c.pszFile);
        }
        CGatewayExtension extension;
        HSE_VERSION_INFO version;
        // Both fields start with values the call must replace, so a field that was left alone
        // cannot pass by chance. "vexu Extension" has 14 characters and its NUL lands at index 14,
        // which makes index 15 the first byte that must still be 'Z'.
        version.dwExtensionVersion = 0xDEADBEEF;
        std::memset(version.lpszExtensionDesc, 'Z', sizeof version.lpszExtensionDesc);
        EXPECT_EQ(extension.GetExtensionVersion(&version), TRUE);
        EXPECT_EQ(version.dwExtensionVersion, 0x00040000u);
        EXPECT_STREQ(version.lpszExtensionDesc, "vexu Extension");
        // Only the description and its NUL are written.
        EXPECT_EQ(version.lpszExtensionDesc[15], 'Z');
    }
}

TEST(GatewayExtension, TerminateAnswersTrueAndKeepsTheRegistry) {
    host_test::temp_dir drive(host_test::as_drive_c);
    drive.write("vexu.ini", kTwoServers);
    CGatewayExtension extension;
    // The answer does not depend on the flags, so values beyond the small ones are tried as well.
    for (DWORD dwFlags : {0u, 1u, 2u, 0xFFFFFFFFu}) {
        EXPECT_EQ(extension.TerminateExtension(dwFlags), TRUE) << dwFlags;
    }
    // The records are read after four calls to TerminateExtension: they go away with the object,
    // not with that call. The size is asserted first because at() throws for a missing name.
    ASSERT_EQ(extension.m_mapServers.size(), 2u);
    EXPECT_EQ(extension.m_mapServers.at("east")->m_strAddress, "10.0.0.1");
    EXPECT_EQ(extension.m_mapServers.at("west")->m_nPort, 9002);
}

TEST(GatewayExtension, DestroysEachRecordOnceAndSkipsNullOnes) {
    host_test::temp_dir drive(host_test::as_drive_c);
    // Declared outside the block so that it is still there when the extension destroys its map and
    // the entries count themselves.
    int nDestroyed = 0;
    {
        CGatewayExtension extension;
        extension.m_mapServers["a"] = std::make_unique<CountedEntry>(&nDestroyed);
        extension.m_mapServers["b"] = std::make_unique<CountedEntry>(&nDestroyed);
        // A null record must neither crash the destructor nor add to the count, so the total stays
        // at 2 for three map entries.
        extension.m_mapServers["null"] = nullptr;
    }
    EXPECT_EQ(nDestroyed, 2);
}

TEST(GatewayExtension, CommandTableHasItsFourRows) {
    host_test::temp_dir drive(host_test::as_drive_c);
    CGatewayExtension extension;
    const CommandTable* pTable = extension.GetCommandTable();
    ASSERT_NE(pTable, nullptr);
    // A hard stop, because the loop below indexes four rows without a further bound.
    ASSERT_EQ(pTable->nCount, 4u);
    const CommandEntry* pRows = pTable->pEntries;

    // The order of the rows matters: lookups are checked against these positions, and the two
    // Default rows differ only in their argument kinds.
    struct Row {
        const char* pszName;
        const char* pszKinds;  // null: the default row
    } const rows[] = {{"Default", nullptr},
                      {"ListServer", kArgsNone},
                      {"Copyright", kArgsNone},
                      {"Default", kArgsRaw}};
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE("row " + std::to_string(n + 1));
        EXPECT_STREQ(pRows[n].pszName, rows[n].pszName);
        EXPECT_TRUE(pRows[n].pfnHandler != nullptr);
        if (rows[n].pszKinds == nullptr) {
            EXPECT_EQ(pRows[n].pszArgKinds, nullptr);
        } else {
            EXPECT_STREQ(pRows[n].pszArgKinds, rows[n].pszKinds);
        }
    }
    // Both Default rows name the one handler; the others are distinct.
    EXPECT_TRUE(pRows[0].pfnHandler == pRows[3].pfnHandler);
    // With the equality above, these two comparisons prove three distinct handlers among the four
    // rows: row 3 is the same as row 0, so row 0 needs no comparison of its own.
    EXPECT_FALSE(pRows[1].pfnHandler == pRows[2].pfnHandler);
    EXPECT_FALSE(pRows[1].pfnHandler == pRows[3].pfnHandler);

    // Beneath it lies the command server's own table: no rows, no further link.
    ASSERT_NE(pTable->pBase, nullptr);
    EXPECT_EQ(pTable->pBase->nCount, 0u);
    EXPECT_EQ(pTable->pBase->pBase, nullptr);
}

TEST(GatewayExtension, FindCommandSeesTheTable) {
    host_test::temp_dir drive(host_test::as_drive_c);
    CGatewayExtension extension;
    const CommandEntry* pRows = extension.GetCommandTable()->pEntries;
    // Starts out non-null so that the null expected after the default lookup must have been
    // written by FindCommand.
    const CommandEntry* pDescription = &pRows[0];

    // The default lookup goes through row 1 to the row of its handler with kinds.
    EXPECT_EQ(extension.FindCommand(nullptr, nullptr, &pDescription), &pRows[3]);
    EXPECT_EQ(pDescription, nullptr);
    // Names match without regard to case. "default" gives the fourth row and not the first, since
    // the first has no argument kinds to call the handler with.
    EXPECT_EQ(extension.FindCommand("listserver", nullptr, &pDescription), &pRows[1]);
    EXPECT_EQ(extension.FindCommand("COPYRIGHT", nullptr, &pDescription), &pRows[2]);
    EXPECT_EQ(extension.FindCommand("default", nullptr, &pDescription), &pRows[3]);
    EXPECT_EQ(extension.FindCommand("Nope", nullptr, &pDescription), nullptr);
}

TEST(GatewayExtension, RequestsReachTheirHandlers) {
    host_test::temp_dir drive(host_test::as_drive_c);
    // Nothing listens on port 1 of the loopback: Default gets its failure page at once.
    drive.write("vexu.ini", "[east]\nserver 127.0.0.1 1\nmessage=unreachable\n");
    CGatewayExtension extension;
    // These texts are only parts of the pages. Each is particular to one handler, so finding it in
    // a body shows which handler ran.
    const std::string strListing = "Version 1.1<p>[east]<br>server=127.0.0.1, 1<br>";
    const std::string strCopyright = "Vexu.dll Version 1.1<p>";
    const std::string strDefault = "<body>unreachable</body>";
    struct Case {
        const char* pszMethod;
        const char* pszQuery;
        const char* pszBody;
        DWORD dwStatus;
        // A reference to one of the strings above. For the rows with "" it binds to a temporary,
        // whose life the braced initialization extends to that of the array.
        const std::string& strBodyHas;
    } const cases[] = {
        {"GET", "ListServer", "", 200, strListing},
        {"GET", "listserver?", "", 200, strListing},
        {"POST", "ListServer", "", 200, strListing},
        {"GET", "Copyright", "", 200, strCopyright},
        {"GET", "MfcISAPICommand=Copyright", "", 200, strCopyright},
        {"GET", "name=east&a=b", "", 502, strDefault},
        {"GET", "Default?name=east", "", 502, strDefault},
        {"POST", "", "name=east", 502, strDefault},
        {"GET", "ListServer&x", "", 400, ""},
        {"GET", "Copyright&", "", 400, ""},
        {"GET", "Default", "", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszMethod) + " " + c.pszQuery + " / " + c.pszBody);
        TestHost host(c.pszMethod, c.pszQuery, c.pszBody);
        DWORD dwResult = host.Run();
        // The blank is part of the comparison, so the code must be exactly three digits followed
        // by the reason text.
        EXPECT_EQ(host.strStatusLine.substr(0, 4), std::to_string(c.dwStatus) + " ");
        // Default sets its own status and still dispatches successfully.
        const bool bDispatched = c.dwStatus == 200 || c.dwStatus == 502;
        EXPECT_EQ(dwResult, bDispatched ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR);
        EXPECT_EQ(host.strHeaderText.value_or("(none)"), "Content-Type: text/html\r\n");
        // An empty expected text is found in every body, so for the 400 rows this line proves
        // nothing; the loop below does the work there.
        EXPECT_NE(host.Body().find(c.strBodyHas), std::string::npos) << host.Body();
        if (!bDispatched) {
            // A refused request must not have run a handler, so none of the three page texts may
            // show up.
            for (const std::string* pPage : {&strListing, &strCopyright, &strDefault}) {
                EXPECT_EQ(host.Body().find(*pPage), std::string::npos) << host.Body();
            }
        }
    }
}
