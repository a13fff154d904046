#include "backend/scripted_backend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback_client.h"
#include "support/eventually.h"

#include <chrono>
#include <string>
#include <thread>

#include "backend/wire.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace vb = vexu::backend;

int Connect(const vb::scripted_backend& backend) {
    return ConnectTo(backend.endpoint());
}

TEST(ScriptedBackend, PlaysItsScriptAndRecordsTheRequest) {
    vb::scripted_backend backend(
        vb::script().pending(2).read_request().text("H").binary("\0b"s).end());
    int fd = Connect(backend);
    ASSERT_GE(fd, 0);
    std::string request;
    // A request is a 4-byte length and then that many bytes, here 3 for a, NUL and c. The log
    // keeps all 7 bytes, requests() only the last 3.
    vb::append_i32(request, 3);
    request += "a\0c"s;
    ASSERT_EQ(vb::write_all(fd, request), vb::io_status::ok);
    std::string expected;
    vb::append_i32(expected, 2);
    expected += vb::text_record("H") + vb::binary_record("\0b"s) + vb::end_record();
    EXPECT_EQ(ReadToEnd(fd), expected);
    ::close(fd);

    ASSERT_TRUE(backend.wait_finished(1, 10s));
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0], "a\0c"s);
    vb::connection_log log = backend.connections().at(0);
    EXPECT_EQ(log.received, request);
    // The script ended without a read that met the end of the stream, so the client's close is not
    // recorded.
    EXPECT_FALSE(log.peer_closed);
}

TEST(ScriptedBackend, EachConnectionGetsItsOwnScriptAndLog) {
    vb::scripted_backend backend(
        [](std::size_t index) { return vb::script().send(std::to_string(index)).read(1); });
    for (int i = 0; i < 3; ++i) {
        int fd = Connect(backend);
        ASSERT_GE(fd, 0);
        char ch = 0;
        ASSERT_EQ(::recv(fd, &ch, 1, MSG_WAITALL), 1);
        EXPECT_EQ(ch, '0' + i);
        // Leave without sending: the read meets the end of the stream.
        ::close(fd);
        ASSERT_TRUE(backend.wait_finished(static_cast<std::size_t>(i) + 1, 10s));
    }
    EXPECT_EQ(backend.connection_count(), 3u);
    for (const vb::connection_log& log : backend.connections()) {
        EXPECT_TRUE(log.peer_closed);
        EXPECT_TRUE(log.finished);
    }
}

TEST(ScriptedBackend, RefusedLengthEndsTheScript) {
    vb::scripted_backend backend(vb::script().read_request().send("never"));
    int fd = Connect(backend);
    ASSERT_GE(fd, 0);
    std::string request;
    // A length of -1 makes read_request fail, which also skips the send after it.
    vb::append_i32(request, -1);
    ASSERT_EQ(vb::write_all(fd, request), vb::io_status::ok);
    EXPECT_EQ(ReadToEnd(fd), "");
    ::close(fd);
    ASSERT_TRUE(backend.wait_finished(1, 10s));
    EXPECT_TRUE(backend.requests().empty());
}

// A gate holds every connection that reaches it, the ones after its opening
// included, until the test opens it; stop() ends it too.
TEST(ScriptedBackend, AGateHoldsTheScriptUntilTheTestOpensIt) {
    vb::scripted_backend backend(vb::script().send("a").await_gate().send("b"));
    int first = Connect(backend);
    ASSERT_GE(first, 0);
    char ch = 0;
    ASSERT_EQ(::recv(first, &ch, 1, 0), 1);
    EXPECT_EQ(ch, 'a');
    // "b" waits behind the gate.
    EXPECT_EQ(::recv(first, &ch, 1, MSG_DONTWAIT), -1);
    EXPECT_FALSE(backend.connections().at(0).finished);
    backend.open_gate();
    EXPECT_EQ(ReadToEnd(first), "b");
    ::close(first);
    int later = Connect(backend);
    ASSERT_GE(later, 0);
    EXPECT_EQ(ReadToEnd(later), "ab");
    ::close(later);

    vb::scripted_backend stopped(vb::script().await_gate().send("never"));
    int held = Connect(stopped);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(host_test::eventually([&] { return stopped.connection_count() == 1; },
                                      "the connection at the backend"));
    stopped.stop();
    EXPECT_EQ(ReadToEnd(held), "");
    EXPECT_TRUE(stopped.wait_finished(1, 0ms));
    ::close(held);
}

TEST(ScriptedBackend, StopEndsHoldAndSleep) {
    vb::scripted_backend holding(vb::script().hold());
    vb::scripted_backend sleeping(vb::script().sleep(std::chrono::hours(1)));
    int a = Connect(holding);
    int b = Connect(sleeping);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(vb::write_all(a, "xyz"), vb::io_status::ok);
    // Wait (bounded) until the held connection has taken the bytes in.
    for (int i = 0; i < 1000 && holding.connections().empty(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    // at(0) needs the connection the loop above waited for. Each loop gives up after 1000 rounds
    // of 5 ms, about 5 seconds.
    for (int i = 0; i < 1000 && holding.connections().at(0).received.size() < 3; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    holding.stop();
    sleeping.stop();
    // A wait of 0 ms passes only if stop() has already ended the connection when it returns.
    EXPECT_TRUE(holding.wait_finished(1, 0ms));
    EXPECT_EQ(holding.connections().at(0).received, "xyz");
    EXPECT_EQ(ReadToEnd(a), "");
    EXPECT_EQ(ReadToEnd(b), "");
    ::close(a);
    ::close(b);
}

}  // namespace
