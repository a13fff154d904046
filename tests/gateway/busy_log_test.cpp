/*
 * Checks the log's numbering against a second, simpler reader. Tables of hand-worked files test
 * ReferenceLastNumber and AppendBusyLogAt together, so the reference is itself checked before
 * LogGenerator's random files rely on it. For those files FromTheEnd must find the number that the
 * reference finds. Other tests fix the layout of an appended line at 37 bytes: the number in 15
 * columns, two blanks, 19 characters of time and a newline. The last test compares ParseBusyNumber
 * with sscanf piece by piece.
 */
#include "gateway/busy_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

// The last number as the log was first read: from the start, in pieces of at most
// 49 characters, each looked at with the C library's "%d".
std::int32_t ReferenceLastNumber(const std::string& strPath) {
    std::FILE* pFile = std::fopen(strPath.c_str(), "r");
    if (pFile == nullptr) {
        return 0;
    }
    // Room for 49 characters and the NUL. fgets stops after a newline or when the buffer is full,
    // so a longer line comes back in several pieces and a later piece can supply the number.
    char szPiece[50];
    int nNumber = 0;
    while (std::fgets(szPiece, sizeof szPiece, pFile) != nullptr) {
        int nValue = 0;
        // A piece without a leading number gives 0 or EOF here and leaves the earlier number
        // standing. The result is 0 if no piece had one.
        if (std::sscanf(szPiece, "%d", &nValue) == 1) {
            nNumber = nValue;
        }
    }
    std::fclose(pFile);
    return nNumber;
}

// One more, wrapping around as a 32-bit number does.
std::int32_t Next(std::int32_t nNumber) {
    // The addition is done unsigned because signed overflow is undefined: 2147483647 becomes
    // 0x80000000, which is -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(nNumber) + 1U);
}

// Runs only the search, on a read-only descriptor, so the file stays unchanged for the comparison.
// A failed open is reported with ADD_FAILURE because the ASSERT macros cannot be used in a
// function that returns a value.
std::int32_t FromTheEnd(const std::string& strPath) {
    int hFile = ::open(strPath.c_str(), O_RDONLY);
    if (hFile < 0) {
        ADD_FAILURE() << "cannot open " << strPath;
        return 0;
    }
    std::int32_t nNumber = FindLastBusyNumber(hFile);
    ::close(hFile);
    return nNumber;
}

// Busy.log in a directory of the test's own.
class BusyLog : public ::testing::Test {
  protected:
    void WriteLog(const std::string& strContent) const {
        m_directory.write("Busy.log", strContent);
    }
    std::string ReadLog() const { return m_directory.read("Busy.log"); }

    const host_test::temp_dir m_directory;
    // Initialized from m_directory, so it must stay declared after it.
    const std::string m_strPath = m_directory.file("Busy.log");
};

TEST_F(BusyLog, NumbersFollowTheLastLineThatBeginsWithANumber) {
    struct Case {
        const char* label;
        std::string content;
        std::int32_t next;
    };
    // With two more characters this fills a piece of 49 exactly. In "12" + x47 + "5 tail" the
    // second piece is therefore "5 tail", and the next number is 6. In "3" + x47 + "-4" the sign
    // ends the first piece and the second reads as 4, so the next is 5.
    const std::string x47(47, 'x');
    const Case cases[] = {
        {"empty file", "", 1},
        {"one line", "41               Sun Sep 16 01:03:52\n", 42},
        {"text between", "5 a\ntext\n3 b\n", 4},
        {"text last", "5 a\ntext\n", 6},
        {"negative", "-5 edited by hand\n", -4},
        {"leading blanks", "  \t7 leading\n", 8},
        {"plus sign", "+9\n", 10},
        {"digits then text", "12abc\n", 13},
        {"no final newline", "3\n4", 5},
        {"only text", "abc\n\n   \n", 1},
        {"blank line last", "1\n   \n", 2},
        {"sign without digits", "6\n- 5\n+x\n", 7},
        // A line over 49 characters is read as several pieces.
        {"second piece has a number", "12" + x47 + "5 tail\n", 6},
        {"second piece has none", "12" + x47 + "xxxxxxxxxxxx\n", 13},
        {"sign cut from its digits", "3" + x47 + "-4\n", 5},
        {"49 characters and the newline", "7" + x47 + "x\n", 8},
        {"third piece", "1" + x47 + "x" + "2" + x47 + "x" + "  -30\n", -29},
        // A NUL ends the text that "%d" sees.
        {"NUL first", "4\n\0 9\n"s, 5},
        {"largest number", "2147483647\n", -2147483647 - 1},
    };
    for (const Case& c : cases) {
        WriteLog(c.content);
        // The reference has to agree with the table before anything is appended, since the append
        // changes the file's last number.
        EXPECT_EQ(Next(ReferenceLastNumber(m_strPath)), c.next) << c.label << " (reference)";
        std::int32_t nNumber = 0;
        ASSERT_TRUE(AppendBusyLogAt(m_strPath, &nNumber)) << c.label;
        EXPECT_EQ(nNumber, c.next) << c.label;
        std::string strContent = ReadLog();
        ASSERT_GE(strContent.size(), c.content.size()) << c.label;
        // Whatever was in the file must survive byte for byte in front of the new line, NUL bytes
        // and a missing final newline included.
        EXPECT_EQ(strContent.substr(0, c.content.size()), c.content) << c.label;
    }
}

TEST_F(BusyLog, MissingFileIsCreatedWithOneLine) {
    // The clock is read on both sides of the call because the second may change in between. The
    // line may carry any second from tBefore to tAfter.
    std::time_t tBefore = std::time(nullptr);
    std::int32_t nNumber = 0;
    ASSERT_TRUE(AppendBusyLogAt(m_strPath, &nNumber));
    std::time_t tAfter = std::time(nullptr);
    EXPECT_EQ(nNumber, 1);

    std::string strLine = ReadLog();
    ASSERT_EQ(strLine.size(), 37u) << strLine;
    // The digit, 14 blanks to fill 15 columns, and the two separating blanks.
    EXPECT_EQ(strLine.substr(0, 17), "1                ");
    EXPECT_EQ(strLine.back(), '\n');
    // The time part is asctime's text of the local time without the year.
    bool bMatches = false;
    for (std::time_t t = tBefore; t <= tAfter; ++t) {
        std::tm local{};
        char szText[64];
        ASSERT_NE(::localtime_r(&t, &local), nullptr);
        ASSERT_NE(::asctime_r(&local, szText), nullptr);
        // asctime gives text such as "Sun Sep 16 01:03:52 1973". Its first 19 characters end just
        // before the blank and the year.
        bMatches = bMatches || strLine.substr(17, 19) == std::string(szText, 19);
    }
    EXPECT_TRUE(bMatches) << strLine;
    // Weekday, month, day filled with a blank, hours:minutes:seconds.
    const std::string strTime = strLine.substr(17, 19);
    // A stands for a capital, a for a small letter, 9 for a digit, and _ for the first place of
    // the day, which is a blank or 1 to 3. Other characters stand for themselves.
    const std::string strShape = "Aaa Aaa _9 99:99:99";
    for (std::size_t i = 0; i < strShape.size(); ++i) {
        char ch = strTime[i];
        bool bFits = strShape[i] == 'A'   ? (ch >= 'A' && ch <= 'Z')
                     : strShape[i] == 'a' ? (ch >= 'a' && ch <= 'z')
                     : strShape[i] == '9' ? (ch >= '0' && ch <= '9')
                     : strShape[i] == '_' ? (ch == ' ' || (ch >= '1' && ch <= '3'))
                                          : ch == strShape[i];
        EXPECT_TRUE(bFits) << "character " << i << " of " << strTime;
    }
}

TEST_F(BusyLog, NumberIsLeftAlignedInFifteenCharacters) {
    WriteLog("122 x\n");
    ASSERT_TRUE(AppendBusyLogAt(m_strPath));
    std::string strContent = ReadLog();
    // Skips the 6 bytes of "122 x\n" that were there before.
    std::string strLine = strContent.substr(6);
    ASSERT_EQ(strLine.size(), 37u);
    EXPECT_EQ(strLine.substr(0, 17), "123              ");
    // The time starts right here, so exactly two blanks follow the 15 columns.
    EXPECT_NE(strLine[17], ' ');

    WriteLog("-2147483647\n");
    ASSERT_TRUE(AppendBusyLogAt(m_strPath));
    // The old line is 12 bytes long. The new number takes 11 characters, so 4 blanks of padding
    // and the 2 separators make up the 17.
    strLine = ReadLog().substr(12);
    EXPECT_EQ(strLine.substr(0, 17), "-2147483646      ");
}

TEST_F(BusyLog, LinesFollowEachOther) {
    for (int i = 1; i <= 3; ++i) {
        std::int32_t nNumber = 0;
        ASSERT_TRUE(AppendBusyLogAt(m_strPath, &nNumber));
        EXPECT_EQ(nNumber, i);
    }
    std::string strContent = ReadLog();
    ASSERT_EQ(strContent.size(), 3u * 37);
    // Line i starts at byte 37 * i and its newline is at offset 36, so a line of any other length
    // would shift the later checks.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(strContent[37 * i], '1' + i);
        EXPECT_EQ(strContent[37 * i + 36], '\n');
    }
}

TEST_F(BusyLog, UnopenableFileLogsNothing) {
    std::string strMissingDirectory = m_directory.file("no-such-dir/Busy.log");
    EXPECT_FALSE(AppendBusyLogAt(strMissingDirectory));
    // The failed call must not have created the directory on its way.
    EXPECT_FALSE(m_directory.exists("no-such-dir"));
    // A directory cannot be opened for appending.
    EXPECT_FALSE(AppendBusyLogAt(m_directory.path()));
}

TEST_F(BusyLog, FixedPathLiesOnTheDriveDirectory) {
    // Set up before the calls because AppendBusyLog takes no path. The file is then read back from
    // this directory, not from the fixture's.
    const host_test::temp_dir drive(host_test::as_drive_c);
    AppendBusyLog();
    AppendBusyLog();
    std::string strContent = drive.read("Busy.log");
    ASSERT_EQ(strContent.size(), 2u * 37);
    EXPECT_EQ(strContent[0], '1');
    EXPECT_EQ(strContent[37], '2');
}

//------------------------------------------------------------------------------
// Reading back from the end gives what reading from the start gives.

class LogGenerator {
  public:
    // The seed fixes the sequence of the engine, so a failing file can be produced again by
    // running the test with the same standard library.
    explicit LogGenerator(unsigned nSeed) : m_random(nSeed) {}

    std::string File() {
        // Some files are mostly numbers, some mostly text, so that the number found
        // lies at the end, deep inside, or nowhere.
        double fNumbers = Uniform(0, 100) / 100.0;
        std::size_t nLines = static_cast<std::size_t>(Uniform(0, 30));
        std::string content;
        for (std::size_t i = 0; i < nLines; ++i) {
            content += Line(fNumbers);
            // Inner lines always get their newline. The last one goes without it in about one file
            // of four, so unterminated ends are tried too.
            if (i + 1 < nLines || Uniform(0, 3) != 0) {
                content += '\n';
            }
        }
        return content;
    }

  private:
    int Uniform(int nLow, int nHigh) {
        return std::uniform_int_distribution<int>(nLow, nHigh)(m_random);
    }

    std::string Noise(std::size_t nLength) {
        // Holds digits, signs and the blanks that "%d" skips, but no newline, so noise stays
        // within one line.
        static const std::string alphabet = "0123456789 -+\tab\r\v\fxyz-+ 7";
        std::string text;
        for (std::size_t i = 0; i < nLength; ++i) {
            text += alphabet[static_cast<std::size_t>(Uniform(0, int(alphabet.size()) - 1))];
        }
        return text;
    }

    std::string Line(double fNumbers) {
        int nKind = Uniform(0, 99);
        // At fNumbers 1.0 about 60 lines in 100 are log lines, at 0.5 about 30, and at 0 none. The
        // other kinds below can still begin with a number.
        if (nKind < fNumbers * 60) {
            char szLine[50];
            std::snprintf(szLine, sizeof szLine, "%-15d  Sun Sep 16 01:03:52",
                          Uniform(-50, 100000));
            return szLine;
        }
        switch (Uniform(0, 9)) {
            case 0:
                return "";
            case 1:
                return std::string(static_cast<std::size_t>(Uniform(0, 4)), ' ') +
                       std::to_string(Uniform(-999, 999)) + " text";
            case 2:
                return "plain text, no number";
            case 3: {
                // None of these fits in 32 bits, so both readers must reduce an oversized number
                // in the same way.
                static const char* const huge[] = {"99999999999999999999", "-9223372036854775809",
                                                   "2147483648", "-2147483649",
                                                   "9223372036854775807"};
                return huge[Uniform(0, 4)];
            }
            case 4:
                return "x"s + '\0' + "12";
            case 5:
                // Far over one 64 KiB read window.
                if (Uniform(0, 20) == 0) {
                    // Lengths from 65000 to 140000 lie on both sides of one window of 65536 bytes
                    // and of two, 131072.
                    return Noise(static_cast<std::size_t>(Uniform(65000, 140000)));
                }
                return Noise(static_cast<std::size_t>(Uniform(50, 200)));
            default: {
                // Text with digits around the piece boundaries.
                std::string text = std::string(static_cast<std::size_t>(Uniform(40, 55)), 'q');
                text += Noise(static_cast<std::size_t>(Uniform(1, 60)));
                return text;
            }
        }
    }

    std::mt19937 m_random;
};

TEST_F(BusyLog, FromTheEndEqualsFromTheStart) {
    LogGenerator generator(20240916);
    std::set<std::int32_t> seen;
    for (int i = 0; i < 600; ++i) {
        std::string content = generator.File();
        WriteLog(content);
        std::int32_t nExpected = ReferenceLastNumber(m_strPath);
        ASSERT_EQ(FromTheEnd(m_strPath), nExpected)
            << "file " << i << ", " << content.size() << " bytes";
        seen.insert(nExpected);
        // Every 50th file is also appended to, 12 of the 600, which ties the number found to the
        // number handed out. Both readers must then agree on the grown file as well.
        if (i % 50 == 0) {
            std::int32_t nNumber = 0;
            ASSERT_TRUE(AppendBusyLogAt(m_strPath, &nNumber));
            EXPECT_EQ(nNumber, Next(nExpected));
            EXPECT_EQ(FromTheEnd(m_strPath), ReferenceLastNumber(m_strPath));
        }
    }
    // The generator reached the interesting results, not only a few of them.
    EXPECT_GT(seen.size(), 100u);
    // 0 is the result for a file without any number, so this case must have come up.
    EXPECT_TRUE(seen.count(0));
}

TEST(ParseBusyNumber, ReadsLikeTheFormatD) {
    struct Case {
        std::string piece;
        bool found;
        std::int32_t value;
    };
    // Oversized values keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1. The saturated
    // maximum has all of those bits set and gives -1. The NUL and the 1 are separate literals
    // because "\01" would be a single octal escape.
    const Case cases[] = {
        {"42", true, 42},
        {" \t\r\v\f\n42x", true, 42},
        {"-0", true, 0},
        {"+7", true, 7},
        {"-", false, 0},
        {"+", false, 0},
        {"- 1", false, 0},
        {"", false, 0},
        {"x1", false, 0},
        {"\0"
         "1"s,
         false, 0},
        {"4294967297", true, 1},
        {"-2147483649", true, 2147483647},
        {"99999999999999999999", true, -1},  // saturates at the 64-bit maximum
    };
    for (const Case& c : cases) {
        std::int32_t nValue = 0;
        EXPECT_EQ(ParseBusyNumber(c.piece.data(), c.piece.size(), &nValue), c.found) << c.piece;
        // The value is compared only when a number was found, so the table's 0 in the other rows
        // is just a filler.
        if (c.found) {
            EXPECT_EQ(nValue, c.value) << c.piece;
        }
        int nScanned = 0;
        // The same row is put to the C library, so the table cannot drift from what sscanf really
        // does. c_str() ends at an embedded NUL, while ParseBusyNumber is given the full size and
        // has to stop there by itself.
        EXPECT_EQ(std::sscanf(c.piece.c_str(), "%d", &nScanned) == 1, c.found) << c.piece;
        if (c.found) {
            EXPECT_EQ(nScanned, c.value) << c.piece << " (C library)";
        }
    }
}

}  // namespace
