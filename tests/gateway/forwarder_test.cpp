// The Default handler in this process: a CGatewayExtension loaded from a drive
// directory of its own, requests made through the recording test host, and
// scripted backends on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "backend/wire.h"
#include "forwarder_fixture.h"
#include "frame/request_context.h"
#include "frame/response_stream.h"
#include "registry/gateway_extension.h"
#include "support/http_client.h"
#include "support/test_host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace std::string_literals;
using vexu::backend::script;
using vexu::backend::scripted_backend;

namespace fwd_test {
namespace {

// Exercises the Default handler from the request it sends to a backend to the answer or error page
// it gives the host. Most tests write a configuration with Load, run a request through Get or
// RunHost, and then check status, header, body, the backend's connection log and the number of
// lines in the busy log. CallDefault bypasses the host's normal run where the raw response stream
// or an exact byte count matters. Scripts are often chosen by connection index, so those tests
// issue their requests one after another in table order.
constexpr auto kBound = std::chrono::seconds(20);

// What the test host saw of one request.
struct SResult {
    std::string strStatus;
    std::string strHeader;  // header text of the header request
    std::string strBody;    // every write after the end-of-headers CR LF
};

// Besides collecting the result, this checks what every answer must satisfy: one header request,
// and CR LF as the first write if there was a write. Error pages and relayed answers go through
// the same checks.
SResult RunHost(TestHost& host) {
    host.Run();
    SResult result;
    EXPECT_EQ(host.nHeaderRequests, 1);
    result.strStatus = host.strStatusLine;
    result.strHeader = host.strHeaderText.value_or("");
    if (!host.writes.empty()) {
        EXPECT_EQ(host.writes[0].strBytes, "\r\n");
    }
    result.strBody = host.Body();
    return result;
}

SResult Get(const std::string& strQuery, const std::string& strAddress = "127.0.0.1") {
    TestHost host("GET", strQuery);
    // Must be set before the run, since the handler asks the host for the address while it serves
    // the request.
    host.strRemoteAddr = strAddress;
    return RunHost(host);
}

// What Default itself left in the response stream, called directly as dispatch would.
struct SStream {
    std::string strHeader;  // the bytes before the end-of-headers mark
    std::string strBody;
    DWORD dwStatus = 0;
};

SStream CallDefault(CGatewayExtension& extension, TestHost& host, char* pszData,
                    std::uint32_t nCount) {
    EXTENSION_CONTROL_BLOCK& ecb = host.Block();
    // Default does not set a status for a normal answer here, so the block starts with the 200 of
    // a successful request.
    ecb.dwHttpStatusCode = 200;
    CRequestContext ctx(&ecb);
    ctx.m_pResponse = std::make_unique<CResponseStream>(4096);
    extension.Default(&ctx, pszData, nCount);
    const CResponseStream& stream = *ctx.m_pResponse;
    // An answer without bytes can leave the stream without a buffer, and a string must not be
    // built from a null pointer.
    const std::string strAll =
        stream.m_pBuffer == nullptr
            ? std::string()
            : std::string(reinterpret_cast<const char*>(stream.m_pBuffer), stream.m_nSize);
    // The mark splits the bytes below: with 12 header bytes out of 18, the first 12 become the
    // header and the other 6 the body. A mark past the end would make the second substr throw.
    EXPECT_LE(ctx.m_nHeaderEnd, stream.m_nSize);
    return {strAll.substr(0, ctx.m_nHeaderEnd), strAll.substr(ctx.m_nHeaderEnd),
            ecb.dwHttpStatusCode};
}

class ForwarderTest : public ::testing::Test {
  protected:
    // Writes the file before constructing the extension, which takes its servers from it. A second
    // call would replace the extension with one built from the new text.
    void Load(const std::string& strIni) {
        m_drive.write("vexu.ini", strIni);
        m_pExtension = std::make_unique<CGatewayExtension>();
    }
    std::size_t BusyLines() const { return BusyNumbers(m_drive).size(); }

    const host_test::temp_dir m_drive{host_test::as_drive_c};
    std::unique_ptr<CGatewayExtension> m_pExtension;  // destroyed before the drive
};

// The payload of name=east&k=v from 127.0.0.1.
const std::string kEastPayload =
    "k\0v\0CGIIP\0"
    "127.0.0.1\0CGIStr\0name=east&k=v"s +
    std::string(9, '\0');

}  // namespace

//------------------------------------------------------------------------------
// The request on the wire

TEST_F(ForwarderTest, SendsLengthAndPayloadOfEachForm) {
    struct Case {
        const char* pszMethod;
        std::string strQuery;
        std::string strBody;
        // The name pair that selects the server is left out of the split fields, but the decoded
        // form after CGIStr keeps it. So name=east&k=v gives k and v as fields and the complete
        // text again at the end. A final & after the server's pair leaves one empty field.
        std::string strPayload;
    } const cases[] = {
        {"GET", "name=east&k=v", "", kEastPayload},
        {"POST", "", "name=east&k=v", kEastPayload},
        // The command name in front of the form is not part of it.
        {"GET", "Default?name=east", "",
         "CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east"s +
             std::string(9, '\0')},
        {"GET", "name=east&", "",
         "\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&"s +
             std::string(9, '\0')},
        {"GET", "name=east&k=v&k2=", "",
         "k\0v\0k2\0\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&k=v&k2="s +
             std::string(9, '\0')},
        {"POST", "", "name=east&k=a%2Bb+c",
         "k\0a+b c\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&k=a+b c"s +
             std::string(9, '\0')},
        // Decoded before the split: an encoded & and = separate fields, and an
        // encoded NUL ends the form.
        {"GET", "name=east&k=a%26x%3Dy", "",
         "k\0a\0x\0y\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&k=a&x=y"s +
             std::string(9, '\0')},
        {"GET", "name=east&k=v%00&lost=1", "",
         "k\0v\0CGIIP\0"
         "127.0.0.1\0CGIStr\0name=east&k=v"s +
             std::string(9, '\0')},
    };
    scripted_backend backend(Accepting().text("Content-Type: text/plain\r\n").text("ok").end());
    Load(Section("east", "127.0.0.1", backend.port()));
    std::size_t nCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszMethod) + " " + c.strQuery + c.strBody);
        TestHost host(c.pszMethod, c.strQuery, c.strBody);
        const SResult result = RunHost(host);
        EXPECT_EQ(result.strStatus, "200 OK");
        EXPECT_EQ(result.strBody, "ok");
        ++nCount;
        // The backend logs from its own thread, so its entry is read after the connection has
        // finished. Stopping on failure keeps the index below valid.
        ASSERT_TRUE(backend.wait_finished(nCount, kBound));
        const auto log = backend.connections().at(nCount - 1);
        // The raw bytes are compared so that the 4-byte length in front is checked too, which the
        // parsed request does not show.
        EXPECT_EQ(log.received, LengthAndPayload(c.strPayload));
        ASSERT_EQ(log.requests.size(), 1u);
        vexu::backend::request parsed;
        std::string strError;
        // Reading the payload with the backend's own parser checks that both sides agree on the
        // format, beyond the byte comparison.
        EXPECT_TRUE(vexu::backend::parse_payload(log.requests[0], parsed, strError)) << strError;
        EXPECT_EQ(parsed.client_address, "127.0.0.1");
    }
    EXPECT_EQ(BusyLines(), 0u);
}

TEST_F(ForwarderTest, ClientAddressAsTheHostGivesIt) {
    scripted_backend backend(Accepting().end());
    Load(Section("east", "127.0.0.1", backend.port()));
    struct Case {
        const char* pszWhy;
        // The address has to fit 16 bytes including its NUL: 15 characters fit, 16 do not. An
        // address that is too long becomes empty and is not cut short.
        std::string strRemote;
        std::string strExpected;
    } const cases[] = {
        {"15 characters", "127.100.200.250", "127.100.200.250"},
        {"short", "::1", "::1"},
        {"not fitting 16 bytes", "2001:db8:85a3:8d3:1319:8a2e:370:7348", ""},
        {"exactly 16 characters", "127.100.200.2500", ""},
        {"empty", "", ""},
    };
    std::size_t nCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhy);
        EXPECT_EQ(Get("name=east", c.strRemote).strStatus, "200 OK");
        ASSERT_TRUE(backend.wait_finished(++nCount, kBound));
        const std::string strPayload = backend.connections().at(nCount - 1).requests.at(0);
        const std::size_t a = c.strExpected.size();
        EXPECT_EQ(strPayload,
                  "CGIIP\0"s + c.strExpected + "\0CGIStr\0name=east"s + std::string(18 - a, '\0'));
    }
}

namespace {
// Hosts that misbehave on the address request.
BOOL FillWithoutNul(HCONN, LPSTR, LPVOID pBuffer, LPDWORD pdwSize) {
    // Fills the whole size the caller offers and reports success, so a reader that trusted the
    // result would run past the buffer looking for a terminator.
    std::memset(pBuffer, '7', *pdwSize);
    return TRUE;
}
BOOL RefuseVariable(HCONN, LPSTR, LPVOID, LPDWORD) {
    return FALSE;
}
}  // namespace

TEST_F(ForwarderTest, AddressIsEmptyWhenTheHostGivesNoTextThatFits) {
    scripted_backend backend(Accepting().end());
    Load(Section("east", "127.0.0.1", backend.port()));
    for (auto* pfnVariable : {&FillWithoutNul, &RefuseVariable}) {
        TestHost host("GET", "name=east");
        // The callback is replaced in the control block before the run, so the handler's own
        // address request reaches the misbehaving function.
        host.Block().GetServerVariable = pfnVariable;
        EXPECT_EQ(RunHost(host).strStatus, "200 OK");
    }
    ASSERT_TRUE(backend.wait_finished(2, kBound));
    for (const std::string& strPayload : backend.requests()) {
        // Both hosts lead to the same payload: an empty address and the full 18 NULs, with the
        // request still forwarded.
        EXPECT_EQ(strPayload, "CGIIP\0\0CGIStr\0name=east"s + std::string(18, '\0'));
    }
}

TEST_F(ForwarderTest, FormEndsAtTheByteCountOrItsFirstNul) {
    scripted_backend backend(Accepting().end());
    Load(Section("east", "127.0.0.1", backend.port()));
    struct Case {
        std::string strData;
        // In the first case 9 is the length of name=east, and the byte after it is & and not a
        // NUL, so the count alone ends the form. In the second, 200 lies beyond the buffer, so
        // reading must stop at the NUL.
        std::uint32_t nCount;
    } const cases[] = {
        {"name=east&k=v", 9},       // cut after the count
        {"name=east\0&k=v"s, 200},  // a count beyond the first NUL
    };
    for (const Case& c : cases) {
        // Default takes a writable char pointer, so the text is copied out of the constant table
        // and given a terminator.
        std::vector<char> data(c.strData.begin(), c.strData.end());
        data.push_back('\0');
        TestHost host("GET", "");
        const SStream stream = CallDefault(*m_pExtension, host, data.data(), c.nCount);
        EXPECT_EQ(stream.strHeader, "");
        EXPECT_EQ(stream.strBody, "");
    }
    ASSERT_TRUE(backend.wait_finished(2, kBound));
    for (const std::string& strPayload : backend.requests()) {
        EXPECT_EQ(strPayload,
                  "CGIIP\0"
                  "127.0.0.1\0CGIStr\0name=east"s +
                      std::string(9, '\0'));
    }
}

TEST_F(ForwarderTest, UsesTheLow16BitsOfThePort) {
    scripted_backend backend(Accepting().text("Content-Type: text/plain\r\n").text("ok").end());
    // For a backend on port 40000 the file says 236608, which is 3 * 65536 + 40000. Dropping the
    // upper bits gives 40000 again, and the connection count confirms that the backend was
    // reached.
    Load(Section("east", "127.0.0.1", 65536L * 3 + backend.port()));
    EXPECT_EQ(Get("name=east").strBody, "ok");
    EXPECT_EQ(backend.connection_count(), 1u);
}

//------------------------------------------------------------------------------
// Relaying the answer

TEST_F(ForwarderTest, RelaysTheAnswerRecords) {
    // The letters change exactly at the limit: 300 + 212 = 512 bytes go to the header, and the
    // remaining 488 b's open the body.
    const std::string strLong =
        std::string(300, 'h') + std::string(212, 'H') + std::string(488, 'b');
    std::string strBinary;
    for (int i = 0; i < 1500; ++i) {
        // A NUL at every seventh byte shows whether binary data is wrongly treated as text, which
        // would end at the first of them.
        strBinary += static_cast<char>(i % 7 == 0 ? 0 : 'a' + i % 26);
    }
    // Backend records after the pending count and the request -> header text, body.
    struct Case {
        const char* pszWhy;
        script answer;
        // The header is the first text record that is not empty, up to 512 bytes of it, preceded
        // by binary data that arrived earlier. Whatever follows is body, even if it looks like a
        // header line.
        std::string strHeader;
        std::string strBody;
    } const cases[] = {
        {"text and binary",
         script().text("Content-Type: text/plain\r\n").text("hello ").binary("world").end(),
         "Content-Type: text/plain\r\n", "hello world"},
        {"END only", script().end(), "", ""},
        {"1000-byte first text", script().text(strLong).end(), strLong.substr(0, 512),
         strLong.substr(512)},
        {"only the first piece is header", script().text("A: 1\r\n").text("B: 2\r\n").end(),
         "A: 1\r\n", "B: 2\r\n"},
        {"text cut at its NUL", script().text("T: 1\r\n").text("ab\0cd"s).text("ef").end(),
         "T: 1\r\n", "abef"},
        {"first text cut at its NUL", script().text("X: 1\r\n\0Y: 2\r\n"s).text("z").end(),
         "X: 1\r\n", "z"},
        {"binary keeps NULs", script().text("T: 1\r\n").binary("a\0b\0\0c"s).end(), "T: 1\r\n",
         "a\0b\0\0c"s},
        {"binary of several pieces", script().text("T: 1\r\n").binary(strBinary).end(), "T: 1\r\n",
         strBinary},
        {"long text after the header", script().text("T: 1\r\n").text(std::string(1500, 'q')).end(),
         "T: 1\r\n", std::string(1500, 'q')},
        {"empty first text record", script().text("").text("A: 1\r\n").text("x").end(), "A: 1\r\n",
         "x"},
        {"empty binary record", script().binary("").text("A: 1\r\n").end(), "A: 1\r\n", ""},
        {"binary before the first text",
         script().binary("X-Early: 1\r\n").text("A: 1\r\n").text("x").end(),
         "X-Early: 1\r\nA: 1\r\n", "x"},
        {"code 9 and one more word",
         script().text("A: 1\r\n").text("part").send_i32(9).send_i32(77), "A: 1\r\n", "part"},
        {"code 0 and one more word", script().send_i32(0).send_i32(0), "", ""},
        {"code 9 before anything", script().send_i32(9).send_i32(8).text("A: 1\r\n").end(), "", ""},
    };
    // The table holds the part after the handshake. Prefixing it with the steps of Accepting gives
    // complete scripts, which end normally with code 0 or with code 9 and one further word.
    std::vector<script> scripts;
    for (const Case& c : cases) {
        script s = Accepting();
        s.steps.insert(s.steps.end(), c.answer.steps.begin(), c.answer.steps.end());
        scripts.push_back(s);
    }
    scripted_backend backend([&scripts](std::size_t i) { return scripts.at(i); });
    Load(Section("east", "127.0.0.1", backend.port()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhy);
        const SResult result = Get("name=east&k=v");
        EXPECT_EQ(result.strStatus, "200 OK");
        EXPECT_EQ(result.strHeader, c.strHeader);
        EXPECT_EQ(result.strBody, c.strBody);
    }
    ASSERT_TRUE(backend.wait_finished(std::size(cases), kBound));
    for (const auto& log : backend.connections()) {
        // The answer's shape must not influence the request: each connection received the same
        // single payload.
        EXPECT_EQ(log.requests, std::vector<std::string>{kEastPayload});
    }
    EXPECT_EQ(BusyLines(), 0u);
}

// Bytes that show a lost, doubled or moved piece.
std::string Pattern(std::size_t nSize, unsigned nSeed) {
    std::string strBytes(nSize, '\0');
    for (std::size_t i = 0; i < nSize; ++i) {
        // The low byte of i * 131 repeats every 256 bytes, so the shifted term is mixed in to tell
        // distant blocks apart. With seed 1, byte 0 is 1, while byte 2048 is 1 ^ 1 = 0.
        strBytes[i] = static_cast<char>((i * 131u + nSeed) ^ (i >> 11));
    }
    return strBytes;
}

TEST_F(ForwarderTest, LargeAnswersArriveWholeWhateverTheirRecords) {
    // Past 64 KiB binary data is received straight into the stream, with the records
    // after it guessed as long as the last: every guess that fails must still give
    // the bytes in order.
    struct Case {
        const char* pszWhy;
        std::vector<std::size_t> records;  // binary lengths; 0-length ones included
        bool bTextBetween = false;         // a text record after every third one
        // Repeats the whole list of records: 40 times 65536 bytes is 2.5 MiB in records of one
        // length.
        std::size_t nTimes = 1;
    } const cases[] = {
        {"records of one length", {65536}, false, 40},
        {"lengths that change", {70000, 65536, 65536, 1, 0, 300000, 65535, 17, 262144, 5}},
        {"text between binary runs", {100000, 100000, 3, 70000, 70001, 69999}, true},
        {"one record of 3 MiB", {3 * 1024 * 1024}},
        {"tiny records after a large one", {70000, 7, 7, 0, 7, 12, 7}, false, 60},
    };
    std::vector<script> scripts;
    std::vector<std::string> bodies;
    for (const Case& c : cases) {
        script s = Accepting();
        // The header is complete with this record, so the binary data that follows belongs to the
        // body.
        s.text("T: 1\r\n");
        std::string strBody;
        unsigned nSeed = 0;
        for (std::size_t t = 0; t < c.nTimes; ++t) {
            for (std::size_t i = 0; i < c.records.size(); ++i) {
                // The seed goes up with each record across repetitions, so swapping two neighbours
                // of equal length changes the bytes.
                const std::string strPiece = Pattern(c.records[i], ++nSeed);
                s.binary(strPiece);
                strBody += strPiece;
                // Indexes 2 and 5 are followed by text, which breaks the run of binary records
                // just where another one might be guessed.
                if (c.bTextBetween && i % 3 == 2) {
                    s.text("between");
                    strBody += "between";
                }
            }
        }
        scripts.push_back(s.end());
        bodies.push_back(strBody);
    }
    scripted_backend backend([&scripts](std::size_t i) { return scripts.at(i); });
    Load(Section("east", "127.0.0.1", backend.port()));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].pszWhy);
        const SResult result = Get("name=east");
        EXPECT_EQ(result.strStatus, "200 OK");
        EXPECT_EQ(result.strHeader, "T: 1\r\n");
        // The size is asserted first, and the contents are compared as a plain condition, so that
        // a failure does not print megabytes of binary data.
        ASSERT_EQ(result.strBody.size(), bodies[i].size());
        EXPECT_TRUE(result.strBody == bodies[i]);
    }
    EXPECT_EQ(BusyLines(), 0u);
}

TEST_F(ForwarderTest, ALargeAnswerCutAnywhereInItsRecordsIsAFailure) {
    // Cuts inside the heads and the data that a receive takes past a record's end.
    std::string strAnswer;
    vexu::backend::append_i32(strAnswer, 0);
    // The pending count takes 4 bytes. The backend must send it on its own, because the gateway
    // sends its request only after receiving it.
    const std::size_t nAfterPending = strAnswer.size();
    strAnswer += vexu::backend::text_record("A: 1\r\n");
    std::vector<std::size_t> heads;  // where each binary record starts
    for (unsigned i = 0; i < 6; ++i) {
        heads.push_back(strAnswer.size());
        // The fourth record is much shorter than its neighbours, so a guess based on the previous
        // length fails there as well.
        strAnswer += vexu::backend::binary_record(Pattern(i == 3 ? 1000 : 70000, i));
    }
    strAnswer += vexu::backend::end_record();
    std::vector<std::size_t> cuts;
    for (std::size_t nHead : heads) {
        // A record's head is 8 bytes, code and length. The offsets cut before the head, inside it,
        // right after it and within the data. The first binary record starts at 18, after 4 + 14
        // bytes, so its cuts are 18, 21, 26 and 518.
        for (std::size_t nInto :
             {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{500}}) {
            cuts.push_back(nHead + nInto);
        }
    }
    // This cut falls inside the 4-byte end code, when all data has already arrived: a complete
    // body without its end is still a failure.
    cuts.push_back(strAnswer.size() - 2);
    scripted_backend backend([&](std::size_t n) {
        return script()
            .send(strAnswer.substr(0, nAfterPending))
            .read_request()
            .send(strAnswer.substr(nAfterPending, cuts.at(n) - nAfterPending))
            .close();
    });
    Load(Section("east", "127.0.0.1", backend.port()));
    for (std::size_t n = 0; n < cuts.size(); ++n) {
        SCOPED_TRACE("cut after " + std::to_string(cuts[n]) + " bytes");
        const SResult result = Get("name=east");
        EXPECT_EQ(result.strStatus, "502 Bad Gateway");
        // Data relayed before the cut must be gone: the client gets the page alone, even when
        // several large records had arrived.
        EXPECT_EQ(result.strBody, Page("Busy now, try later"));
        EXPECT_EQ(BusyLines(), n + 1);
    }
}

TEST_F(ForwarderTest, BinaryBeforeTheFirstTextIsInsideTheHeaderBlock) {
    scripted_backend backend(
        Accepting().binary("B\0in\r\n"s).text("A: 1\r\n").text("body").binary("\0z"s).end());
    Load(Section("east", "127.0.0.1", backend.port()));
    char szData[] = "name=east";
    TestHost host("GET", "");
    // The array's size includes the terminator, so one is subtracted to pass the 9 characters of
    // name=east.
    const SStream stream = CallDefault(*m_pExtension, host, szData, sizeof szData - 1);
    // The 6 binary bytes, NUL included, and the 6 bytes of the first text lie before the
    // end-of-headers mark, in order of arrival.
    EXPECT_EQ(stream.strHeader, "B\0in\r\nA: 1\r\n"s);
    EXPECT_EQ(stream.strBody, "body\0z"s);
}

//------------------------------------------------------------------------------
// Busy answers

TEST_F(ForwarderTest, BusyOnlyAboveMaxPending) {
    // Section, pending count -> busy?
    struct Case {
        const char* pszServer;
        // The count is compared as a signed number with the section's maxpending: -5 is above -10
        // and therefore busy, while -10 itself is not.
        std::int32_t nPending;
        bool bBusy;
    } const cases[] = {
        {"east", 3, false},  // equal to maxpending 3
        {"east", 4, true},   // one above
        {"east", -5, false}, {"east", 2147483647, true}, {"low", -5, true},  // maxpending -10
        {"low", -10, false}, {"quiet", 1, true},  // maxpending 0, empty message
    };
    scripted_backend backend([&cases](std::size_t i) {
        const Case& c = cases[i];
        // A busy gateway closes at once: the read meets the end of the stream.
        return c.bBusy
                   ? script().pending(c.nPending).read(1)
                   : script().pending(c.nPending).read_request().text("A: 1\r\n").text("x").end();
    });
    // The three sections share one backend and differ in limit and message, so the table index
    // still matches the connection index.
    Load(Section("east", "127.0.0.1", backend.port()) +
         Section("low", "127.0.0.1", backend.port(), 10, -10, "Low <b>busy</b>") +
         Section("quiet", "127.0.0.1", backend.port(), 10, 0, ""));
    std::vector<long> expectedNumbers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.pszServer) + " pending " + std::to_string(c.nPending));
        const SResult result = Get("name="s + c.pszServer + "&k=v");
        ASSERT_TRUE(backend.wait_finished(i + 1, kBound));
        const auto log = backend.connections().at(i);
        if (c.bBusy) {
            // A busy case adds the next number and other cases add none, so after the whole table
            // the log holds 1 to 4.
            expectedNumbers.push_back(static_cast<long>(expectedNumbers.size()) + 1);
            EXPECT_EQ(result.strStatus, "503 Service Unavailable");
            EXPECT_EQ(result.strHeader, "");
            const std::string strMessage = c.pszServer == "east"s  ? "Busy now, try later"
                                           : c.pszServer == "low"s ? "Low <b>busy</b>"
                                                                   : "";
            // A busy answer is the configured message as it stands, neither framed as a page nor
            // escaped. An empty message gives an empty body.
            EXPECT_EQ(result.strBody, strMessage);
            // The gateway decides on the pending count alone, before it sends its length and
            // payload, so the backend sees no bytes.
            EXPECT_EQ(log.received, "");
            EXPECT_TRUE(log.peer_closed);
        } else {
            EXPECT_EQ(result.strStatus, "200 OK");
            EXPECT_EQ(result.strBody, "x");
            EXPECT_EQ(log.requests.size(), 1u);
        }
        EXPECT_EQ(BusyNumbers(m_drive), expectedNumbers);
    }
}

//------------------------------------------------------------------------------
// Failures

// The 400 page of form data that does not split into pairs says why.
const std::string kMalformedForm =
    "Request Command Error!<p>The form data must be name=value pairs joined "
    "by &amp;. It is decoded before it is split, so an &amp; or = inside a "
    "value (sent as %26 or %3D) splits it where it should not, as do an "
    "empty pair (&amp;&amp;) and a name without =.<p>";

TEST_F(ForwarderTest, ErrorPagesMakeNoConnection) {
    scripted_backend backend(Accepting().end());
    // The second section has an empty name and is used after the table, to show that an empty name
    // is looked up like any other.
    Load(Section("east", "127.0.0.1", backend.port()) + Section("", "127.0.0.1", backend.port()));
    struct Case {
        const char* pszMethod;
        std::string strQuery;
        std::string strBody;
        const char* pszStatus;
        // Three groups are covered: form data that does not split into pairs, a first pair whose
        // name is not exactly name, and a server that is not configured. Server names are matched
        // by case, so EAST does not find east.
        std::string strText;
    } const cases[] = {
        {"GET", "name=east&k=a%26b", "", "400 Bad Request", kMalformedForm},
        {"GET", "name=east&k=a%3Db", "", "400 Bad Request", kMalformedForm},
        {"POST", "", "name=east&&k=v", "400 Bad Request", kMalformedForm},
        {"GET", "Name=east", "", "400 Bad Request", "First argument must be 'name=servername'<p>"},
        {"GET", "server=east&name=x", "", "400 Bad Request",
         "First argument must be 'name=servername'<p>"},
        {"GET", "Default&", "", "400 Bad Request", "First argument must be 'name=servername'<p>"},
        {"POST", "", "Name=east", "400 Bad Request", "First argument must be 'name=servername'<p>"},
        {"GET", "name=west", "", "404 Not Found", "Server no find.<p>"},
        {"GET", "name=EAST", "", "404 Not Found", "Server no find.<p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strQuery + c.strBody);
        TestHost host(c.pszMethod, c.strQuery, c.strBody);
        const SResult result = RunHost(host);
        EXPECT_EQ(result.strStatus, c.pszStatus);
        EXPECT_EQ(result.strHeader, kPageHeader);
        EXPECT_EQ(result.strBody, Page(c.strText));
    }
    // This has to be checked before the request with the empty name below, which does connect.
    EXPECT_EQ(backend.connection_count(), 0u);
    EXPECT_EQ(BusyLines(), 0u);
    // A server configured under the empty name is found by an empty name.
    EXPECT_EQ(Get("name=").strStatus, "200 OK");
    EXPECT_TRUE(backend.wait_finished(1, kBound));
}

TEST_F(ForwarderTest, TransportFailuresGiveThePageAndOneBusyLine) {
    // Scripts that fail the exchange, before or after part of the answer was relayed:
    // every one answers with the failure page alone.
    struct Case {
        const char* pszWhy;
        script answer;
    } const cases[] = {
        {"closes at once", script().close()},
        {"closes inside the pending count", script().send("\x01\x00"s).close()},
        {"closes before reading the request", script().pending(0).close()},
        {"closes after the request", Accepting().close()},
        {"resets after the request", Accepting().reset()},
        {"text record cut short", Accepting().send_i32(10).send_i32(100).send("short").close()},
        {"closes without END", Accepting().text("A: 1\r\n").text("part").close()},
        {"code 9 and nothing more", Accepting().text("A: 1\r\n").text("part").send_i32(9).close()},
        {"unfinished length field",
         Accepting().text("A: 1\r\n").send_i32(11).send("\x05"s).close()},
    };
    scripted_backend backend([&cases](std::size_t i) { return cases[i].answer; });
    // The markup in the message shows that the failure page inserts the text unescaped, as the
    // comparison with Page expects.
    Load(Section("east", "127.0.0.1", backend.port(), 10, 3, "Backend <i>down</i>"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.pszWhy);
        const SResult result = Get("name=east&k=v");
        EXPECT_EQ(result.strStatus, "502 Bad Gateway");
        EXPECT_EQ(result.strHeader, kPageHeader);
        EXPECT_EQ(result.strBody, Page("Backend <i>down</i>"));
        // Each failure adds one line, so after case i the log must read 1 to i + 1. Comparing the
        // numbers also catches a repeated or skipped one.
        std::vector<long> expected(i + 1);
        for (std::size_t n = 0; n <= i; ++n) {
            expected[n] = static_cast<long>(n + 1);
        }
        EXPECT_EQ(BusyNumbers(m_drive), expected);
    }
    EXPECT_TRUE(backend.wait_finished(std::size(cases), kBound));
}

TEST_F(ForwarderTest, FailurePageOutOfMemoryStillDeletesTheException) {
    // A stream that cannot get memory: the failure page's first write throws.
    struct StarvedStream : CResponseStream {
        StarvedStream() : CResponseStream(4096) {}
        // Both ways of getting memory fail, so the stream cannot hold even the first byte of the
        // page.
        std::uint8_t* AllocBuffer(std::uint32_t) override { return nullptr; }
        std::uint8_t* ReallocBuffer(std::uint8_t*, std::uint32_t) override { return nullptr; }
    };
    host_test::refusing_port refusing;
    Load(Section("refused", "127.0.0.1", refusing.port()));
    TestHost host("GET", "name=refused");
    // The context is built by hand because the starved stream has to be in place before Default
    // writes.
    CRequestContext ctx(&host.Block());
    ctx.m_pResponse = std::make_unique<StarvedStream>();
    char szData[] = "name=refused";
    // The connection is refused, and writing its page fails: the frame answers that.
    EXPECT_THROW(m_pExtension->Default(&ctx, szData, sizeof szData - 1), std::bad_alloc);
    // The failed write must leave the stream's size unchanged, with no bytes counted that were not
    // stored.
    EXPECT_EQ(ctx.m_pResponse->m_nSize, 0u);
#if defined(__SANITIZE_ADDRESS__)
    // The socket's exception is unreachable now unless its catcher deleted it.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST_F(ForwarderTest, EveryCutOfTheAnswerIsAFailure) {
    // The whole exchange from the backend's side, cut after n bytes for every n.
    std::string strAnswer;
    vexu::backend::append_i32(strAnswer, 0);
    const std::size_t nAfterPending = strAnswer.size();
    // With the pending count the answer is 4 + 14 + 11 + 12 + 4 = 45 bytes, so the loop below
    // makes 46 requests and only the last gets a complete answer.
    strAnswer += vexu::backend::text_record("A: 1\r\n") + vexu::backend::binary_record("xy\0"s) +
                 vexu::backend::text_record("tail") + vexu::backend::end_record();
    scripted_backend backend([&](std::size_t n) {
        script s;
        // Below 4 bytes the cut lies inside the pending count, and the backend closes without
        // waiting for a request that would not come.
        s.send(strAnswer.substr(0, std::min(n, nAfterPending)));
        // With exactly 4 bytes the count is complete: the request is read, and then nothing is
        // sent back.
        if (n >= nAfterPending) {
            s.read_request().send(strAnswer.substr(nAfterPending, n - nAfterPending));
        }
        return s.close();
    });
    Load(Section("east", "127.0.0.1", backend.port()));
    for (std::size_t n = 0; n <= strAnswer.size(); ++n) {
        SCOPED_TRACE("cut after " + std::to_string(n) + " bytes");
        const SResult result = Get("name=east");
        if (n < strAnswer.size()) {
            EXPECT_EQ(result.strStatus, "502 Bad Gateway");
            EXPECT_EQ(result.strHeader, kPageHeader);
            EXPECT_EQ(result.strBody, Page("Busy now, try later"));
            EXPECT_EQ(BusyLines(), n + 1);
        } else {
            EXPECT_EQ(result.strStatus, "200 OK");
            EXPECT_EQ(result.strHeader, "A: 1\r\n");
            EXPECT_EQ(result.strBody, "xy\0tail"s);
            // The 45 cuts before this one left one line each, and the complete answer adds none.
            EXPECT_EQ(BusyLines(), n);
        }
    }
}

TEST_F(ForwarderTest, UnreachableBackends) {
    host_test::refusing_port refusing;
    // This backend listens on a real port, so looking up localhost, or accepting the malformed
    // address in part, would show up as a connection.
    scripted_backend backend(Accepting().end());
    Load(Section("refused", "127.0.0.1", refusing.port()) +
         Section("named", "localhost", backend.port()) +
         // An empty address: it has to be the line's last token.
         "[empty]\nserver \"\"\nmessage \"Busy now, try later\"\n" +
         Section("junk", "127.0.0.1.9", backend.port()));
    int nLines = 0;
    for (const char* pszServer : {"refused", "named", "empty", "junk"}) {
        SCOPED_TRACE(pszServer);
        // Whatever the reason for the missing connection, the client sees the same page and the
        // log gains one line.
        const SResult result = Get("name="s + pszServer);
        EXPECT_EQ(result.strStatus, "502 Bad Gateway");
        EXPECT_EQ(result.strHeader, kPageHeader);
        EXPECT_EQ(result.strBody, Page("Busy now, try later"));
        EXPECT_EQ(BusyLines(), static_cast<std::size_t>(++nLines));
    }
    // The address is never looked up as a name.
    EXPECT_EQ(backend.connection_count(), 0u);
}

TEST_F(ForwarderTest, SilentBackendsEndAtTheDeadline) {
    struct Case {
        const char* pszWhy;
        // The silence falls in a different phase each time. Code 9 is followed by one more word in
        // a complete answer, so the gateway is still waiting when only the code has come.
        script answer;
    } const cases[] = {
        {"never sends the pending count", script().hold()},
        {"never answers the request", Accepting().hold()},
        {"code 9 and then silence", Accepting().send_i32(9).hold()},
    };
    scripted_backend backend([&cases](std::size_t i) { return cases[i].answer; });
    // A timeout of one second bounds each of the three waits.
    Load(Section("slow", "127.0.0.1", backend.port(), 1));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].pszWhy);
        const SResult result = Get("name=slow");
        EXPECT_EQ(result.strStatus, "502 Bad Gateway");
        EXPECT_EQ(result.strBody, Page("Busy now, try later"));
        EXPECT_EQ(BusyLines(), i + 1);
        // The gateway closed its side: the backend's hold ended.
        ASSERT_TRUE(backend.wait_finished(i + 1, kBound));
        EXPECT_TRUE(backend.connections().at(i).peer_closed);
    }
}

}  // namespace fwd_test

namespace fwd_test {

TEST_F(ForwarderTest, MaxConnTurnsAwayExchangesBeyondTheLimit) {
    // The first two connections are never answered and end at the one-second
    // deadline; every later one is answered.
    scripted_backend backend([](std::size_t i) {
        // Turned-away requests make no connection and do not advance the index, so index 2 belongs
        // to the first request after the held ones.
        return i < 2 ? Accepting().hold() : Accepting().text("A: 1\r\n").text("x").end();
    });
    // Each maxconn line belongs to the section written just before it: 2 for east, 0 for closed.
    Load(Section("east", "127.0.0.1", backend.port(), 1) + "maxconn 2\n" +
         Section("closed", "127.0.0.1", backend.port()) + "maxconn 0\n");

    // Both elements exist before the threads start, so the references captured below stay valid
    // while the threads fill them.
    std::vector<SResult> held(2);
    std::vector<std::thread> threads;
    for (SResult& result : held) {
        threads.emplace_back([&result] { result = Get("name=east"); });
    }
    // Waits up to 2000 * 5 ms, 10 seconds, until the backend has read both requests. Only then are
    // both of east's places surely taken.
    for (int i = 0; i < 2000 && backend.requests().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(backend.requests().size(), 2u);

    // A third exchange at once, and any exchange with a server of maxconn 0, is
    // the busy answer without a connection.
    for (const char* pszServer : {"east", "closed"}) {
        SCOPED_TRACE(pszServer);
        const SResult busy = Get("name="s + pszServer);
        EXPECT_EQ(busy.strStatus, "503 Service Unavailable");
        EXPECT_EQ(busy.strHeader, "");
        EXPECT_EQ(busy.strBody, "Busy now, try later");
        // The count stays at the two held connections, so the limit is applied before connecting.
        // For a server with maxconn 0 that holds even though nothing is running there.
        EXPECT_EQ(backend.connection_count(), 2u);
    }
    // Checked before the join, while the held exchanges have not yet failed and written their own
    // lines.
    EXPECT_EQ(BusyLines(), 2u);

    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const SResult& result : held) {
        EXPECT_EQ(result.strStatus, "502 Bad Gateway");
    }
    EXPECT_EQ(BusyNumbers(m_drive), (std::vector<long>{1, 2, 3, 4}));

    // The failed exchanges gave their places back.
    for (int i = 0; i < 3; ++i) {
        // With a limit of 2, places kept by the failed exchanges would make even the first of
        // these requests busy.
        const SResult result = Get("name=east");
        EXPECT_EQ(result.strStatus, "200 OK");
        EXPECT_EQ(result.strBody, "x");
    }
    // Two held connections and three answered ones make 5.
    EXPECT_EQ(backend.connection_count(), 5u);
    EXPECT_EQ(BusyLines(), 4u);
}

}  // namespace fwd_test
