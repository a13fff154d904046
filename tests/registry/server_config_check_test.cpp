/*
 * Runs CheckServerConfig over files in a temporary drive directory and holds its report against
 * what CGatewayExtension loads from the same vexu.ini. Loaded() builds an extension and flattens
 * its servers into strings, so two loads can be compared around a check. The other tests put a
 * lock, a directory or restrictive modes in the way and pin the exact finding texts. In each test
 * the temp_dir has to exist before the check or the extension runs, because the file is looked up
 * there.
 */
#include "registry/server_config_check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "registry/gateway_extension.h"
#include "support/temp_dir.h"

namespace {

// What the module's load made of the file: name, address, port, the numbers, message.
std::vector<std::string> Loaded() {
    // Capturing starts before the constructor, and the inner block destroys the extension before
    // the captures are read, so output from construction and destruction both count.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::vector<std::string> records;
    {
        CGatewayExtension extension;
        for (const auto& [strName, pEntry] : extension.m_mapServers) {
            records.push_back(
                strName + "|" + pEntry->m_strAddress + "|" + std::to_string(pEntry->m_nPort) + "|" +
                std::to_string(pEntry->m_nTimeout) + "|" + std::to_string(pEntry->m_nRetry) + "|" +
                std::to_string(pEntry->m_nMaxPending) + "|" + pEntry->m_strMessage);
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the module's load is silent";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the module's load is silent";
    return records;
}

// Loads, checks and loads again: equal records, unchanged bytes and no Busy.log show that the
// check leaves nothing behind for a later load to notice.
TEST(ConfigCheck, LeavesTheModulesLoadAsItWas) {
    // Between them the files hold a misspelt key, a key before any section, a repeated section, a
    // number too large for 32 bits, an unclosed quote, a 400-character line and no text at all.
    const std::string files[] = {
        "[a]\nserver=127.0.0.1, 9000\ntimeout=7\nmaxpendig=8\nmessage=Busy now\n",
        "timeout=5\n[a]\nserver=host.example\t9000\n[a]\nretry=99999999999\n[b]\n",
        "[\"x y\"]\nserver=10.0.0.1, 70000\nmessage=\"open\n" + std::string(400, 'z') + "\n",
        "",
    };
    for (const std::string& strFile : files) {
        SCOPED_TRACE(strFile);
        host_test::temp_dir drive(host_test::as_drive_c);
        drive.write("vexu.ini", strFile);
        std::vector<std::string> before = Loaded();
        CConfigReport report = CheckServerConfig(drive.path());
        // Sections of one name count once: the second file has three headers but yields only a and
        // b, so nServers has to be 2.
        EXPECT_EQ(report.nServers, before.size());
        EXPECT_EQ(Loaded(), before);
        EXPECT_EQ(drive.read("vexu.ini"), strFile);
        EXPECT_FALSE(std::filesystem::exists(drive.file("Busy.log")));
    }
}

// The check takes the lock the module's reader takes: while another opener holds
// it, the check waits through its wait, and reads nothing when the wait gives up.
TEST(ConfigCheck, WaitsForTheLockAndReadsTheWholeFile) {
    host_test::temp_dir drive(host_test::as_drive_c);
    drive.write("vexu.ini", "[a]\nserver=127.0.0.1, 9000\n");
    // A flock belongs to the open file description, so this lock also blocks an open made by the
    // check in the same process. A read-only descriptor is enough for LOCK_EX.
    int nEditor = open(drive.file("vexu.ini").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nEditor, 0);
    ASSERT_EQ(flock(nEditor, LOCK_EX), 0);

    // The callback's result says whether to try again. It returns true, true and then false, so
    // the third call ends the wait and leaves nWaits at 3.
    int nWaits = 0;
    CConfigReport held =
        CheckServerConfig(drive.path(), std::nullopt, [&nWaits] { return ++nWaits < 3; });
    EXPECT_EQ(nWaits, 3);
    EXPECT_TRUE(held.bHeld);
    EXPECT_EQ(held.nServers, 0u);
    ASSERT_EQ(held.findings.size(), 1u);
    EXPECT_EQ(held.findings[0].strText,
              drive.path() +
                  "/vexu.ini is locked by another process (being edited?): it was "
                  "not read");
    EXPECT_TRUE(CheckServerConfig(drive.path()).bHeld);  // no wait: no second attempt

    // The editor writes the rest and lets go during the wait.
    CConfigReport whole = CheckServerConfig(drive.path(), std::nullopt, [&] {
        // Both steps run inside the callback, so the next attempt finds the lock free and two
        // sections in the file. A count of 2 shows that the text was read after the lock was
        // gained.
        drive.write("vexu.ini", "[a]\nserver=127.0.0.1, 9000\n[b]\nserver=127.0.0.1, 9001\n");
        close(nEditor);
        return true;
    });
    EXPECT_FALSE(whole.bHeld);
    EXPECT_EQ(whole.nServers, 2u);
    EXPECT_TRUE(whole.findings.empty());
}

// A directory in the file's place fails for root too, whom missing permission bits would not stop.
TEST(ConfigCheck, AFileThatCannotBeReadLoadsNoServers) {
    host_test::temp_dir drive(host_test::as_drive_c);
    std::filesystem::create_directory(drive.file("vexu.ini"));
    CConfigReport report = CheckServerConfig(drive.path());
    ASSERT_EQ(report.findings.size(), 1u);
    EXPECT_EQ(FormatFinding(report.findings[0]), "vexu.ini: error: " + drive.file("vexu.ini") +
                                                     " is not a file: no servers are loaded");
    EXPECT_EQ(report.Errors(), 1);
}

// Busy.log as the web server's user sees it, whoever runs the check.
TEST(ConfigCheck, BusyLogMustBeWritableByItsWriter) {
    const CBusyLogWriter nobody{65534, 65534};
    // Column: mode of the directory; Busy.log's mode and owner (none: no file); finding.
    struct Case {
        // The directory's mode matters only while Busy.log does not exist yet. A log owned by the
        // writer passes under 0755, while a 0644 log owned by user 0 fails even under 0777.
        mode_t directoryMode;
        int nLogMode;  // -1: no Busy.log
        uid_t logOwner;
        std::string strFinding;  // DIR stands for the directory
    } const cases[] = {
        {0755, -1, 0, "error: the drive directory DIR is not writable: Busy.log cannot be written"},
        {0777, -1, 0, ""},
        {0755, 0644, 65534, ""},
        {0777, 0644, 0,
         "error: DIR/Busy.log is not writable: busy answers and failures cannot be counted"},
        {0755, 0666, 0, ""},
    };
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs to own files as other users";
    }
    for (const Case& c : cases) {
        host_test::temp_dir drive(host_test::as_drive_c);
        drive.write("vexu.ini", "[a]\nserver=127.0.0.1, 9000\n");
        const std::string strDir = drive.path();
        ASSERT_EQ(chmod(strDir.c_str(), c.directoryMode), 0);
        if (c.nLogMode >= 0) {
            drive.write("Busy.log", "");
            const std::string strLog = strDir + "/Busy.log";
            ASSERT_EQ(chmod(strLog.c_str(), static_cast<mode_t>(c.nLogMode)), 0);
            ASSERT_EQ(chown(strLog.c_str(), c.logOwner, 0), 0);
        }
        // The modes appear in decimal here: 0755 is traced as 493.
        SCOPED_TRACE(std::to_string(c.directoryMode) + " " + std::to_string(c.nLogMode));
        CConfigReport report = CheckServerConfig(strDir, nobody);
        std::string strExpected = c.strFinding;
        if (auto at = strExpected.find("DIR"); at != std::string::npos) {
            strExpected.replace(at, 3, strDir);
        }
        if (strExpected.empty()) {
            // The streamed text is evaluated only if the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(report.findings.empty()) << FormatFinding(report.findings.front());
        } else {
            ASSERT_EQ(report.findings.size(), 1u);
            EXPECT_EQ(FormatFinding(report.findings[0]), "vexu.ini: " + strExpected);
        }
        // Whoever runs the check itself (root here) may always write.
        EXPECT_TRUE(CheckServerConfig(strDir).findings.empty());
    }
}

TEST(ConfigCheck, StartLineCountsAndSaysHowToSeeTheFindings) {
    host_test::temp_dir drive(host_test::as_drive_c);
    // Section b accounts for both findings, through its port 0 and the unquoted second word of its
    // message; section a alone gives none, as the second half shows.
    drive.write("vexu.ini", "[a]\nserver=127.0.0.1, 9000\n[b]\nserver=127.0.0.1, 0\nmessage=x y\n");
    CConfigReport report = CheckServerConfig(drive.path());
    // The hint in brackets appears only when there is something to see, and each count picks its
    // own singular or plural.
    EXPECT_EQ(FormatStartLine(report, "run X"),
              "vexu: 2 servers from " + drive.file("vexu.ini") + "; 1 error, 1 warning (run X)");
    drive.write("vexu.ini", "[a]\nserver=127.0.0.1, 9000\n");
    EXPECT_EQ(FormatStartLine(CheckServerConfig(drive.path()), "run X"),
              "vexu: 1 server from " + drive.file("vexu.ini") + "; 0 errors, 0 warnings");
}

}  // namespace
