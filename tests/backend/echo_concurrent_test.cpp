// Many gateways at once against one vexu-echo.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/wire.h"
#include "echo_client.h"

namespace {

using namespace echo_client;
namespace vb = vexu::backend;

TEST(EchoConcurrent, ManyExchangesEachGetTheirOwnPage) {
    EchoProcess echo({"--pending", "0"});
    ASSERT_NE(echo.Port(), 0) << echo.FirstLine();
    constexpr int kThreads = 40;
    constexpr int kPerThread = 30;
    std::atomic<int> nGood{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string value = std::to_string(t * 1000 + i);
                std::optional<std::string> payload =
                    vb::build_payload("name=east&id=" + value, "127.0.0.1");
                Answer answer = Exchange(echo.Port(), *payload);
                if (answer.complete && answer.records.size() == 2 &&
                    answer.records[1].data.find("<td>" + value + "</td>") != std::string::npos) {
                    ++nGood;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(nGood.load(), kThreads * kPerThread);
    EXPECT_EQ(echo.Stop(SIGTERM), 0);
}

TEST(EchoConcurrent, ConnectionsHeldOpenTogether) {
    // Two threads to begin with: the pool has to grow for connections that wait.
    EchoProcess echo({"--pending", "7", "--threads", "2"});
    ASSERT_NE(echo.Port(), 0) << echo.FirstLine();
    // All connections are open and greeted before any of them sends its request.
    constexpr int kConnections = 100;
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        int fd = ConnectLoopback(echo.Port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    int nAnswered = 0;
    for (int fd : fds) {
        unsigned char word[4];
        ASSERT_EQ(vb::read_exact(fd, word, 4), vb::io_status::ok);
        EXPECT_EQ(vb::load_i32(word), 7);
    }
    const std::string request = RequestBytes(*vb::build_payload("name=east", ""));
    for (int fd : fds) {
        ASSERT_EQ(vb::write_all(fd, request), vb::io_status::ok);
    }
    for (int fd : fds) {
        if (ReadsCompleteAnswer(fd)) {
            ++nAnswered;
        }
        ::close(fd);
    }
    EXPECT_EQ(nAnswered, kConnections);
    EXPECT_EQ(echo.Stop(SIGINT), 0);
}

TEST(EchoConcurrent, PastMaxConnectionsTheRestWaitUntilOneEnds) {
    // Several event threads, so that the connection that ends and the one waiting
    // are often on different threads.
    EchoProcess echo({"--max-connections", "2", "--threads", "4"});
    ASSERT_NE(echo.Port(), 0) << echo.FirstLine();
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(ConnectLoopback(echo.Port()));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(ReadsPendingCount(held.back()));
    }
    const std::string request = RequestBytes(*vb::build_payload("name=east", ""));
    for (int round = 0; round < 8; ++round) {
        int waiting = ConnectLoopback(echo.Port());
        ASSERT_GE(waiting, 0);
        EXPECT_FALSE(ReadsPendingCount(waiting, std::chrono::milliseconds(100)))
            << "past the bound";
        // One of the held connections finishes its exchange; the waiting one takes
        // its place.
        int done = held[static_cast<std::size_t>(round % 2)];
        ASSERT_EQ(vb::write_all(done, request), vb::io_status::ok);
        EXPECT_TRUE(ReadsCompleteAnswer(done));
        ::close(done);
        EXPECT_TRUE(ReadsPendingCount(waiting)) << round;
        held[static_cast<std::size_t>(round % 2)] = waiting;
    }
    for (int fd : held) {
        ::close(fd);
    }
    EXPECT_EQ(echo.Stop(SIGTERM), 0);
}

TEST(EchoConcurrent, StopsPromptlyWithConnectionsOpen) {
    EchoProcess echo({"--threads", "3"});
    ASSERT_NE(echo.Port(), 0) << echo.FirstLine();
    const std::string request = RequestBytes(*vb::build_payload("name=east", ""));
    // Greeted and silent, half a request sent, and an answer not read.
    std::vector<int> fds;
    for (std::size_t sent : {std::size_t{0}, std::size_t{6}, request.size()}) {
        for (int i = 0; i < 10; ++i) {
            int fd = ConnectLoopback(echo.Port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(ReadsPendingCount(fd));
            ASSERT_EQ(vb::write_all(fd, request.substr(0, sent)), vb::io_status::ok);
            fds.push_back(fd);
        }
    }
    // Within Stop's 10 s, far below the 30 s the connections could stay idle.
    EXPECT_EQ(echo.Stop(SIGTERM), 0);
    for (int fd : fds) {
        ::close(fd);
    }
}

}  // namespace
