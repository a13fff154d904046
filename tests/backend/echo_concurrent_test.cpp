// Many gateways at once against one vexu-echo.
#include <gtest/gtest.h>

#include <atomic>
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
    std::string payload = *vb::build_payload("name=east", "");
    std::string request;
    vb::append_i32(request, static_cast<std::int32_t>(payload.size()));
    request += payload;
    for (int fd : fds) {
        ASSERT_EQ(vb::write_all(fd, request), vb::io_status::ok);
    }
    for (int fd : fds) {
        std::string all;
        char buffer[4096];
        for (int i = 0; i < 100; ++i) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            all.append(buffer, static_cast<std::size_t>(got));
        }
        if (all.size() >= 4 && vb::load_u32(all.data() + all.size() - 4) == vb::record_end) {
            ++nAnswered;
        }
        ::close(fd);
    }
    EXPECT_EQ(nAnswered, kConnections);
    EXPECT_EQ(echo.Stop(SIGINT), 0);
}

}  // namespace
