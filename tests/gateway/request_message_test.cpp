#include "gateway/request_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The message is built from a modifiable, NUL-terminated copy of the form text.
CRequestMessage Build(const std::string& strForm, const std::string& strAddress,
                      std::vector<char>* pData = nullptr) {
    std::vector<char> data(strForm.begin(), strForm.end());
    data.push_back('\0');
    CRequestMessage message = BuildRequestMessage(data.data(), strAddress);
    if (pData != nullptr) {
        *pData = std::move(data);
    }
    return message;
}

std::string Payload(const CRequestMessage& message) {
    return std::string(message.Payload(), static_cast<std::size_t>(message.PayloadLength()));
}

}  // namespace

// Form text, client address -> the payload bytes (its size is N = 2L + 27 - K).
TEST(RequestMessage, PayloadOfEachForm) {
    struct Case {
        std::string strForm;
        std::string strAddress;
        std::string strPayload;
    } const cases[] = {
        // L = 13, K = 4, a = 8: 4 + 6 + 9 + 7 + 13 + 10 = 49.
        {"name=east&k=v", "10.0.0.1",
         "k\0v\0CGIIP\0"
         "10.0.0.1\0CGIStr\0name=east&k=v"s +
             std::string(10, '\0')},
        {"name=east&k=v", "127.0.0.1",
         "k\0v\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&k=v"s +
             std::string(9, '\0')},
        // Nothing after the server name: the payload begins with the marker; L + 32 bytes.
        {"name=east", "10.0.0.1",
         "CGIIP\0"
         "10.0.0.1\0CGIStr\0name=east"s +
             std::string(10, '\0')},
        // A trailing '&' leaves one empty field.
        {"name=east&", "127.0.0.1",
         "\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&"s +
             std::string(9, '\0')},
        {"name=east&k=v&k2=", "127.0.0.1",
         "k\0v\0k2\0\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&k=v&k2="s +
             std::string(9, '\0')},
        // Escapes are decoded first; the query part carries the decoded text.
        {"name=east&k=a%2Bb+c", "127.0.0.1",
         "k\0a+b c\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&k=a+b c"s +
             std::string(9, '\0')},
        // An encoded '=' becomes a real separator.
        {"name%3Deast", "127.0.0.1",
         "CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east"s +
             std::string(9, '\0')},
        // Fill of 18 - a bytes: 3 for a 15-character address, 18 for none.
        {"name=east", "127.100.200.250",
         "CGIIP\0"
         "127.100.200.250\0CGIStr\0name=east"s +
             std::string(3, '\0')},
        {"name=east", "", "CGIIP\0\0CGIStr\0name=east"s + std::string(18, '\0')},
        // An empty server name: K = 0.
        {"name=&x=1", "1.2.3.4",
         "x\0"
         "1\0CGIIP\0"
         "1.2.3.4\0CGIStr\0name=&x=1"s +
             std::string(11, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strForm + " from '" + c.strAddress + "'");
        const CRequestMessage message = Build(c.strForm, c.strAddress);
        ASSERT_GT(message.m_nSplit, 0);
        EXPECT_STREQ(message.FirstField(), "name");
        const std::size_t L = message.m_nDecoded;
        const std::size_t K = std::string(message.ServerName()).size();
        EXPECT_EQ(static_cast<std::size_t>(message.PayloadLength()), 2 * L + 27 - K);
        EXPECT_EQ(Payload(message), c.strPayload);
        // The whole message is 3L + a + 32 bytes; the payload ends at offset 2L + 33.
        EXPECT_EQ(message.m_strMessage.size(), 3 * L + c.strAddress.size() + 32);
        EXPECT_EQ(message.Payload() - message.m_strMessage.data(),
                  static_cast<std::ptrdiff_t>(K + 6));
    }
}

TEST(RequestMessage, WholeMessageLayout) {
    std::vector<char> data;
    const CRequestMessage message = Build("name=east&k=v", "10.0.0.1", &data);
    // S, NUL, "CGIIP", NUL, A, NUL, "CGIStr", NUL, D, then L + 17 NULs.
    const std::string strExpected =
        "name\0east\0k\0v\0CGIIP\0"
        "10.0.0.1\0CGIStr\0name=east&k=v"s +
        std::string(13 + 17, '\0');
    EXPECT_EQ(message.m_strMessage, strExpected);
    EXPECT_EQ(message.m_nDecoded, 13u);
    EXPECT_STREQ(message.ServerName(), "east");
    // The form data itself is left split in place.
    EXPECT_EQ(std::string(data.data(), 14), "name\0east\0k\0v\0"s);
}

// Form texts that never reach a backend: the checks the handler makes on the message.
TEST(RequestMessage, MalformedAndWrongFirstField) {
    struct Case {
        std::string strForm;
        bool bMalformed;
        const char* pszFirst;  // the first field, when well formed
    } const cases[] = {
        {"name=east&k=a%26b", true, nullptr},  // "a&b": b has no value
        {"name=east&k=a%3Db", true, nullptr},  // "k=a=b"
        {"name=east&&k=v", true, nullptr},     // an empty pair
        {"name", true, nullptr},               // no '='
        {"=east", true, nullptr},              // an empty name
        {"Name=east", false, "Name"},          // compared case-sensitively by the handler
        {"server=east&name=x", false, "server"},
        {"", false, ""},  // empty form data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strForm);
        const CRequestMessage message = Build(c.strForm, "127.0.0.1");
        if (c.bMalformed) {
            EXPECT_LT(message.m_nSplit, 0);
        } else {
            EXPECT_GT(message.m_nSplit, 0);
            EXPECT_STREQ(message.FirstField(), c.pszFirst);
        }
        // Whatever the form, the message has its full size.
        EXPECT_EQ(message.m_strMessage.size(), 3 * message.m_nDecoded + 9 + 32);
    }
}

TEST(RequestMessage, DecodedTextLengthStopsAtAnEncodedNul) {
    // "%00" ends the decoded text: L counts only what comes before it.
    const CRequestMessage message = Build("name=east%00&k=v", "1.2.3.4");
    EXPECT_EQ(message.m_nDecoded, 9u);
    EXPECT_GT(message.m_nSplit, 0);
    EXPECT_EQ(Payload(message),
              "CGIIP\0"
              "1.2.3.4\0CGIStr\0name=east"s +
                  std::string(11, '\0'));
}

TEST(RequestMessage, LargeFormKeepsItsSizes) {
    // A form of 64 KiB: the sizes scale with L, the fill stays 18 - a.
    std::string strForm = "name=big&v=" + std::string(65536 - 11, 'x');
    const CRequestMessage message = Build(strForm, "127.0.0.1");
    ASSERT_GT(message.m_nSplit, 0);
    const std::size_t L = strForm.size();
    ASSERT_EQ(message.m_nDecoded, L);
    EXPECT_EQ(message.PayloadLength(), static_cast<std::int32_t>(2 * L + 27 - 3));
    const std::string strPayload = Payload(message);
    EXPECT_EQ(strPayload.substr(0, 2), "v\0"s);
    EXPECT_EQ(strPayload.substr(strPayload.size() - 9), std::string(9, '\0'));
    EXPECT_EQ(strPayload.substr(strPayload.size() - 9 - L, L), strForm);
}
