// Attacks on the host's limits, each beside a normal client that keeps asking:
// slow request bodies against the worker pool, unread answers against memory,
// and keep-alive clients caught by SIGTERM between two requests.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/scripted_backend.h"
#include "fault_fixture.h"
#include "support/eventually.h"

namespace fault_test {
namespace {

using host_test::background_process;
using host_test::eventually;
using host_test::request_text;
using vexu::backend::script;
using vexu::backend::scripted_backend;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

// One request after another on a keep-alive connection, a new connection when the
// host closes one; the status of every answer.
class normal_client {
  public:
    normal_client(std::uint16_t port, std::string target)
        : port_(port), target_(std::move(target)), thread_([this] { run(); }) {}
    ~normal_client() { finish(); }

    void finish() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Safe while the client runs.
    std::size_t answered() const { return answered_; }
    std::size_t count(unsigned status) const {
        auto it = statuses_.find(status);
        return it == statuses_.end() ? 0 : it->second;
    }
    std::string statuses() const {
        std::string text;
        for (const auto& [status, count] : statuses_) {
            text += std::to_string(status) + ": " + std::to_string(count) + "  ";
        }
        return text;
    }

  private:
    void run() {
        std::unique_ptr<connection> conn;
        while (!stop_) {
            if (!conn) {
                conn = std::make_unique<connection>(port_);
            }
            auto answer = conn->send(request_text("GET", target_)) ? conn->read_reply()
                                                                   : std::optional<reply>{};
            if (!answer) {
                conn.reset();
                continue;
            }
            ++answered_;
            ++statuses_[answer->status];
            if (!answer->keep_alive) {
                conn.reset();
            }
        }
    }

    std::uint16_t port_;
    std::string target_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> answered_{0};
    std::map<unsigned, std::size_t> statuses_;
    std::thread thread_;
};

std::string post_head(std::size_t length) {
    return "POST /vexu.dll?Copyright HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// 400 bodies within the read-ahead that never come, 128 past it that come a byte
// a second, and a normal client beside them: the rate floor cuts every slow body
// (408), and the normal client has its answers before the first cut. 128 is twice
// the default 64 turns, so that calls that kept their turn while they wait would
// have the normal client queue behind them until the floor had cut them.
void expect_slow_bodies_cut_beside_a_normal_client(std::uint16_t port) {
    struct slow {
        std::unique_ptr<connection> conn;
        bool answered = false;
    };
    std::vector<slow> clients;
    // Within the read-ahead: bodies of 1,000 bytes.
    for (int i = 0; i < 400; ++i) {
        clients.push_back({std::make_unique<connection>(port)});
        ASSERT_TRUE(clients.back().conn->send(post_head(1000)));
    }
    // Past it: the module is called and waits in ReadClient for the rest.
    for (int i = 0; i < 128; ++i) {
        clients.push_back({std::make_unique<connection>(port)});
        ASSERT_TRUE(clients.back().conn->send(post_head(100000) + std::string(48 * 1024, 'x')));
    }
    normal_client normal(port, "/vexu.dll?Copyright");
    // A byte a second from each, never a pause long enough for the body timeout,
    // until the floor cuts it; a host without the floor would hold them for good.
    std::size_t answered = 0;
    std::size_t normal_before_first_cut = 0;  // answers the normal client had then
    for (int second = 0; second < 60 && answered < clients.size(); ++second) {
        const std::size_t normal_so_far = normal.answered();
        for (auto& client : clients) {
            if (!client.answered && client.conn->has_input()) {
                client.answered = true;
                ++answered;
            } else if (!client.answered) {
                client.conn->send("x");
            }
        }
        if (answered == 0) {
            normal_before_first_cut = normal_so_far;
        }
        std::this_thread::sleep_for(1s);
    }
    normal.finish();
    EXPECT_EQ(answered, clients.size()) << "slow clients still open after a minute";
    for (auto& client : clients) {
        if (client.answered) {
            auto answer = client.conn->read_reply();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 408u);
        }
    }
    EXPECT_GT(normal_before_first_cut, 0u) << normal.statuses();
    EXPECT_EQ(normal.count(503), 0u) << normal.statuses();
    EXPECT_EQ(normal.count(200), normal.answered()) << normal.statuses();
}

TEST(SlowClients, SlowBodiesOnTheIoThreadsHoldNoTurnAndAreCutAtTheMinimumRate) {
    // The rate floor begins after 4 s. A first request, to a server that refuses,
    // lets the host learn that the module asks for its socket waits: its calls
    // then run on the io threads.
    refusing_port nobody;
    gateway_host gateway(section("west", nobody.port(), 2, 10, "west is busy"),
                         {"--body-timeout", "4"});
    ASSERT_TRUE(is_failure_page(
        host_test::exchange(gateway.port(),
                            request_text("GET", "/vexu.dll?name=west", "Connection: close\r\n")),
        "west is busy"));
    expect_slow_bodies_cut_beside_a_normal_client(gateway.port());
}

// Before the module has asked for the host's socket waits (and for a module that
// never asks) the calls run on workers: one waiting for body bytes steps aside.
TEST(SlowClients, SlowBodiesOnWorkersHoldNoTurnAndAreCutAtTheMinimumRate) {
    gateway_host gateway("", {"--body-timeout", "4"});
    expect_slow_bodies_cut_beside_a_normal_client(gateway.port());
}

// Clients that ask and never read: the memory the host holds for their answers
// stays within --max-buffered. The module builds each answer whole before it
// writes it, so its own copies add one answer per worker: one worker keeps that
// small beside the budget. The watch lasts until enough answers have begun (or
// been refused) that, held all, they would pass the bound on memory.
void expect_unread_answers_within_budget(std::uint16_t port, int pid,
                                         const std::vector<std::string>& requests,
                                         std::uint64_t budget, std::uint64_t answer_size) {
    // AddressSanitizer keeps freed memory: there the bound is not looked at, and
    // answers past the budget are enough to take its paths.
    const bool memory_checked = !host_test::built_with_address_sanitizer();
    const std::uint64_t bound = budget + 64 * MiB;
    const std::size_t begun =
        std::min<std::size_t>(requests.size(), (memory_checked ? bound : budget) / answer_size + 2);
    memory_watch memory(pid);
    normal_client normal(port, "/vexu.dll?Copyright");
    // Each sends on its own thread: a body past the read-ahead is taken in only
    // once a worker calls the module for it.
    std::vector<std::unique_ptr<connection>> readers_that_never_read;
    std::vector<std::thread> senders;
    for (const auto& request : requests) {
        readers_that_never_read.push_back(std::make_unique<connection>(port));
        senders.emplace_back(
            [conn = readers_that_never_read.back().get(), &request] { conn->send(request); });
    }
    // An answer's first bytes, or its refusal, wait on the client's socket. Each
    // refusal waits out --send-timeout; the calls under the sanitizers are slow.
    auto answers_begun = [&] {
        return static_cast<std::size_t>(
            std::count_if(readers_that_never_read.begin(), readers_that_never_read.end(),
                          [](const auto& conn) { return conn->has_input(); }));
    };
    EXPECT_TRUE(eventually([&] { return answers_begun() >= begun; },
                           std::to_string(begun) + " answers begun", 120s))
        << answers_begun() << " begun";
    EXPECT_TRUE(eventually([&] { return normal.answered() > 0; },
                           "the normal client's answer through the queue", 60s));
    normal.finish();
    for (auto& conn : readers_that_never_read) {
        conn->shut_down();
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_GT(normal.count(200), 0u) << normal.statuses();
    EXPECT_EQ(normal.count(200), normal.answered()) << normal.statuses();
    if (memory_checked) {
        EXPECT_LT(memory.largest(), bound) << memory.largest() / MiB << " MiB";
    }
}

TEST(AnswerMemory, Unread16MbAnswersStayWithinTheBudget) {
    // Under the sanitizers the module's growing of a 16 MB answer alone takes
    // minutes: 1 MB answers against a budget as small beside them take the same
    // paths (held, waiting for room, refused) in the time the test has.
    const bool slow = host_test::built_with_address_sanitizer();
    const std::uint64_t budget = slow ? 4 * MiB : 64 * MiB;
    const std::string answer(slow ? 1000 * 1000 : 16 * 1000 * 1000, 'a');
    scripted_backend backend(script()
                                 .pending(0)
                                 .read_request()
                                 .text("Content-Type: text/plain\r\n")
                                 .binary(answer)
                                 .end());
    gateway_host gateway(section("demo", backend.port(), 30, 1000, "busy"),
                         {"--max-buffered", std::to_string(budget), "--send-timeout", "2",
                          "--threads", "1", "--grace", "60"});
    std::vector<std::string> requests(slow ? 16 : 100,
                                      request_text("GET", "/vexu.dll?name=demo&k=v"));
    expect_unread_answers_within_budget(gateway.port(), gateway.served.host->pid(), requests,
                                        budget, answer.size());
    backend.stop();  // the calls still queued fail at once
}

TEST(AnswerMemory, UnreadEchoesOf4MbFormsStayWithinTheBudget) {
    if (host_test::built_with_address_sanitizer()) {
        GTEST_SKIP() << "one echo of a 4 MB form takes over a minute under the sanitizers";
    }
    background_process echo({VEXU_ECHO_PATH, "--listen", "127.0.0.1:0"});
    auto line = echo.out().next_line();
    ASSERT_TRUE(line && line->rfind("listening on 127.0.0.1:", 0) == 0) << line.value_or("");
    auto echo_port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    gateway_host gateway(section("demo", echo_port, 30, 1000, "busy"),
                         {"--max-buffered", std::to_string(64 * MiB), "--send-timeout", "2",
                          "--threads", "1", "--grace", "60"});
    // Each quote comes back escaped, as a field and in the query text: 48 MB.
    const std::string form = "name=demo&f=" + std::string(4000000, '"');
    std::vector<std::string> requests(
        40, request_text("POST", "/vexu.dll", "Content-Type: application/x-www-form-urlencoded\r\n",
                         form));
    // Each echo is 48 MB.
    expect_unread_answers_within_budget(gateway.port(), gateway.served.host->pid(), requests,
                                        64 * MiB, 48 * 1000 * 1000);
    echo.signal(SIGTERM);  // the calls still queued fail at once
    EXPECT_EQ(echo.wait_exit(), 0);
}

TEST(AnswerMemory, AnswersPastTheLimitEndWhileTheyAreBuilt) {
    // One answer of 384 MiB and four of 4 GiB, flat out, to a limit of 1 MiB: each
    // exchange ends as its answer passes the limit, not when the backend is done.
    scripted_backend backend(
        [](std::size_t i) { return flooded_answer(i == 0 ? 384 * MiB : 0xFFFFFFFFu); });
    gateway_host gateway(section("big", backend.port(), 60, 1000, "busy"),
                         {"--max-response", std::to_string(MiB), "--threads", "8"});
    const std::uint64_t before = resident_now(gateway.served.host->pid());
    memory_watch memory(gateway.served.host->pid());
    auto ask = [&] {
        auto answer = host_test::exchange(
            gateway.port(), request_text("GET", "/vexu.dll?name=big", "Connection: close\r\n"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 500u);
    };
    ask();  // the 384 MiB one first, then the four at once
    std::vector<std::thread> four;
    for (int i = 0; i < 4; ++i) {
        four.emplace_back(ask);
    }
    for (auto& t : four) {
        t.join();
    }
    ASSERT_TRUE(backend.wait_finished(5, host_test::wait_bound));
    for (const auto& log : backend.connections()) {
        EXPECT_TRUE(log.send_failed);  // the gateway closed long before the end
    }
    if (!host_test::built_with_address_sanitizer()) {
        EXPECT_LT(memory.largest(), before + 64 * MiB) << memory.largest() / MiB << " MiB";
    }
}

TEST(Stopping, KeepAliveClientsCaughtBetweenRequestsLoseNothing) {
    gateway_host gateway("");
    constexpr int clients = 200;
    std::atomic<int> answers{0};
    std::atomic<int> closing_answers{0};
    std::atomic<int> lost{0};         // a request sent and met by a close without an answer
    std::atomic<int> served_once{0};  // clients the host has accepted and answered
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            connection conn(gateway.port());
            bool answered_once = false;
            // Each request right after the last answer, as a busy client sends them.
            while (conn.send(request_text("GET", "/vexu.dll?Copyright"))) {
                auto answer = conn.read_reply();
                if (!answer) {
                    ++lost;
                    return;
                }
                if (++answers, !answered_once) {
                    answered_once = true;
                    ++served_once;
                }
                if (!answer->keep_alive) {
                    ++closing_answers;
                    return;
                }
            }
            ++lost;  // closed while the request was being sent
        });
    }
    // Connections still in the listen queue when the host stops are refused by
    // the kernel: the signal comes once every client is being served.
    EXPECT_TRUE(eventually([&] { return served_once == clients; }, "every client served"));
    gateway.served.host->signal(SIGTERM);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(gateway.served.host->wait_exit(), 0);
    EXPECT_EQ(lost, 0) << answers << " answers";
    EXPECT_EQ(closing_answers, clients);
}

}  // namespace
}  // namespace fault_test
