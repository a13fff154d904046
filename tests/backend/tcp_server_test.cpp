// The listener's thread pool: threads come back for the next connection, a handler
// that blocks never holds up the others, the bound holds, stop() ends everything.
#include "backend/tcp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback_client.h"
#include "support/eventually.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace vb = vexu::backend;

int Connect(const vb::tcp_server& server) {
    return ConnectTo(server.endpoint());
}

// The byte the handler greets with, -1 for the end of the stream, -2 for an error
// or the time limit.
int ReadByte(int fd) {
    char ch = 0;
    ssize_t got = ::recv(fd, &ch, 1, 0);
    return got == 1 ? static_cast<unsigned char>(ch) : got == 0 ? -1 : -2;
}

// Greets with its connection number, then waits for the peer to close.
void GreetAndHold(vb::connection& conn) {
    char ch = static_cast<char>('0' + conn.index());
    if (::send(conn.fd(), &ch, 1, MSG_NOSIGNAL) != 1) {
        return;
    }
    char buffer[64];
    while (::recv(conn.fd(), buffer, sizeof buffer, 0) > 0) {
    }
}

std::unique_ptr<vb::tcp_server> Started(std::size_t max_connections, std::size_t threads,
                                        vb::tcp_server::handler serve = GreetAndHold) {
    auto server = std::make_unique<vb::tcp_server>("127.0.0.1", 0, std::move(serve),
                                                   max_connections, threads);
    server->start();
    return server;
}

TEST(TcpServer, HeldConnectionsGrowThePoolAndFreedThreadsServeAgain) {
    auto server = Started(16, 1);
    EXPECT_EQ(server->thread_count(), 1u);
    // Five connections held open at once: each gets its greeting.
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) {
        int fd = Connect(*server);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ReadByte(fd), '0' + i);
        held.push_back(fd);
    }
    // Every busy thread left one more waiting behind it.
    EXPECT_EQ(server->thread_count(), 6u);
    for (int fd : held) {
        ::close(fd);
    }
    // Each handler sees its close and goes back to accept before the next
    // connection comes, so that the sequence below never finds the waiting
    // thread alone.
    auto all_back = [&] {
        return host_test::eventually([&] { return server->waiting_count() == 6; },
                                     "six threads waiting at accept");
    };
    ASSERT_TRUE(all_back());
    // One connection after another: the threads come back instead of new ones.
    for (int i = 5; i < 25; ++i) {
        int fd = Connect(*server);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ReadByte(fd), '0' + i);
        ::close(fd);
        ASSERT_TRUE(all_back()) << "after connection " << i;
    }
    EXPECT_EQ(server->thread_count(), 6u);
}

TEST(TcpServer, AtTheBoundConnectionsWaitTheirTurn) {
    auto server = Started(2, 1);
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
        int fd = Connect(*server);  // the listen queue takes the ones beyond the bound
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    EXPECT_EQ(ReadByte(fds[0]), '0');
    EXPECT_EQ(ReadByte(fds[1]), '1');
    EXPECT_EQ(server->thread_count(), 2u);
    // Each close frees the thread for the next connection in the queue.
    ::close(fds[0]);
    EXPECT_EQ(ReadByte(fds[2]), '2');
    ::close(fds[1]);
    EXPECT_EQ(ReadByte(fds[3]), '3');
    EXPECT_EQ(server->thread_count(), 2u);
    ::close(fds[2]);
    ::close(fds[3]);
}

TEST(TcpServer, AFailingHandlerEndsOnlyItsConnection) {
    // One thread only: if the failure took the thread with it, nobody would serve
    // the second connection.
    auto server = Started(1, 1, [](vb::connection& conn) {
        if (conn.index() == 0) {
            throw std::runtime_error("handler failed");
        }
        GreetAndHold(conn);
    });
    int first = Connect(*server);
    ASSERT_GE(first, 0);
    EXPECT_EQ(ReadByte(first), -1);
    ::close(first);
    int second = Connect(*server);
    ASSERT_GE(second, 0);
    EXPECT_EQ(ReadByte(second), '1');
    ::close(second);
}

TEST(TcpServer, StopEndsWaitingAndBusyThreads) {
    auto server = Started(8, 3);
    int held = Connect(*server);
    ASSERT_GE(held, 0);
    ASSERT_EQ(ReadByte(held), '0');
    server->stop();
    EXPECT_EQ(server->thread_count(), 0u);
    // The held connection was shut down and nobody listens any more.
    EXPECT_EQ(ReadByte(held), -1);
    ::close(held);
    EXPECT_EQ(Connect(*server), -1);
    server->stop();  // again: nothing left to do

    // A server that never started stops as well, and cannot start after it.
    vb::tcp_server idle("127.0.0.1", 0, GreetAndHold, 4, 2);
    idle.stop();
    idle.start();
    EXPECT_EQ(idle.thread_count(), 0u);
}

TEST(TcpServer, ThreadsAreBoundedByTheConnections) {
    EXPECT_GE(vb::tcp_server::default_threads(), 2u);
    auto few = Started(3, 10);
    EXPECT_EQ(few->thread_count(), 3u);
    auto defaults = Started(256, 0);
    EXPECT_EQ(defaults->thread_count(), vb::tcp_server::default_threads());
}

}  // namespace
