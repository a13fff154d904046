/*
 * Runs CConfigFile against real files in a temporary directory that stands in for drive C. The
 * open tests cover creation, preserved content and the exclusive hold, and separate a sharing
 * violation from other failures. The line tests feed whole contents through a helper and compare
 * the resulting lines, including cuts at the buffer's size and line ends split between two fills.
 */
#include "platform/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// The drive-letter form of the path that the tests reach as vexu.ini in their temporary directory.
constexpr const char* kConfig = "c:\\vexu.ini";

// Holds the file's lock through a descriptor of its own, as another loader would.
class LockHolder {
  public:
    // A flock lock belongs to the open file description, so this separate open conflicts with the
    // reader even within one process. LOCK_NB makes a lock that is already taken fail the check
    // instead of blocking.
    explicit LockHolder(const std::filesystem::path& path) {
        m_hFile = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(m_hFile, 0);
        EXPECT_EQ(::flock(m_hFile, LOCK_EX | LOCK_NB), 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { Release(); }
    // Closing the only descriptor drops the lock. The -1 makes a second call, such as the
    // destructor's after an explicit release, do nothing.
    void Release() {
        if (m_hFile >= 0) {
            ::close(m_hFile);
            m_hFile = -1;
        }
    }

  private:
    int m_hFile = -1;
};

// Writes the content to a fresh drive and collects its lines until the reader reports the end. The
// loop bound is enough because every line uses up at least one byte of the content.
std::vector<std::string> ReadAllLines(const std::string& strContent, std::size_t nCapacity) {
    host_test::temp_dir drive(host_test::as_drive_c);
    drive.write("vexu.ini", strContent);
    CConfigFile file;
    EXPECT_EQ(file.Open(kConfig), ConfigOpenResult::kOpened);
    std::vector<std::string> lines;
    // Filled with 'Z' so that a line stored without its terminator shows up in the comparison.
    std::vector<char> line(nCapacity, 'Z');
    // Bounded: a reader that never reports the end fails here instead of hanging.
    for (std::size_t n = 0; n <= strContent.size() + 1 && file.ReadLine(line.data(), nCapacity);
         ++n) {
        lines.emplace_back(line.data());
    }
    return lines;
}

}  // namespace

TEST(ConfigFileOpen, CreatesAMissingFileEmpty) {
    host_test::temp_dir drive(host_test::as_drive_c);
    CConfigFile file;
    EXPECT_EQ(file.Open(kConfig), ConfigOpenResult::kOpened);
    EXPECT_TRUE(file.IsOpen());
    ASSERT_TRUE(std::filesystem::is_regular_file(drive.file("vexu.ini")));
    EXPECT_EQ(std::filesystem::file_size(drive.file("vexu.ini")), 0u);
}

TEST(ConfigFileOpen, NeverTruncatesAnExistingFile) {
    host_test::temp_dir drive(host_test::as_drive_c);
    drive.write("vexu.ini", "[east]\nserver 10.0.0.1 80\n");
    {
        CConfigFile file;
        ASSERT_EQ(file.Open(kConfig), ConfigOpenResult::kOpened);
        char szLine[256];
        ASSERT_TRUE(file.ReadLine(szLine, sizeof szLine));
        EXPECT_STREQ(szLine, "[east]");
    }
    // Read back after the inner block has closed the file, so the effect of closing is covered
    // too.
    EXPECT_EQ(drive.read("vexu.ini"), "[east]\nserver 10.0.0.1 80\n");
}

TEST(ConfigFileOpen, AFileHeldElsewhereIsASharingViolationUntilReleased) {
    host_test::temp_dir drive(host_test::as_drive_c);
    drive.write("vexu.ini", "[east]\n");
    LockHolder holder(drive.file("vexu.ini"));
    CConfigFile file;
    EXPECT_EQ(file.Open(kConfig), ConfigOpenResult::kSharingViolation);
    EXPECT_FALSE(file.IsOpen());
    holder.Release();
    // The same object is used again: a failed open must leave it able to open later.
    EXPECT_EQ(file.Open(kConfig), ConfigOpenResult::kOpened);
}

TEST(ConfigFileOpen, HoldsTheFileUntilClosed) {
    host_test::temp_dir drive(host_test::as_drive_c);
    CConfigFile first;
    ASSERT_EQ(first.Open(kConfig), ConfigOpenResult::kOpened);
    CConfigFile second;
    EXPECT_EQ(second.Open(kConfig), ConfigOpenResult::kSharingViolation);
    first.Close();
    EXPECT_EQ(second.Open(kConfig), ConfigOpenResult::kOpened);
}

TEST(ConfigFileOpen, OtherFailuresAreNotSharingViolations) {
    host_test::temp_dir drive(host_test::as_drive_c);
    std::filesystem::create_directory(drive.file("vexu.ini"));
    // Opening a FIFO for reading normally waits for a writer, so an ordinary blocking open would
    // hang on this entry.
    ASSERT_EQ(::mkfifo(drive.file("pipe.ini").c_str(), 0644), 0);

    struct Case {
        const char* pszPath;
        const char* pszWhy;
    } const cases[] = {
        {kConfig, "a directory in the file's place"},
        {"c:\\pipe.ini", "a FIFO in the file's place (must not block either)"},
        {"c:\\..\\vexu.ini", "a path leaving the drive directory"},
        {"d:\\vexu.ini", "a path on another drive"},
        {"c:\\missing\\vexu.ini", "a folder that does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhy);
        CConfigFile file;
        EXPECT_EQ(file.Open(c.pszPath), ConfigOpenResult::kFailed);
        EXPECT_FALSE(file.IsOpen());
    }
    // A failed open must not create the folder it did not find.
    EXPECT_FALSE(std::filesystem::exists(drive.file("missing")));
}

TEST(ConfigFileReadLine, CutsLinesAtTheirEnds) {
    const std::string strLong(300, 'x');
    // With a capacity of 256, a line keeps 255 characters and the last place goes to the
    // terminator. The 300 characters of strLong are therefore cut to 255, and the other 45 must
    // not appear as a line of their own.
    const std::string strCut(255, 'x');
    struct Case {
        const char* pszWhy;
        std::string strContent;
        std::vector<std::string> lines;
    } const cases[] = {
        {"LF ends a line", "a\nb\n", {"a", "b"}},
        {"CR before LF is dropped", "a\r\nb\r\n", {"a", "b"}},
        {"last line without LF", "a\nlast", {"a", "last"}},
        {"CR not before LF stays", "a\rb\n", {"a\rb"}},
        {"CR at the very end stays", "a\r", {"a\r"}},
        {"CR CR LF keeps the first CR", "a\r\r\n", {"a\r"}},
        {"empty lines", "\n\n", {"", ""}},
        {"empty file", "", {}},
        {"over-long line cut, its rest skipped", strLong + "\nnext\n", {strCut, "next"}},
        {"over-long line with CR LF", strLong + "\r\nnext", {strCut, "next"}},
        {"255 characters and CR LF", strCut + "\r\nnext", {strCut, "next"}},
        {"254 characters and CR LF", std::string(254, 'x') + "\r\n", {std::string(254, 'x')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhy);
        EXPECT_EQ(ReadAllLines(c.strContent, 256), c.lines);
    }
}

TEST(ConfigFileReadLine, LinesSpanningTheReadBuffer) {
    // CR as the last byte of one buffer fill and LF as the first of the next.
    std::string strContent(CConfigFile::kBufferSize - 1, 'a');
    // kBufferSize - 1 letters and the CR fill the buffer exactly, leaving the LF for the next
    // fill. The reader must still treat the pair as one line end.
    strContent += "\r\nb\n";
    // Many short lines crossing several fills.
    std::vector<std::string> expected = {std::string(255, 'a'), "b"};
    for (int n = 0; n < 2000; ++n) {
        std::string strLine = "line " + std::to_string(n);
        // Alternating line ends shift the positions at which the fills break the text.
        strContent += strLine + (n % 2 == 0 ? "\r\n" : "\n");
        expected.push_back(strLine);
    }
    EXPECT_EQ(ReadAllLines(strContent, 256), expected);
}

TEST(ConfigFileReadLine, AReadErrorEndsTheFile) {
    // Reading this process's memory at offset 0 fails with an I/O error.
    host_test::temp_dir drive(host_test::as_drive_c);
    std::error_code error;
    std::filesystem::create_symlink("/proc/self/mem", drive.file("vexu.ini"), error);
    CConfigFile file;
    // The symlink or the open can fail where /proc is not available, and then there is no read
    // error to test.
    if (error || file.Open(kConfig) != ConfigOpenResult::kOpened) {
        GTEST_SKIP() << "no /proc/self/mem to read from";
    }
    char szLine[256];
    EXPECT_FALSE(file.ReadLine(szLine, sizeof szLine));
    // Asked again, the reader must still report the end.
    EXPECT_FALSE(file.ReadLine(szLine, sizeof szLine));
}
