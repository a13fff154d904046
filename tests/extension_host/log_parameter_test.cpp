/*
 * Checks that key=value words written by AppendLogWord are read back unchanged by VisitLogWords,
 * and that reading ends at the first malformed word. Both tests go through ParseLogWords, which
 * gathers the visited words into a vector, and FindLogWord looks up one key in such a vector. A
 * bad word hides any good ones behind it, so the second test compares just the keys gathered
 * before the stop.
 */
#include "platform/log_parameter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

using LogWords = std::vector<std::pair<std::string, std::string>>;

// Every word the reader hands out, in order.
LogWords ParseLogWords(std::string_view text) {
    LogWords words;
    VisitLogWords(text, [&](std::string_view key, std::string_view value) {
        // Copies both views into owned strings, so the words stay usable after the visit ends.
        words.emplace_back(key, value);
        return true;
    });
    return words;
}

// The first match wins: "server=a server=b" gives "a" for server. The pointer leads into words, so
// it is good only while that vector lives unchanged.
const std::string* FindLogWord(const LogWords& words, std::string_view key) {
    for (const auto& [name, value] : words) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

TEST(LogParameter, ValuesAreWrittenSoThatTheyReadBackAsThemselves) {
    // Value -> how it is written after "k=".
    struct Case {
        std::string value;
        const char* written;
    } const cases[] = {
        {"demo", "demo"},
        {"127.0.0.1:9000", "127.0.0.1:9000"},
        {"", "\"\""},
        {"my server", "\"my server\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\r", "\"line\\x0abreak\\x0d\""},
        {"nul\0byte"s, "\"nul\\x00byte\""},
        {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        std::string text = "first=1";
        AppendLogWord(text, "k", c.value);
        EXPECT_EQ(text, "first=1 k="s + c.written);
        // The extra word shows that the reader found the end of the value. In "nul\x00byte" the b
        // is itself a hex digit, so an escape must take exactly two digits for the value to come
        // back.
        const LogWords words = ParseLogWords(text + " last=2");
        ASSERT_EQ(words.size(), 3u);
        EXPECT_EQ(words[1], (std::pair<std::string, std::string>("k", c.value)));
        EXPECT_EQ(words[2].second, "2");
    }
}

TEST(LogParameter, ReadingStopsAtTheFirstWordNotInTheForm) {
    // Text -> the keys read before reading stopped.
    struct Case {
        const char* text;
        std::vector<std::string> keys;
    } const cases[] = {
        {"", {}},
        {"  a=1   b=2 ", {"a", "b"}},
        {"a=1 free text b=2", {"a"}},
        {"a=1 =2", {"a"}},
        {"a=\"open b=2", {}},
        {"a=\"x\"y b=2", {}},
        {"a=\"bad \\q\" b=2", {}},
        {"a=\"cut \\x4", {}},
        {"a=b=c d=1", {}},
        {"a=x\"y", {}},
        {"a= b=2", {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> keys;
        for (const auto& word : ParseLogWords(c.text)) {
            keys.push_back(word.first);
        }
        EXPECT_EQ(keys, c.keys);
    }
    const LogWords words = ParseLogWords("server=a server=b");
    ASSERT_NE(FindLogWord(words, "server"), nullptr);
    EXPECT_EQ(*FindLogWord(words, "server"), "a");
    EXPECT_EQ(FindLogWord(words, "cause"), nullptr);
}

}  // namespace
