// vexu-httpd --check-config: what the module's reader ignored, one line per
// finding, and an exit status that says whether any of it is an error.
#include <gtest/gtest.h>

#include <string>

#include "support/httpd_process.h"

namespace host_test {
namespace {

// Runs the program to its end with the test's directory as drive C, so the vexu.ini it checks is
// the one the test wrote there, or none at all. The result holds the exit status and both output
// streams.
exit_result check(const temp_dir& drive) {
    return run_program({httpd_path(), "--check-config", "--drive-c", drive.path()});
}

// Column: vexu.ini; the one finding it gives; the exit status.
struct broken_file {
    std::string ini;
    std::string finding;
    // 1 where the finding is an error, 0 where it is only a warning.
    int status;
};

TEST(CheckConfig, EachBrokenFileGivesItsFinding) {
    const std::string ok_server = "[ok]\nserver=127.0.0.1, 9000\n";
    // With the eight characters of "message=" the line is 308 long. The finding quotes the first
    // 255 of them, which is the key, the equals sign and 247 times the letter m.
    const std::string long_message = "message=" + std::string(300, 'm');
    // Each file has a single flaw, so that one finding is the whole report. A finding quotes the
    // line as written, with a tab shown as \t, and says what the reader made of it: "3x" is read
    // as 3, "ten" as 0, and a number beyond 32 bits is held at the nearest limit. A finding about
    // the file as a whole, such as the one for no servers, has no line number.
    const broken_file cases[] = {
        {ok_server + "maxpendig=8\n",
         "vexu.ini:3: maxpendig=8: error: unknown key \"maxpendig\" (did you mean "
         "\"maxpending\"?); the line is ignored",
         1},
        {ok_server + "Server=127.0.0.1, 9001\n",
         "vexu.ini:3: Server=127.0.0.1, 9001: error: unknown key \"Server\" (did you mean "
         "\"server\"?); the line is ignored",
         1},
        {ok_server + "colour=red\n",
         "vexu.ini:3: colour=red: error: unknown key \"colour\" (the keys are server, timeout, "
         "retry, maxpending, maxconn, message); the line is ignored",
         1},
        {"timeout=5\n" + ok_server,
         "vexu.ini:1: timeout=5: error: before the first section: it sets nothing", 1},
        {"[a]\nserver=host.example, 9000\n",
         "vexu.ini:2: server=host.example, 9000: error: \"host.example\" is not a dotted IPv4 "
         "address, and no name lookup is made: no backend can be reached",
         1},
        {"[a]\nserver=127.0.0.1\n",
         "vexu.ini:2: server=127.0.0.1: error: no port: the port is 0 and no backend can be "
         "reached",
         1},
        {"[a]\nserver=127.0.0.1, 0\n",
         "vexu.ini:2: server=127.0.0.1, 0: error: port 0: no backend can be reached", 1},
        {"[a]\nserver=127.0.0.1, 70000\n",
         "vexu.ini:2: server=127.0.0.1, 70000: error: port 70000 is not from 1 to 65535", 1},
        {ok_server + "timeout=ten\n",
         "vexu.ini:3: timeout=ten: error: \"ten\" is not a number: read as 0", 1},
        {ok_server + "maxconn=\n", "vexu.ini:3: maxconn=: error: maxconn has no value: read as 0",
         1},
        {ok_server + "retry=3x\n", "vexu.ini:3: retry=3x: error: \"3x\" is not a number: read as 3",
         1},
        {ok_server + "maxpending=99999999999\n",
         "vexu.ini:3: maxpending=99999999999: error: 99999999999 is beyond the 32-bit range: "
         "held at 2147483647",
         1},
        {ok_server + "timeout=-99999999999\n",
         "vexu.ini:3: timeout=-99999999999: error: -99999999999 is beyond the 32-bit range: "
         "held at -2147483648",
         1},
        {ok_server + long_message + "\n",
         "vexu.ini:3: " + long_message.substr(0, 255) +
             ": error: longer than 255 characters: the rest of the line is cut off",
         1},
        {"[a]\nserver=127.0.0.1\t9000\n",
         "vexu.ini:2: server=127.0.0.1\\t9000: error: a tab is not a blank: the address is read "
         "as \"127.0.0.1\\t9000\" and the port is missing",
         1},
        {ok_server + "timeout\t=10\n",
         "vexu.ini:3: timeout\\t=10: error: a tab is not a blank: \"timeout\\t\" is read as one "
         "word, which is no key; the line is ignored",
         1},
        {ok_server + "timeout=10\t\n",
         "vexu.ini:3: timeout=10\\t: warning: a tab is not a blank: \"10\\t\" is one word, read "
         "as 10",
         0},
        {ok_server + "message=\"busy, try later\n",
         "vexu.ini:3: message=\"busy, try later: warning: the quotation mark is not closed: the "
         "message runs to the end of the line",
         0},
        {ok_server + "message=Busy, try later\n",
         "vexu.ini:3: message=Busy, try later: warning: ignored after the value: \"try later\" "
         "(quote a value with blanks)",
         0},
        {ok_server + "[a]\ntimeout=5\n",
         "vexu.ini:3: [a]: error: the section has no server line: every request to it fails", 1},
        {ok_server + "[ok]\nserver=127.0.0.1, 9001\n",
         "vexu.ini:3: [ok]: warning: replaces the section [ok] of line 1", 0},
        {ok_server + "# the demo backend\n",
         "vexu.ini:3: # the demo backend: warning: the file has no comments: the line is ignored",
         0},
        {"[a]\nserver=127.0.0.1:9000\n",
         "vexu.ini:2: server=127.0.0.1:9000: error: \"127.0.0.1:9000\" is an address and a port "
         "in one word, as a colon does not part them: write server=127.0.0.1, 9000",
         1},
        {ok_server + "server=127.0.0.1, 9001\n",
         "vexu.ini:3: server=127.0.0.1, 9001: warning: a second server line in this section: this "
         "one holds, and the one of line 2 is replaced",
         0},
        {"\n\n",
         "vexu.ini: warning: no servers are configured: every request that names a "
         "server gets 404 \"Server no find.\"",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // A new directory for each case, so that no file is left over from the case before.
        temp_dir drive;
        drive.write("vexu.ini", c.ini);
        auto result = check(drive);
        EXPECT_EQ(result.status, c.status);
        auto end = result.out.find('\n');
        EXPECT_EQ(result.out.substr(0, end), c.finding);
        // The finding is the only one: a summary line follows it and nothing else.
        auto summary = result.out.substr(end + 1);
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(summary.rfind("vexu.ini: ", 0), 0u) << summary;
        // The first newline is also the last character, so exactly one line is left. For an empty
        // rest both sides would be npos, and it is the prefix check above that fails then.
        EXPECT_EQ(summary.find('\n'), summary.size() - 1) << summary;
    }
}

TEST(CheckConfig, ACleanFileGivesTheSummaryAlone) {
    temp_dir drive;
    // Covers the spellings that must pass without a finding: CRLF and LF line ends in one file, a
    // quoted message with a comma in it, a quoted section name with a blank, and a server line
    // parted by blanks instead of an equals sign and a comma.
    drive.write("vexu.ini",
                "[demo]\r\nserver=127.0.0.1, 9000\r\ntimeout=10\r\nretry=0\r\nmaxpending=8\r\n"
                "message=\"The demo backend is busy, please try again in a moment.\"\r\n\r\n"
                "[\"two words\"]\nserver 10.0.0.2 9001\n");
    auto result = check(drive);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "vexu.ini: 2 servers, 0 errors, 0 warnings\n");
    EXPECT_EQ(result.err, "");
}

TEST(CheckConfig, AMissingFileIsAWarningAndStaysMissing) {
    temp_dir drive;
    auto result = check(drive);
    EXPECT_EQ(result.status, 0);
    // The warning tells what a later start will do; the check itself creates nothing, as the two
    // exists tests below confirm. The summary counts in words too: "1 warning", but "0 errors".
    EXPECT_EQ(result.out, "vexu.ini: warning: " + drive.path() +
                              "/vexu.ini does not exist: it will be created empty, with no "
                              "servers\nvexu.ini: 0 servers, 0 errors, 1 warning\n");
    EXPECT_FALSE(drive.exists("vexu.ini"));
    EXPECT_FALSE(drive.exists("Busy.log"));
}

// A byte-order mark is invisible: the finding names it, and shows it where the
// first line is quoted.
TEST(CheckConfig, AByteOrderMarkIsNamed) {
    temp_dir drive;
    // The escape \xbf ends at the bracket, which is no hex digit, so the file starts with exactly
    // three bytes before "[demo]".
    drive.write("vexu.ini", "\xef\xbb\xbf[demo]\nserver=127.0.0.1, 9000\n");
    auto result = check(drive);
    EXPECT_EQ(result.status, 1);
    // The section is lost with the mark, so the file-wide warning of no servers
    // comes first.
    EXPECT_EQ(result.out.rfind("vexu.ini: warning: no servers are configured", 0), 0u)
        << result.out;
    // The leading newline in the searched text makes sure that the finding starts a line of its
    // own.
    EXPECT_NE(result.out.find("\nvexu.ini:1: \\xef\\xbb\\xbf[demo]: error: the file begins with a "
                              "byte-order mark (bytes EF BB BF), which is read as part of the "
                              "first word: save the file without it\n"),
              std::string::npos)
        << result.out;
    // The same line gives a second finding. As it does not begin with a bracket it is taken for a
    // key, and the word quoted stops before the closing bracket.
    EXPECT_NE(result.out.find("unknown key \"\\xef\\xbb\\xbf[demo\""), std::string::npos)
        << result.out;
}

// -t is --check-config; -T checks, then shows the servers as loaded, every key
// written out, in a form the reader takes back.
TEST(CheckConfig, ShortFlagsCheckAndShowTheServersAsLoaded) {
    temp_dir drive;
    // The unknown key colour is there to make the status 1 for both flags, which shows that -T
    // still prints the servers when the check finds an error.
    drive.write("vexu.ini",
                "[demo]\nserver=127.0.0.1, 9000\nmaxpending=8\nmessage=\"Busy, later\"\n"
                "[\"two words\"]\nserver 10.0.0.2 9001\nmaxconn=4\ncolour=red\n");
    auto t = run_program({httpd_path(), "-t", "--drive-c", drive.path()});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, check(drive).out);

    auto shown = run_program({httpd_path(), "-T", "--drive-c", drive.path()});
    EXPECT_EQ(shown.status, 1);
    // Keys the file leaves out appear with the values in force: timeout 60, retry 0, maxpending
    // 2147483647 and an empty message. A maxconn line appears only for the section that sets it.
    // The ignored colour line is gone, and the server line written with blanks comes out with the
    // equals sign and comma.
    const std::string servers =
        "[demo]\nserver=127.0.0.1, 9000\ntimeout=60\nretry=0\nmaxpending=8\n"
        "message=\"Busy, later\"\n\n"
        "[\"two words\"]\nserver=10.0.0.2, 9001\ntimeout=60\nretry=0\nmaxpending=2147483647\n"
        "maxconn=4\nmessage=\"\"\n\n";
    EXPECT_EQ(shown.out,
              t.out + "\n# the servers as loaded from " + drive.path() + "/vexu.ini\n" + servers);
    // What -T shows reads back as the same servers, without findings.
    temp_dir again;
    // Only the sections are written back, without the heading that -T prints above them: the
    // reader has no comments, so a line starting with # would give a warning.
    again.write("vexu.ini", servers);
    EXPECT_EQ(check(again).out, "vexu.ini: 2 servers, 0 errors, 0 warnings\n");
}

TEST(CheckConfig, FindingsComeInLineOrderAndAreCounted) {
    temp_dir drive;
    drive.write("vexu.ini", "[a]\nmaxpendig=1\n[b]\nserver=127.0.0.1, 1\n[b]\nserver=x, 2\n");
    auto result = check(drive);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "vexu.ini:1: [a]: error: the section has no server line: every request to it fails\n"
              "vexu.ini:2: maxpendig=1: error: unknown key \"maxpendig\" (did you mean "
              "\"maxpending\"?); the line is ignored\n"
              "vexu.ini:5: [b]: warning: replaces the section [b] of line 3\n"
              "vexu.ini:6: server=x, 2: error: \"x\" is not a dotted IPv4 address, and no name "
              "lookup is made: no backend can be reached\n"
              "vexu.ini: 2 servers, 3 errors, 1 warning\n");
}

}  // namespace
}  // namespace host_test
