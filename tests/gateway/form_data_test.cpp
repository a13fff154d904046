#include "gateway/form_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "registry/gateway_extension.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

// The text in a heap block of exactly its size plus the NUL, so that the address
// sanitizer catches any read or write past the terminator.
class ExactBuffer {
  public:
    explicit ExactBuffer(const std::string& text)
        : m_nSize(text.size() + 1), m_pData(new char[text.size() + 1]) {
        std::memcpy(m_pData.get(), text.c_str(), m_nSize);
    }
    char* Get() { return m_pData.get(); }
    // All bytes, the terminator included.
    std::string Bytes() const { return std::string(m_pData.get(), m_nSize); }

  private:
    std::size_t m_nSize;
    std::unique_ptr<char[]> m_pData;
};

TEST(HexDigitValue, FollowsTheDigitRule) {
    struct Case {
        char ch;
        int value;
    };
    const Case cases[] = {
        {'0', 0},
        {'9', 9},
        {'A', 10},
        {'F', 15},
        {'a', 10},
        {'f', 15},
        {'G', 16},
        {'Z', 35},
        {'g', 48},
        {'z', 67},
        {'@', 16},
        {' ', -16},
        {'%', -11},
        {'\0', -48},
        // Bytes from 0x80 up are negative as signed 8-bit numbers.
        {static_cast<char>(0x80), -176},
        {static_cast<char>(0xFF), -49},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HexDigitValue(c.ch), c.value) << "character code " << int(c.ch);
    }
}

TEST(DecodeFormData, DecodesInPlace) {
    struct Case {
        std::string input;
        std::string decoded;  // the buffer up to and including the written NUL
        int result;
    };
    const Case cases[] = {
        {"", "\0"s, 0},
        {"abc", "abc\0"s, 3},
        {"a+b%41%42", "a bAB\0"s, 5},
        {"+++", "   \0"s, 3},
        {"%2F", "/\0"s, 1},
        {"%2f", "/\0"s, 1},
        {"%Ff%fF", "\xFF\xFF\0"s, 2},
        {"%26%3D", "&=\0"s, 2},
        // %00 ends the decoded text; the result counts only what comes before it.
        {"ab%00cd", "ab\0cd\0"s, 2},
        {"%00", "\0\0"s, 0},
        // Not hexadecimal digits: still one byte by the digit rule (16*67 + 67).
        {"%zz", "s\0"s, 1},
        // '%' and '4': 16 * -11 + 4 = -172, which is 84 modulo 256.
        {"%%41", "T1\0"s, 2},
        {"%+1", "\xB1\0"s, 1},  // 16 * -5 + 1
        // An escape cut short by the end is kept as it is.
        {"%", "%\0"s, 1},
        {"a%", "a%\0"s, 2},
        {"%4", "%4\0"s, 2},
        {"ab%4", "ab%4\0"s, 4},
        {"%41%", "A%\0"s, 2},
        {"%41%4", "A%4\0"s, 3},
    };
    for (const Case& c : cases) {
        ExactBuffer buffer(c.input);
        int nResult = DecodeFormData(buffer.Get());
        EXPECT_EQ(nResult, c.result) << c.input;
        EXPECT_EQ(buffer.Bytes().substr(0, c.decoded.size()), c.decoded) << c.input;
    }
}

// Every text over a small alphabet that holds all the decoder's special bytes:
// nothing is read or written past the terminator (the sanitizer build checks),
// the text never grows, and the result is the length up to the first NUL.
TEST(DecodeFormData, StaysInsideEveryShortText) {
    const std::string alphabet = "%+a0F\x80";
    std::vector<std::string> texts = {""};
    for (std::size_t length = 1; length <= 5; ++length) {
        std::vector<std::string> longer;
        for (const std::string& t : texts) {
            if (t.size() == length - 1) {
                for (char ch : alphabet) {
                    longer.push_back(t + ch);
                }
            }
        }
        texts.insert(texts.end(), longer.begin(), longer.end());
    }
    for (const std::string& text : texts) {
        ExactBuffer buffer(text);
        int nResult = DecodeFormData(buffer.Get());
        ASSERT_GE(nResult, 0);
        ASSERT_LE(static_cast<std::size_t>(nResult), text.size()) << text;
        ASSERT_EQ(static_cast<std::size_t>(nResult), std::strlen(buffer.Get())) << text;
    }
}

TEST(SplitFormData, AcceptsAndRejectsEveryShape) {
    struct Case {
        std::string input;
        int result;
        std::string after;  // the whole buffer afterwards
    };
    const Case cases[] = {
        {"", 1, ""},
        {"k=1&m=2", 1,
         "k\0"
         "1\0m\0"
         "2"s},
        {"k=", 1, "k\0"s},
        {"k=1&", 1,
         "k\0"
         "1\0"s},
        {"k=&m=", 1, "k\0\0m\0"s},
        {"name=east&k=v w", 1, "name\0east\0k\0v w"s},
        {"long name=value with blanks", 1, "long name\0value with blanks"s},
        // Malformed: the separators before the fault are replaced, the rest is not.
        {"k", -1, "k"},
        {"k&", -1, "k&"},
        {"k=1&m", -1,
         "k\0"
         "1\0m"s},
        {"k=1=2", -1,
         "k\0"
         "1=2"s},
        {"=1", -1, "=1"},
        {"=", -1, "="},
        {"&", -1, "&"},
        {"&k=1", -1, "&k=1"},
        {"k=1&&m=2", -1,
         "k\0"
         "1\0&m=2"s},
        {"k=1&=2", -1,
         "k\0"
         "1\0=2"s},
        {"k=1&m=2&&", -1,
         "k\0"
         "1\0m\0"
         "2\0&"s},
        {"a&b", -1, "a&b"},
    };
    for (const Case& c : cases) {
        ExactBuffer buffer(c.input);
        EXPECT_EQ(SplitFormData(buffer.Get()), c.result) << c.input;
        EXPECT_EQ(buffer.Bytes(), c.after + '\0') << c.input;
    }
}

// The well-formed texts of at most nMax bytes over {a, =, &}, built from the
// grammar: pairs a+ '=' a* joined by single '&', one final '&' allowed.
std::set<std::string> WellFormedTexts(std::size_t nMax) {
    std::vector<std::string> pairs;
    for (std::size_t nName = 1; nName < nMax; ++nName) {
        for (std::size_t nValue = 0; nName + 1 + nValue <= nMax; ++nValue) {
            pairs.push_back(std::string(nName, 'a') + "=" + std::string(nValue, 'a'));
        }
    }
    std::set<std::string> texts = {""};
    std::vector<std::string> lists;  // one or more pairs
    for (const std::string& pair : pairs) {
        lists.push_back(pair);
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
        for (const std::string& pair : pairs) {
            if (lists[i].size() + 1 + pair.size() <= nMax) {
                lists.push_back(lists[i] + "&" + pair);
            }
        }
    }
    for (const std::string& list : lists) {
        texts.insert(list);
        if (list.size() < nMax) {
            texts.insert(list + "&");
        }
    }
    return texts;
}

// Every text of up to 7 bytes over {a, =, &}: the result agrees with the grammar,
// and a well-formed text has every separator replaced and nothing else touched.
TEST(SplitFormData, AgreesWithTheGrammarOnEveryShortText) {
    const std::set<std::string> wellFormed = WellFormedTexts(7);
    std::vector<std::string> texts = {""};
    for (std::size_t i = 0; i < texts.size() && texts[i].size() < 7; ++i) {
        for (char ch : {'a', '=', '&'}) {
            texts.push_back(texts[i] + ch);
        }
    }
    ASSERT_EQ(texts.size(), 3280u);
    std::size_t nAccepted = 0;
    for (const std::string& text : texts) {
        ExactBuffer buffer(text);
        int nResult = SplitFormData(buffer.Get());
        bool bExpected = wellFormed.count(text) == 1;
        ASSERT_EQ(nResult, bExpected ? 1 : -1) << text;
        if (bExpected) {
            ++nAccepted;
            std::string expected = text;
            for (char& ch : expected) {
                if (ch == '=' || ch == '&') {
                    ch = '\0';
                }
            }
            ASSERT_EQ(buffer.Bytes(), expected + '\0') << text;
        }
    }
    EXPECT_EQ(nAccepted, wellFormed.size());
}

TEST(FormData, DecodingComesBeforeSplitting) {
    struct Case {
        std::string input;
        int result;
    };
    const Case cases[] = {
        {"a%26b", -1},           // a&b: a name without a value
        {"k%3D1", 1},            // k=1
        {"k=1%3D2", -1},         // a second '=' in one pair
        {"name=east%26k=v", 1},  // becomes two pairs
        {"k=%00&junk", 1},       // the text ends at the decoded NUL
    };
    for (const Case& c : cases) {
        ExactBuffer buffer(c.input);
        DecodeFormData(buffer.Get());
        EXPECT_EQ(SplitFormData(buffer.Get()), c.result) << c.input;
    }
}

// The extension's member cuts form data by the same rule as SplitFormData.
TEST(SplitFormFields, IsTheExtensionsMember) {
    // An empty drive: no configuration file, no servers.
    const host_test::temp_dir drive(host_test::as_drive_c);
    const CGatewayExtension extension;

    struct Case {
        std::string input;
        int result;
        std::string after;
    };
    const Case cases[] = {
        {"name=east&k=v", 1, "name\0east\0k\0v"s},
        {"k=1&", 1,
         "k\0"
         "1\0"s},
        {"k=1&m", -1,
         "k\0"
         "1\0m"s},
        {"=1", -1, "=1"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.input;
        EXPECT_EQ(extension.SplitFormFields(buffer.data()), c.result) << c.input;
        EXPECT_EQ(buffer, c.after) << c.input;
    }
}

}  // namespace
