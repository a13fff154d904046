/*
 * Builds CGatewayExtension over a vexu.ini in a temporary drive directory and checks the servers
 * it registers, as well as the tokenizer NextConfigToken. The load happens in the constructor, so
 * the file, its lock or whatever replaces it must be in place before an extension is declared.
 * Records() copies the registry into plain Record values, which lets a case name only the fields
 * that differ from the defaults. In these tests m_bSocketsReady follows the opening of the file:
 * it is true for an empty or newly created one and false when the open fails.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "registry/gateway_extension.h"
#include "support/httpd_process.h"
#include "support/temp_dir.h"

// Expected records leave their defaults out by design; this compiler still warns
// about designated initializers that name only some members.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Serves twice: as the maxpending of a section that sets none, and as the value that larger
// numbers are cut to.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// A record as the loader should leave it; the defaults are those of a section that
// gives no keys.
struct Record {
    std::string name;
    std::string address;
    std::int32_t port = 0;
    std::int32_t timeout = 60;
    std::int32_t retry = 0;
    std::int32_t maxpending = kMax;
    std::string message;
    // Empty means that the section had no maxconn line. "maxconn=0" and "maxconn x" both give 0,
    // which has to stay distinct from empty.
    std::optional<std::int32_t> maxconn;
    // Compares all fields, so a default that an expected record leaves out is checked as well.
    bool operator==(const Record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Record's namespace;
// otherwise a mismatch is not shown in this form.
void PrintTo(const Record& r, std::ostream* os) {
    *os << "{[" << r.name << "] server=" << r.address << ", " << r.port << " timeout=" << r.timeout
        << " retry=" << r.retry << " maxpending=" << r.maxpending << " message=" << r.message;
    if (r.maxconn) {
        *os << " maxconn=" << *r.maxconn;
    }
    *os << "}";
}

// The result follows the map's iteration order, not the file's, and expected lists must do the
// same: a file with the sections b, a, c is expected as a, b, c.
std::vector<Record> Records(const CGatewayExtension& extension) {
    std::vector<Record> records;
    for (const auto& [strKey, pEntry] : extension.m_mapServers) {
        // The ASSERT macros need a function returning void, so a null entry is reported here and
        // then skipped by hand before it is dereferenced.
        EXPECT_NE(pEntry, nullptr);
        if (pEntry == nullptr) {
            continue;
        }
        EXPECT_EQ(strKey, pEntry->m_strName) << "a record's key is its name";
        // The values are matched by position to Record's members, so a reordered or inserted
        // member has to be followed here and in the cases that give their values without names.
        records.push_back({pEntry->m_strName, pEntry->m_strAddress, pEntry->m_nPort,
                           pEntry->m_nTimeout, pEntry->m_nRetry, pEntry->m_nMaxPending,
                           pEntry->m_strMessage, pEntry->m_nMaxConn});
    }
    return records;
}

}  // namespace

// The expected index is where scanning stopped, counted from the start of the text; a delimiter
// that ends the token is not passed over. Quotes count towards the index but are not copied, and
// delimiters between them are ordinary characters. In a"b c"d e the token ab cd ends at the blank
// with index 7, although it has only five characters.
TEST(NextConfigToken, CutsTokens) {
    // Constructing an extension loads vexu.ini and creates it when missing, so even a pure
    // tokenizer test needs a drive directory of its own.
    host_test::temp_dir drive(host_test::as_drive_c);
    CGatewayExtension extension;
    struct Case {
        std::string strText;
        std::string strToken;
        int nIndex;
    } const cases[] = {
        // text                           token               index of the stop
        {"", "", 0},
        {"abc", "abc", 3},
        {"abc def", "abc", 3},
        {"server=10.0.0.1,80", "server", 6},
        {"=10.0.0.1,80", "10.0.0.1", 9},
        {",80", "80", 3},
        {" ,=]x", "x", 5},  // every delimiter is skipped in front
        {"a]b", "a", 1},
        {"[east] west", "[east", 5},
        {"[", "[", 1},
        {"[ east", "[", 1},
        {"   ", "", 3},
        {"\"\"", "", 2},
        {"\"\" ,", "", 4},
        {"\"Busy, try later\"", "Busy, try later", 17},
        {"\"\" x", "x", 4},  // an empty quoted part gives the token nothing
        {"a\"b c\"d e", "ab cd", 7},
        {"\"x\"y\"z\"", "xyz", 7},
        {"ab\"", "ab", 3},
        {"\"unclosed, to the end", "unclosed, to the end", 21},
        {"key\t=1", "key\t", 4},  // a tab is part of the token
        {"\t1", "\t1", 2},
        {"\xe9t\xe9 x", "\xe9t\xe9", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.strText);
        char szToken[256];
        // With no zero byte left in the buffer, the terminator must come from NextConfigToken
        // itself, also when the token is empty.
        std::memset(szToken, 'Z', sizeof szToken);
        EXPECT_EQ(extension.NextConfigToken(c.strText.c_str(), szToken), c.nIndex);
        EXPECT_EQ(std::string(szToken), c.strToken);
    }
}

// The token is cut to 255 characters and a terminator, yet the index still counts all 600. A
// caller that continues from the index therefore lands behind the long token, not in the middle of
// it.
TEST(NextConfigToken, KeepsALongTokenWithinItsBuffer) {
    host_test::temp_dir drive(host_test::as_drive_c);
    CGatewayExtension extension;
    const std::string strText = std::string(600, 'x') + " next";
    // The 16 extra bytes belong to the test, so a small overrun changes a byte that can be checked
    // instead of unrelated memory.
    char szToken[256 + 16];
    std::memset(szToken, 'Z', sizeof szToken);
    EXPECT_EQ(extension.NextConfigToken(strText.c_str(), szToken), 600);
    EXPECT_EQ(std::string(szToken), std::string(255, 'x'));
    EXPECT_EQ(szToken[256], 'Z') << "written past the 256-byte token buffer";
}

struct LoaderCase {
    // Becomes the last part of the test's name, so it has to be unique in the suite and made of
    // letters, digits and underscores only.
    const char* pszName;
    std::string strFile;
    std::vector<Record> expected;
};

void PrintTo(const LoaderCase& c, std::ostream* os) {
    *os << c.pszName;
}

class LoadServerConfigTest : public testing::TestWithParam<LoaderCase> {};

// A header begins a record with fresh defaults and replaces an earlier one of the same name: after
// a second [a] that gives only a server, timeout is 60 again and not the 5 of the first. A
// header's name is the token without its bracket, so "[ east]" gives the empty name, because the
// blank ends the token right after the bracket.
TEST_P(LoadServerConfigTest, FillsTheRegistry) {
    host_test::temp_dir drive(host_test::as_drive_c);
    drive.write("vexu.ini", GetParam().strFile);
    CGatewayExtension extension;
    EXPECT_TRUE(extension.m_bSocketsReady);
    // Numbers are expected as loaded, without a range check for their use: port 70000 stays 70000,
    // "80x" gives 80, "abc" gives 0 and 2147483648 becomes kMax.
    EXPECT_EQ(Records(extension), GetParam().expected);
    EXPECT_EQ(drive.read("vexu.ini"), GetParam().strFile) << "the file must stay as it was";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Files, LoadServerConfigTest, testing::Values(
    LoaderCase{"AllKeys",
        "[east]\n"
        "server=10.0.0.1, 8001\n"
        "timeout=30\n"
        "retry=2\n"
        "maxpending=8\n"
        "message=\"The east server is busy, please wait.\"\n",
        {{"east", "10.0.0.1", 8001, 30, 2, 8, "The east server is busy, please wait."}}},
    LoaderCase{"KeysInAnyOrderAndSomeLeftOut",
        "[b]\nmessage busy\nretry 1\n[a]\n[c]\ntimeout 5\nserver 1.2.3.4 9\n",
        {{.name = "a"},
         {.name = "b", .retry = 1, .message = "busy"},
         {.name = "c", .address = "1.2.3.4", .port = 9, .timeout = 5}}},
    LoaderCase{"QuotedHeaderAndUnquotedHeader",
        "[\"my server\"]\ntimeout 1\n[your server]\ntimeout 2\n",
        {{.name = "my server", .timeout = 1}, {.name = "your", .timeout = 2}}},
    LoaderCase{"HeaderTextAfterTheFirstTokenIgnored",
        "[east] server 1.2.3.4 80\n[west\n",
        {{.name = "east"}, {.name = "west"}}},
    LoaderCase{"EmptyHeaderName",
        "[]\nretry 1\n",
        {{.name = "", .retry = 1}}},
    LoaderCase{"BlankAfterTheBracketGivesTheEmptyName",
        "[ east]\ntimeout 7\n",
        {{.name = "", .timeout = 7}}},
    LoaderCase{"TwoSectionsOfOneNameKeepOnlyTheLater",
        "[a]\nserver 1.1.1.1 1\ntimeout 5\nretry 2\nmaxpending 3\nmessage old\n"
        "[b]\n"
        "[a]\nserver 2.2.2.2 2\n",
        {{.name = "a", .address = "2.2.2.2", .port = 2}, {.name = "b"}}},
    LoaderCase{"NamesAreCaseSensitive",
        "[East]\n[east]\n",
        {{.name = "East"}, {.name = "east"}}},
    LoaderCase{"KeysInAnotherCaseIgnored",
        "[a]\nServer 1.2.3.4 80\nTIMEOUT 5\nMessage x\nRetry 3\nMaxPending 1\n",
        {{.name = "a"}}},
    LoaderCase{"OtherLinesIgnored",
        "[a]\n\n; comment\n# timeout 5\nport 80\n   \n",
        {{.name = "a"}}},
    LoaderCase{"TabIsNotADelimiter",
        // The key "timeout\t" matches nothing; a tab in front of a number is white
        // space to the number rule.
        "[a]\ntimeout\t=5\nretry=\t7\n",
        {{.name = "a", .retry = 7}}},
    LoaderCase{"ServerWithoutPort",
        "[a]\nserver 1.2.3.4 80\nserver 5.6.7.8\n",
        {{.name = "a", .address = "5.6.7.8", .port = 0}}},
    LoaderCase{"ServerWithoutValues",
        "[a]\nserver 1.2.3.4 80\nserver\n",
        {{.name = "a", .address = "", .port = 0}}},
    LoaderCase{"AnyRunOfDelimiters",
        "[a]\nserver ,= 1.2.3.4 ,,== 80\n[b]\nserver]1.2.3.4]81\n[c]\n  ,timeout==,9\n",
        {{.name = "a", .address = "1.2.3.4", .port = 80},
         {.name = "b", .address = "1.2.3.4", .port = 81},
         {.name = "c", .timeout = 9}}},
    LoaderCase{"NumbersByTheAtoiRule",
        "[a]\nserver 1.2.3.4 80x\ntimeout 30s\nretry -5\nmaxpending abc\n"
        "[b]\ntimeout \" 12\"\nretry +7\nmaxpending -0\n"
        "[c]\ntimeout \"\t\t-3z\"\nretry -\nmaxpending \"- 4\"\n",
        {{.name = "a", .address = "1.2.3.4", .port = 80, .timeout = 30, .retry = -5,
          .maxpending = 0},
         {.name = "b", .timeout = 12, .retry = 7, .maxpending = 0},
         {.name = "c", .timeout = -3, .retry = 0, .maxpending = 0}}},
    LoaderCase{"NumbersSaturateAtTheBounds",
        "[a]\nserver 1.2.3.4 70000\ntimeout 99999999999999999999\nretry -99999999999\n"
        "maxpending 2147483648\n"
        "[b]\ntimeout 2147483647\nretry -2147483648\nmaxpending -2147483649\n"
        // 2^64 + 1: a 64-bit sum that wrapped would give 1.
        "[c]\ntimeout 18446744073709551617\nretry -18446744073709551617\n",
        {{.name = "a", .address = "1.2.3.4", .port = 70000, .timeout = kMax, .retry = kMin,
          .maxpending = kMax},
         {.name = "b", .timeout = kMax, .retry = kMin, .maxpending = kMin},
         {.name = "c", .timeout = kMax, .retry = kMin}}},
    LoaderCase{"MaxConnOnlyWhereSet",
        "[a]\nmaxconn 8\n[b]\nmaxconn=0\n[c]\nmaxconn x\n[d]\nMaxConn 3\n"
        "[e]\nmaxconn 4\nmaxconn -2\n[f]\nmaxconn 99999999999\n",
        {{.name = "a", .maxconn = 8}, {.name = "b", .maxconn = 0}, {.name = "c", .maxconn = 0},
         {.name = "d"}, {.name = "e", .maxconn = -2}, {.name = "f", .maxconn = kMax}}},
    LoaderCase{"LaterKeyLineWins",
        "[a]\ntimeout 5\nmessage first\ntimeout 6\nmessage \"\"\n",
        {{.name = "a", .timeout = 6, .message = ""}}},
    LoaderCase{"MessageWords",
        "[a]\nmessage Server busy\n[b]\nmessage \"Server <b>busy</b>, sorry\" ignored\n"
        "[c]\nmessage \"unclosed, to the end\n",
        {{.name = "a", .message = "Server"},
         {.name = "b", .message = "Server <b>busy</b>, sorry"},
         {.name = "c", .message = "unclosed, to the end"}}},
    LoaderCase{"KeyLinesBeforeAnySectionChangeNothing",
        "server 9.9.9.9 99\ntimeout 1\nretry 1\nmaxpending 1\nmessage early\n[a]\n",
        {{.name = "a"}}},
    LoaderCase{"OverLongLineCutAndItsRestDropped",
        // 8 + 247 = 255 characters are kept; "timeout 9" lies beyond them.
        "[a]\nmessage " + std::string(247, 'x') + "timeout 9\nretry 4\n",
        {{.name = "a", .retry = 4, .message = std::string(247, 'x')}}},
    LoaderCase{"CrLfLinesAndLastLineWithoutLf",
        "[a]\r\nmessage busy\r\nserver 1.2.3.4 80\r\ntimeout 5\r\nretry 3",
        {{.name = "a", .address = "1.2.3.4", .port = 80, .timeout = 5, .retry = 3,
          .message = "busy"}}},
    LoaderCase{"EmptyFile", "", {}},
    LoaderCase{"BlankLinesOnly", "\n\r\n   \n\n", {}}),
    [](const testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.pszName); });
// clang-format on

TEST(LoadServerConfig, CreatesAMissingFileEmpty) {
    // Nothing is written first, so the constructor itself creates the file. That counts as a
    // successful open, hence no servers but a true m_bSocketsReady.
    host_test::temp_dir drive(host_test::as_drive_c);
    CGatewayExtension extension;
    EXPECT_TRUE(extension.m_mapServers.empty());
    EXPECT_TRUE(extension.m_bSocketsReady);
    ASSERT_TRUE(std::filesystem::is_regular_file(drive.file("vexu.ini")));
    EXPECT_EQ(std::filesystem::file_size(drive.file("vexu.ini")), 0u);
}

// The order matters: the lock is taken first, then the watch is set, and only then does the loader
// start. A watch set later could miss the loader's first attempt.
TEST(LoadServerConfig, WaitsWhileAnotherOpenerHoldsTheFile) {
    host_test::temp_dir drive(host_test::as_drive_c);
    drive.write("vexu.ini", "[before]\n");
    // Opened for writing because the holder thread later rewrites the file through this same
    // descriptor, without giving up the lock in between.
    int hFile = ::open(drive.file("vexu.ini").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hFile, 0);
    // With LOCK_NB an unexpected holder fails the test at once instead of blocking it.
    ASSERT_EQ(::flock(hFile, LOCK_EX | LOCK_NB), 0);

    // The loader's attempt that finds the file held closes it unread.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // This event reports only descriptors that were opened without write access, so the holder's
    // own close cannot be mistaken for an attempt by the loader.
    ASSERT_GE(::inotify_add_watch(watch, drive.file("vexu.ini").c_str(), IN_CLOSE_NOWRITE), 0);

    // The holder rewrites the file only after the loader has found it held, so a
    // loader that read without waiting would find the old section, and one that
    // gave up none.
    std::thread holder([&] {
        // The wait is bounded and its failure is not fatal: if no attempt is seen, the thread
        // still rewrites and closes the file, so the constructor on the main thread can finish.
        pollfd tried{watch, POLLIN, 0};
        const auto bound =
            std::chrono::duration_cast<std::chrono::milliseconds>(host_test::wait_bound);
        EXPECT_EQ(::poll(&tried, 1, static_cast<int>(bound.count())), 1)
            << "the loader never tried the file";
        // The rewrite takes place under the lock and the close comes last, so a loader that waits
        // for the lock cannot see the file empty or half written.
        const std::string strAfter = "[after]\ntimeout 9\n";
        EXPECT_EQ(::ftruncate(hFile, 0), 0);
        EXPECT_EQ(::pwrite(hFile, strAfter.data(), strAfter.size(), 0),
                  static_cast<ssize_t>(strAfter.size()));
        ::close(hFile);
    });
    CGatewayExtension extension;
    // The thread polls the watch descriptor, which may therefore be closed only after the join.
    holder.join();
    ::close(watch);

    EXPECT_TRUE(extension.m_bSocketsReady);
    EXPECT_EQ(Records(extension), (std::vector<Record>{{.name = "after", .timeout = 9}}));
}

TEST(LoadServerConfig, GivesUpAtOnceOnOtherOpenFailures) {
    // Each of these would hold the load up for 1024 seconds if taken for a sharing
    // violation.
    {
        SCOPED_TRACE("a directory in the file's place");
        host_test::temp_dir drive(host_test::as_drive_c);
        std::filesystem::create_directory(drive.file("vexu.ini"));
        // The entry is named like a section header, so directory names taken for text would show
        // up as a server.
        std::filesystem::create_directory(drive.file("vexu.ini/[east]"));
        CGatewayExtension extension;
        EXPECT_TRUE(extension.m_mapServers.empty());
        EXPECT_FALSE(extension.m_bSocketsReady);
    }
    {
        SCOPED_TRACE("a drive directory that does not exist");
        host_test::temp_dir drive(host_test::as_drive_c);
        ::setenv("VEXU_DRIVE_C", drive.file("missing").c_str(), 1);
        // Built after setenv, so that the load looks into the missing directory and not into the
        // temporary one.
        CGatewayExtension extension;
        EXPECT_TRUE(extension.m_mapServers.empty());
        EXPECT_FALSE(extension.m_bSocketsReady);
        // The load creates a missing vexu.ini but not the directory it belongs in.
        EXPECT_FALSE(std::filesystem::exists(drive.file("missing")));
    }
}

// Opening /proc/self/mem normally succeeds, while reading at offset 0 fails because nothing is
// mapped at address zero. This gives a read error after a good open, without a faulty disk.
TEST(LoadServerConfig, AReadErrorEndsTheLoadOfAnOpenedFile) {
    host_test::temp_dir drive(host_test::as_drive_c);
    // With an error_code the call reports a failure instead of throwing, so a system without
    // symbolic links skips the test.
    std::error_code error;
    std::filesystem::create_symlink("/proc/self/mem", drive.file("vexu.ini"), error);
    if (error) {
        GTEST_SKIP() << "no /proc/self/mem to read from";
    }
    CGatewayExtension extension;
    // False means that the open itself failed, a case other than the one wanted here. When it is
    // true, the load must end with no servers and without looping on the error.
    if (!extension.m_bSocketsReady) {
        GTEST_SKIP() << "/proc/self/mem could not be opened";
    }
    EXPECT_TRUE(extension.m_mapServers.empty());
}
