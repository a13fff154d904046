/*
 * Drives an extension_call as a module would, through the function pointers and fields of its
 * control block, and then looks at the outcome through the call's own methods. A failed callback
 * returns FALSE and leaves its reason in errno, so errno is set to 0 before the calls whose reason
 * is checked. Two small fakes stand in for the connection the body comes from and for the budget
 * that grants memory. The answer block pool and the count of exchange places belong to the process
 * and outlive a call, so the tests that use them allow for blocks kept earlier or give back the
 * places they took.
 */
#include "extension_host/extension_call.h"
#include "extension_host/exchange_places.h"

#include "extension_host/answer_block.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

namespace vexu::extension_host {
namespace {

// Hands out scripted pieces, then the end of the body or an error.
class scripted_body : public body_source {
  public:
    std::deque<std::string> pieces;
    // Returned once the pieces have run out: 0 is the normal end of the body, another value a
    // failed read.
    int final_error = 0;
    // Counts reads that found no piece left as well.
    int calls = 0;

    // Serves from one piece at a time, as a socket may return less than was asked for. With pieces
    // "de" and "f" and a two-byte buffer the results are 2 bytes, 1 byte, then 0 bytes with
    // final_error.
    result read(void* buffer, std::size_t size) override {
        ++calls;
        if (pieces.empty()) {
            return {0, final_error};
        }
        std::string& piece = pieces.front();
        std::size_t n = std::min(size, piece.size());
        std::memcpy(buffer, piece.data(), n);
        piece.erase(0, n);
        // An emptied piece must go at once: left in front, it would make the next read return 0
        // bytes without an error, which means the end of the body.
        if (piece.empty()) {
            pieces.pop_front();
        }
        return {n, 0};
    }
};

// A request with every field set, which tests then change where they need to.
request_info sample_request() {
    request_info info;
    info.method = "POST";
    info.query = "a=1&b=2";
    info.path_info = "/more";
    info.content_type = "application/x-www-form-urlencoded";
    // The last two names differ in case alone, so that joining repeated headers has to ignore
    // case.
    info.headers = {{"Host", "example.test"},
                    {"User-Agent", "tester"},
                    {"Accept-Language", "en"},
                    {"X-Twice", "1"},
                    {"x-twice", "2"}};
    // Fifteen characters, on which the buffer sizes in the GetServerVariable test depend.
    info.remote_addr = "192.168.100.200";
    info.remote_port = 40000;
    info.server_name = "example.test";
    info.server_port = 8080;
    info.script_name = "/vexu.dll";
    // The declared length, whatever body a test passes along; a test that reads the body to its
    // end sets its own.
    info.total_bytes = 11;
    return info;
}

// The copy has no terminating zero, so the body has to be read by its length.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(ExtensionCall, FillsTheRequestBlock) {
    // The block's texts share a buffer, made apart for texts longer than usual.
    for (std::size_t query_size : {std::size_t{0}, std::size_t{400}}) {
        auto info = sample_request();
        info.query.append(query_size, 'q');
        // Copied before info is moved into the call, after which its fields can't be relied on.
        const std::string query = info.query;
        // After the request come the body bytes read ahead, more body bytes still buffered, the
        // connection to read the rest from, and the response limit.
        extension_call call(std::move(info), bytes("hello"), "", nullptr, 1024);
        auto* block = call.block();
        EXPECT_EQ(block->cbSize, sizeof(EXTENSION_CONTROL_BLOCK));
        EXPECT_EQ(block->dwVersion, HSE_VERSION);
        // The handle is the call's own address. Callbacks get nothing but this handle to find
        // their call by.
        EXPECT_EQ(block->ConnID, static_cast<HCONN>(&call));
        EXPECT_STREQ(block->lpszMethod, "POST");
        EXPECT_EQ(block->lpszQueryString, query);
        EXPECT_STREQ(block->lpszPathInfo, "/more");
        // An empty text, not a null pointer, so a module may read it without a check.
        EXPECT_STREQ(block->lpszPathTranslated, "");
        EXPECT_STREQ(block->lpszContentType, "application/x-www-form-urlencoded");
        // The total is the declared length and the available count what was read ahead: 11 and 5
        // here, which leaves 6 bytes for ReadClient.
        EXPECT_EQ(block->cbTotalBytes, 11u);
        EXPECT_EQ(block->cbAvailable, 5u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block->lpbData), 5), "hello");

        // The query is the module's to cut; the server variable keeps the original.
        block->lpszQueryString[3] = '\0';
        // The zero written at index 3 cuts "a=1&b=2" to "a=1" in the block, so the variable can't
        // be served from the block's text.
        EXPECT_EQ(call.server_variable("QUERY_STRING"), query);
        EXPECT_STREQ(block->lpszPathInfo, "/more");
    }
}

TEST(ExtensionCall, NoPathInfoIsANullPointerAndNoQueryAnEmptyText) {
    auto info = sample_request();
    // Unlike an empty text, an unset optional says that the URL had nothing behind the script
    // name.
    info.path_info.reset();
    info.query.clear();
    extension_call call(std::move(info), {}, "", nullptr, 1024);
    EXPECT_EQ(call.block()->lpszPathInfo, nullptr);
    ASSERT_NE(call.block()->lpszQueryString, nullptr);
    EXPECT_STREQ(call.block()->lpszQueryString, "");
    // The server variable doesn't pass the difference on: it is present and empty, not unknown.
    EXPECT_EQ(call.server_variable("PATH_INFO"), "");
}

TEST(ExtensionCall, ServerVariables) {
    extension_call call(sample_request(), {}, "", nullptr, 1024);
    // A variable's name is found in either case, and URL is the script name followed by the path
    // info. A header turns into HTTP_ plus its name in capitals with "-" as "_". A repeated header
    // is joined by ", " under its own variable but keeps one line for each value in ALL_HTTP.
    const std::pair<const char*, const char*> cases[] = {
        {"REMOTE_ADDR", "192.168.100.200"},
        {"remote_addr", "192.168.100.200"},
        {"REMOTE_PORT", "40000"},
        {"REQUEST_METHOD", "POST"},
        {"QUERY_STRING", "a=1&b=2"},
        {"PATH_INFO", "/more"},
        {"SCRIPT_NAME", "/vexu.dll"},
        {"URL", "/vexu.dll/more"},
        {"CONTENT_LENGTH", "11"},
        {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
        {"SERVER_NAME", "example.test"},
        {"SERVER_PORT", "8080"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"HTTP_USER_AGENT", "tester"},
        {"HTTP_ACCEPT_LANGUAGE", "en"},
        {"HTTP_X_TWICE", "1, 2"},
        {"ALL_HTTP",
         "HTTP_HOST:example.test\nHTTP_USER_AGENT:tester\nHTTP_ACCEPT_LANGUAGE:en\n"
         "HTTP_X_TWICE:1\nHTTP_X_TWICE:2\n"},
    };
    for (const auto& [name, value] : cases) {
        EXPECT_EQ(call.server_variable(name), std::optional<std::string>(value)) << name;
    }
    // A header the client didn't send is reported like an unknown name, not as an empty value.
    EXPECT_EQ(call.server_variable("HTTP_COOKIE"), std::nullopt);
    EXPECT_EQ(call.server_variable("NO_SUCH_VARIABLE"), std::nullopt);
}

TEST(ExtensionCall, GetServerVariableReportsSizeAndErrorsThroughErrno) {
    extension_call call(sample_request(), {}, "", nullptr, 1024);
    auto* block = call.block();
    char name[] = "REMOTE_ADDR";

    // "192.168.100.200" is 15 characters: it fits a 16-byte buffer exactly.
    char exact[16];
    // Goes in as the buffer's capacity and comes back as the bytes used, with the terminating
    // zero: 15 + 1 = 16. That is why it is set again before further calls.
    DWORD size = sizeof exact;
    EXPECT_TRUE(block->GetServerVariable(block->ConnID, name, exact, &size));
    EXPECT_STREQ(exact, "192.168.100.200");
    EXPECT_EQ(size, 16u);

    char small[15];
    // The filling shows whether a refused call wrote part of the value.
    std::memset(small, '#', sizeof small);
    size = sizeof small;
    errno = 0;
    EXPECT_FALSE(block->GetServerVariable(block->ConnID, name, small, &size));
    EXPECT_EQ(errno, ERROR_INSUFFICIENT_BUFFER);
    // The refusal tells the size needed, so a module can make a larger buffer and ask again.
    EXPECT_EQ(size, 16u);
    for (char c : small) {
        EXPECT_EQ(c, '#');
    }

    char unknown[] = "NO_SUCH_VARIABLE";
    size = sizeof exact;
    errno = 0;
    EXPECT_FALSE(block->GetServerVariable(block->ConnID, unknown, exact, &size));
    EXPECT_EQ(errno, ERROR_INVALID_INDEX);

    errno = 0;
    // Name and buffer are valid here, so the missing size is what gets refused.
    EXPECT_FALSE(block->GetServerVariable(block->ConnID, name, exact, nullptr));
    EXPECT_EQ(errno, ERROR_INVALID_PARAMETER);
}

TEST(ExtensionCall, ReadClientServesBufferedBytesThenTheConnectionThenNothing) {
    auto source = std::make_shared<scripted_body>();
    source->pieces = {"de", "f"};
    auto info = sample_request();
    info.total_bytes = 9;  // "abc" read ahead, "ZYX" buffered, "def" from the connection
    extension_call call(std::move(info), bytes("abc"), "ZYX", source, 1024);
    auto* block = call.block();

    // Starts with the bytes read ahead: the module already has them in lpbData, and ReadClient
    // doesn't serve them again.
    std::string body(reinterpret_cast<char*>(block->lpbData), block->cbAvailable);
    char piece[2];
    // Each read must bring at least one byte and six are due after "abc", so ten rounds are
    // enough. The bound ends the test if body_consumed() never turns true.
    for (int i = 0; i < 10 && !call.body_consumed(); ++i) {
        // Set for each read, since ReadClient replaces the capacity with the number of bytes it
        // delivered.
        DWORD size = sizeof piece;
        ASSERT_TRUE(block->ReadClient(block->ConnID, piece, &size));
        ASSERT_GT(size, 0u);
        body.append(piece, size);
    }
    EXPECT_EQ(body, "abcZYXdef");
    DWORD size = sizeof piece;
    // The end of the body is a success with size 0; a failure would look to the module like a
    // broken connection.
    EXPECT_TRUE(block->ReadClient(block->ConnID, piece, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(source->calls, 2);  // never asked past the declared length
}

TEST(ExtensionCall, AFailedConnectionReadFailsReadClientWithItsError) {
    for (int error : {WSAECONNRESET, WSAETIMEDOUT}) {
        auto source = std::make_shared<scripted_body>();
        // With no pieces and nothing read ahead, the first ReadClient has to go to the source and
        // meets the error there.
        source->final_error = error;
        extension_call call(sample_request(), {}, "", source, 1024);
        auto* block = call.block();
        char buffer[8];
        DWORD size = sizeof buffer;
        errno = 0;
        EXPECT_FALSE(block->ReadClient(block->ConnID, buffer, &size));
        EXPECT_EQ(errno, error);
        EXPECT_EQ(size, 0u);
        // A reset means that the client has left, while a timeout fails the read without marking
        // the client as gone.
        EXPECT_EQ(call.client_gone(), error == WSAECONNRESET);
    }
}

TEST(ExtensionCall, RecordsTheHeaderRequestAndWrittenBytes) {
    extension_call call(sample_request(), {}, "", nullptr, 1024);
    auto* block = call.block();
    char status[] = "404 Not Found";
    char header[] = "Content-Type: text/html\r\n";
    // The header text travels in the parameter typed as a DWORD pointer, hence the cast.
    EXPECT_TRUE(block->ServerSupportFunction(block->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status,
                                             nullptr, reinterpret_cast<LPDWORD>(header)));
    // One header request per response.
    errno = 0;
    EXPECT_FALSE(block->ServerSupportFunction(block->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status,
                                              nullptr, nullptr));
    EXPECT_EQ(errno, ERROR_INVALID_PARAMETER);
    // A request number the call doesn't know is refused, not ignored, so a module can tell that it
    // wasn't served.
    EXPECT_FALSE(block->ServerSupportFunction(block->ConnID, 9999, nullptr, nullptr, nullptr));

    char crlf[] = "\r\n";
    DWORD two = 2;
    EXPECT_TRUE(block->WriteClient(block->ConnID, crlf, &two, 0));
    EXPECT_EQ(two, 2u);
    // Writing nothing succeeds even with a null buffer, and adds nothing to the output.
    DWORD zero = 0;
    EXPECT_TRUE(block->WriteClient(block->ConnID, nullptr, &zero, 0));
    char body[] = "<p>";
    DWORD three = 3;
    EXPECT_TRUE(block->WriteClient(block->ConnID, body, &three, 0));
    // A module may set the status in the block as well; it comes out as status_hint, apart from
    // the status line.
    block->dwHttpStatusCode = 404;

    auto out = call.take_output();
    EXPECT_TRUE(out.header_sent);
    EXPECT_EQ(out.status_line, "404 Not Found");
    EXPECT_EQ(out.header_text, "Content-Type: text/html\r\n");
    // The header was sent without its closing empty line, so the written bytes begin with the line
    // end that completes it, and the body follows.
    EXPECT_EQ(out.written, "\r\n<p>");
    EXPECT_EQ(out.status_hint, 404u);
}

// Both texts are optional: without a status the line is "200 OK", and without header text the
// field is empty.
TEST(ExtensionCall, AHeaderRequestWithoutStatusOrHeaderText) {
    extension_call call(sample_request(), {}, "", nullptr, 1024);
    auto* block = call.block();
    EXPECT_TRUE(block->ServerSupportFunction(block->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr,
                                             nullptr, nullptr));
    auto out = call.take_output();
    EXPECT_EQ(out.status_line, "200 OK");
    EXPECT_EQ(out.header_text, "");
}

TEST(ExtensionCall, AGoneClientFailsEveryCallbackWithConnectionReset) {
    // Three of the 11 declared bytes were read ahead and there is a source for the rest, so
    // ReadClient doesn't fail for want of anything left to read.
    extension_call call(sample_request(), bytes("hel"), "", std::make_shared<scripted_body>(),
                        1024);
    auto* block = call.block();
    call.mark_client_gone();
    char text[] = "x";
    DWORD one = 1;
    errno = 0;
    EXPECT_FALSE(block->ServerSupportFunction(block->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr,
                                              nullptr, nullptr));
    EXPECT_EQ(errno, WSAECONNRESET);
    errno = 0;
    EXPECT_FALSE(block->WriteClient(block->ConnID, text, &one, 0));
    EXPECT_EQ(errno, WSAECONNRESET);
    errno = 0;
    EXPECT_FALSE(block->ReadClient(block->ConnID, text, &one));
    EXPECT_EQ(errno, WSAECONNRESET);
    // A header request refused because the client is gone must leave no trace in the output.
    EXPECT_FALSE(call.take_output().header_sent);
}

// The probe is asked at the first callback, however soon it comes, and then not
// again within its interval.
TEST(ExtensionCall, TheClientProbeIsAskedAtTheFirstCallbackThenOncePerInterval) {
    // With an interval of an hour, the test can't run into a second probe by being slow.
    extension_call call(sample_request(), {}, "", nullptr, 1024);
    auto* block = call.block();
    int asked = 0;
    bool left = false;
    call.set_client_probe(
        [&] {
            ++asked;
            return left;
        },
        std::chrono::hours(1));
    char text[] = "x";
    DWORD one = 1;
    EXPECT_TRUE(block->WriteClient(block->ConnID, text, &one, 0));
    EXPECT_EQ(asked, 1);
    left = true;  // within the interval: not asked again
    EXPECT_TRUE(block->WriteClient(block->ConnID, text, &one, 0));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(call.client_gone());

    // Here the first probe already finds the client gone, and the very write that asked has to
    // fail: its bytes would reach nobody.
    extension_call gone(sample_request(), {}, "", nullptr, 1024);
    gone.set_client_probe([] { return true; }, std::chrono::hours(1));
    errno = 0;
    EXPECT_FALSE(gone.block()->WriteClient(gone.block()->ConnID, text, &one, 0));
    EXPECT_EQ(errno, WSAECONNRESET);
    EXPECT_TRUE(gone.client_gone());
}

TEST(ExtensionCall, WritesBeyondTheResponseLimitAreRefused) {
    // With a limit of 8 the first write fills the response exactly and is accepted; the ninth byte
    // is one too many.
    extension_call call(sample_request(), {}, "", nullptr, 8);
    auto* block = call.block();
    char text[] = "0123456789";
    DWORD eight = 8;
    EXPECT_TRUE(block->WriteClient(block->ConnID, text, &eight, 0));
    DWORD one = 1;
    errno = 0;
    EXPECT_FALSE(block->WriteClient(block->ConnID, text, &one, 0));
    EXPECT_EQ(errno, ERROR_INSUFFICIENT_BUFFER);
    // The same error number also stands for a refused hold of room, so the host tells the two
    // apart by overflowed() and room_refused().
    EXPECT_TRUE(call.overflowed());
}

// Records every hold and refuses those above a limit.
class limited_room : public output_room {
  public:
    explicit limited_room(std::uint64_t limit) : limit(limit) {}
    // Not const, so that a test can raise it halfway.
    std::uint64_t limit;
    std::uint64_t held = 0;
    // The highest total granted so far; it shows a peak that held no longer does once room is
    // given back.
    std::uint64_t most = 0;
    // The argument is the new total, not an increase, so a smaller one gives room back. A refusal
    // leaves what was held: with a limit of 5000, hold(3000) followed by hold(6000) keeps 3000.
    bool hold(std::uint64_t total) override {
        if (total > limit) {
            return false;
        }
        held = total;
        most = std::max(most, total);
        return true;
    }
};

TEST(ExtensionCall, TheAnswerTakesRoomForItsBufferAsItGrows) {
    extension_call call(sample_request(), {}, "", nullptr, 1 << 20);
    limited_room room(1 << 20);
    call.set_output_room(&room);
    auto* block = call.block();
    std::string piece(1000, 'x');
    // The buffer grows several times on the way. After the first write between 1000 and 2000 bytes
    // may be held, after the last between 300000 and 600000, within the room of 1048576.
    for (int i = 0; i < 300; ++i) {
        DWORD size = static_cast<DWORD>(piece.size());
        ASSERT_TRUE(block->WriteClient(block->ConnID, piece.data(), &size, 0)) << i;
        // Never less held than the buffer has, never more than double what was written.
        ASSERT_GE(room.held, (i + 1) * piece.size());
        ASSERT_LE(room.held, 2 * (i + 1) * piece.size());
    }
    // While the bytes moved to a larger buffer, both were counted.
    EXPECT_GT(room.most, room.held);
    EXPECT_EQ(call.take_output().written.size(), 300000u);
}

TEST(ExtensionCall, AWriteWithoutRoomFailsAndSaysSo) {
    extension_call call(sample_request(), {}, "", nullptr, 1 << 20);
    // The first write of 3000 bytes fits, the second would need 6000. Both stay far below the
    // response limit, so the refusal can come from the room alone.
    limited_room room(5000);
    call.set_output_room(&room);
    auto* block = call.block();
    std::string piece(3000, 'x');
    DWORD size = static_cast<DWORD>(piece.size());
    EXPECT_TRUE(block->WriteClient(block->ConnID, piece.data(), &size, 0));
    errno = 0;
    EXPECT_FALSE(block->WriteClient(block->ConnID, piece.data(), &size, 0));
    EXPECT_EQ(errno, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(call.room_refused());
    EXPECT_FALSE(call.overflowed());
    // The refused write added nothing and the bytes accepted before it are still there.
    EXPECT_EQ(call.take_output().written.size(), 3000u);
}

// The module's own buffer asks for its room (HSE_REQ_ANSWER_ROOM) as it grows.
TEST(ExtensionCall, TheModulesBufferTakesRoomAndEndsPastTheResponseLimit) {
    constexpr std::uint64_t limit = 4 << 20;
    extension_call call(sample_request(), {}, "", nullptr, limit);
    limited_room room(4 << 20);
    call.set_output_room(&room);
    auto* block = call.block();
    // Gives the granted size on success and errno on failure, so one comparison checks both. The
    // size goes in as what the module needs and comes back as what it may use.
    auto ask = [&](DWORD wanted) {
        errno = 0;
        BOOL ok = block->ServerSupportFunction(block->ConnID, HSE_REQ_ANSWER_ROOM, nullptr, &wanted,
                                               nullptr);
        return std::pair<BOOL, DWORD>{ok, ok ? wanted : static_cast<DWORD>(errno)};
    };
    // Granted ahead: double while small, then a stride more.
    EXPECT_EQ(ask(4096), (std::pair<BOOL, DWORD>{TRUE, 8192}));
    // Asked for 2 MiB it grants 3: doubling would give 4, but at this size the extra is one stride
    // of 1 MiB.
    EXPECT_EQ(ask(2 << 20), (std::pair<BOOL, DWORD>{TRUE, 3 << 20}));
    EXPECT_GE(room.held, std::uint64_t{3 << 20});
    // Where the stride finds no room, what was asked is enough.
    EXPECT_EQ(ask((4 << 20) - 4096), (std::pair<BOOL, DWORD>{TRUE, (4 << 20) - 4096}));
    // Beyond the room: the budget's refusal.
    EXPECT_EQ(ask((4 << 20) + 4096), (std::pair<BOOL, DWORD>{FALSE, ERROR_NOT_ENOUGH_MEMORY}));
    // The ask is 4096 bytes past the response limit as well, yet it counts as a lack of room, not
    // as an answer too large.
    EXPECT_TRUE(call.room_refused());
    EXPECT_FALSE(call.overflowed());
    // Beyond the response limit and a step of slack: an answer too large, at once.
    room.limit = 64 << 20;
    // The limit itself is still granted with its slack included; with the room raised to 64 MiB,
    // nothing but the response limit can refuse the next byte.
    EXPECT_EQ(ask(limit + answer_buffer_slack).first, TRUE);
    EXPECT_EQ(ask(limit + answer_buffer_slack + 1),
              (std::pair<BOOL, DWORD>{FALSE, ERROR_INSUFFICIENT_BUFFER}));
    EXPECT_TRUE(call.overflowed());
    // Asking for nothing gives it all back.
    EXPECT_EQ(ask(0).first, TRUE);
    // Bounded, not compared with 0, so a small hold for the call itself is allowed.
    EXPECT_LT(room.held, 4096u);
}

// A lent block comes back with the body in it and goes out as it is; one the
// module returns, or leaves, goes back to the pool.
TEST(ExtensionCall, ABodyHandedOverInALentBlockIsSentFromIt) {
    // The pool is shared by the process, so blocks may already be kept there from earlier use.
    auto& pool = answer_block_pool::shared();
    auto support = [](EXTENSION_CONTROL_BLOCK* block, DWORD request, void* buffer) {
        errno = 0;
        return block->ServerSupportFunction(block->ConnID, request, buffer, nullptr, nullptr);
    };
    // Lending takes from the kept blocks first, so the count afterwards depends on this one: 1
    // before gives 3 after, and 5 before gives 5 again, unless the pool's maximum is lower.
    const std::size_t kept_before = pool.kept();
    {
        extension_call call(sample_request(), {}, "", nullptr, 1 << 20);
        auto* block = call.block();
        HSE_ANSWER_BLOCK lent{};
        ASSERT_TRUE(support(block, HSE_REQ_LEND_ANSWER_BLOCK, &lent));
        ASSERT_EQ(lent.nBlockSize, answer_block_pool::block_size);
        // Hides the file's helper of the same name up to the end of this scope.
        auto* bytes = static_cast<char*>(lent.pBlock);
        // Copies nine bytes, the eight letters and the terminating zero.
        std::memcpy(bytes, "headbody", 9);
        char status[] = "200 OK";
        ASSERT_TRUE(block->ServerSupportFunction(block->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                                 status, nullptr, nullptr));
        char end_of_header[] = "\r\n";
        DWORD two = 2;
        // The end of the header has to be written before the body is handed over, because writes
        // are refused from then on.
        ASSERT_TRUE(block->WriteClient(block->ConnID, end_of_header, &two, 0));
        // Nine bytes of the block were written, and the body starts at 4 and is 4 long: "body" out
        // of "headbody".
        HSE_ANSWER_BLOCK body{lent.pBlock, lent.nBlockSize, 9, 4, 4};
        ASSERT_TRUE(support(block, HSE_REQ_HAND_OVER_ANSWER, &body));
        // Once handed over, the body is whole: no more writes, no second block.
        DWORD one = 1;
        EXPECT_FALSE(block->WriteClient(block->ConnID, end_of_header, &one, 0));
        EXPECT_FALSE(support(block, HSE_REQ_HAND_OVER_ANSWER, &body));

        // A second lent block, returned unused, and a third left with the call.
        HSE_ANSWER_BLOCK second{};
        HSE_ANSWER_BLOCK third{};
        ASSERT_TRUE(support(block, HSE_REQ_LEND_ANSWER_BLOCK, &second));
        ASSERT_TRUE(support(block, HSE_REQ_LEND_ANSWER_BLOCK, &third));
        second.nUsed = 4096;
        EXPECT_TRUE(support(block, HSE_REQ_RETURN_ANSWER_BLOCK, &second));
        // Were a block accepted twice, the pool could lend the same memory to two calls.
        EXPECT_FALSE(support(block, HSE_REQ_RETURN_ANSWER_BLOCK, &second));  // not lent now
        EXPECT_EQ(errno, ERROR_INVALID_PARAMETER);

        // The response takes over the block with the body and holds it to the end of this scope.
        // The kept blocks are therefore counted after the closing brace.
        auto response = assemble_response(call.take_output());
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(response.body, "");
        ASSERT_TRUE(response.body_block);
        EXPECT_EQ(response.body_block->bytes(), "body");
        EXPECT_EQ(response.body_size(), 4u);
        EXPECT_EQ(response.body_block->bytes().data(), bytes + 4);  // not copied
    }
    // All three are back, within what the pool keeps.
    EXPECT_EQ(pool.kept(),
              std::min(std::max<std::size_t>(kept_before, 3), answer_block_pool::most_kept));
}

TEST(ExtensionCall, LogParameterTextsAreAppendedWholeOrNotAtAll) {
    extension_call call(sample_request(), {}, "", nullptr, 1024);
    auto* block = call.block();
    // Takes the text by value, since the request wants a pointer to characters that aren't const.
    auto append = [&](std::string text) {
        return block->ServerSupportFunction(block->ConnID, HSE_REQ_APPEND_LOG_PARAMETER,
                                            text.data(), nullptr, nullptr);
    };
    EXPECT_TRUE(append("server=a"));
    // The log entry still matters when the client has gone.
    call.mark_client_gone();
    // Texts are joined as they come, so the module brings its own separating space.
    EXPECT_TRUE(append(" outcome=busy"));
    EXPECT_EQ(call.log_parameter(), "server=a outcome=busy");

    errno = 0;
    // This text would fit an empty entry, but 21 characters are already there. It is refused
    // whole, not cut to what is left.
    EXPECT_FALSE(append(std::string(log_parameter_limit, 'x')));
    EXPECT_EQ(errno, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(block->ServerSupportFunction(block->ConnID, HSE_REQ_APPEND_LOG_PARAMETER, nullptr,
                                              nullptr, nullptr));
    EXPECT_EQ(call.log_parameter(), "server=a outcome=busy");
    // Fills the entry to its last character, so the limit itself is still allowed.
    EXPECT_TRUE(append(std::string(log_parameter_limit - call.log_parameter().size(), 'y')));
    EXPECT_EQ(call.log_parameter().size(), log_parameter_limit);
}

// The places among a server's exchanges are one count for the process, whichever
// call (and so whichever copy of the module) takes them.
TEST(ExtensionCall, ExchangePlacesAreCountedPerServerAcrossCalls) {
    extension_call first(sample_request(), {}, "", nullptr, 1024);
    extension_call second(sample_request(), {}, "", nullptr, 1024);
    // Tells three outcomes apart: 1 for a place taken, 0 when the server has none free, and
    // nullopt when the request itself is refused.
    auto take = [](extension_call& call, const char* server, DWORD limit) -> std::optional<DWORD> {
        auto* block = call.block();
        // Starts at a value that is neither answer, so a request that succeeds without setting it
        // is noticed.
        DWORD taken = 99;
        if (!block->ServerSupportFunction(block->ConnID, HSE_REQ_TAKE_EXCHANGE_PLACE,
                                          const_cast<char*>(server), &limit, &taken)) {
            return std::nullopt;
        }
        return taken;
    };
    auto give_back = [](extension_call& call, const char* server) {
        auto* block = call.block();
        return block->ServerSupportFunction(block->ConnID, HSE_REQ_GIVE_EXCHANGE_PLACE,
                                            const_cast<char*>(server), nullptr, nullptr);
    };
    EXPECT_EQ(take(first, "places-a", 2), 1u);
    EXPECT_EQ(take(second, "places-a", 2), 1u);
    EXPECT_EQ(take(first, "places-a", 2), 0u);  // both places are taken
    EXPECT_EQ(take(first, "places-b", 1), 1u);  // another server has its own
    // A limit of 0 is a valid question with the answer "no place", not an error.
    EXPECT_EQ(take(second, "places-c", 0), 0u);
    // The take that found no place free must not have been counted.
    EXPECT_EQ(exchange_places::process().taken("places-a"), 2u);

    EXPECT_TRUE(give_back(second, "places-a"));
    // The place given back through the other call is free for this one at once.
    EXPECT_EQ(take(first, "places-a", 2), 1u);
    // Gives back what the first call still holds, two places of one server and one of the other,
    // so the process's count is clean for whatever runs next.
    for (const char* server : {"places-a", "places-a", "places-b"}) {
        EXPECT_TRUE(give_back(first, server));
    }
    EXPECT_EQ(exchange_places::process().taken("places-a"), 0u);
    errno = 0;
    // Refused, because a count going below zero would wrap around or allow more exchanges than the
    // limit.
    EXPECT_FALSE(give_back(first, "places-a"));  // none is taken
    EXPECT_EQ(errno, ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(take(first, nullptr, 2));
    std::string too_long(server_name_limit + 1, 'n');
    EXPECT_FALSE(take(first, too_long.c_str(), 2));
}

}  // namespace
// The socket-wait request: answered FALSE where the host offers no waits (as
// Apache), the offer copied where it does; either way the host learns the module asks.
TEST(ExtensionCall, TheSocketWaitRequestHandsOutTheHostsOfferAndNotesTheAsk) {
    extension_call call(sample_request(), {}, "", nullptr, 1024);
    auto* block = call.block();
    std::atomic<bool> asked{false};
    call.note_socket_wait_asked(&asked);
    // Zeroed, so the null check below shows that the refused request wrote nothing into it.
    HSE_SOCKET_WAIT wait{};
    DWORD size = sizeof wait;
    errno = 0;
    EXPECT_FALSE(
        block->ServerSupportFunction(block->ConnID, HSE_REQ_SOCKET_WAIT, &wait, &size, nullptr));
    EXPECT_EQ(errno, ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(asked);
    EXPECT_EQ(wait.pfnWait, nullptr);

    int context = 0;
    // The plus turns the lambda into a plain function pointer, the type that the offer holds and
    // that the comparison below needs.
    auto host_wait = +[](void*, int, short, int) { return 0; };
    call.set_socket_wait({host_wait, &context});
    EXPECT_TRUE(
        block->ServerSupportFunction(block->ConnID, HSE_REQ_SOCKET_WAIT, &wait, &size, nullptr));
    EXPECT_EQ(wait.pfnWait, host_wait);
    EXPECT_EQ(wait.pContext, &context);
    // The host has an offer now, so it is the missing buffer that is refused.
    EXPECT_FALSE(
        block->ServerSupportFunction(block->ConnID, HSE_REQ_SOCKET_WAIT, nullptr, &size, nullptr));
}

}  // namespace vexu::extension_host
