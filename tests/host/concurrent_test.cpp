// Many requests at once: the worker pool, its bounded queue, and many
// connections served side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/httpd_process.h"
#include "test_modules.h"

namespace host_test {
namespace {

TEST(Concurrent, TwoHundredRequestsAtOnceAreAllAnswered) {
    served_module served(test_module_path("echo"));
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    constexpr int count = 200;
    std::vector<std::unique_ptr<connection>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<connection>(served.port()));
        ASSERT_TRUE(connections.back()->connected()) << i;
    }
    // Every request is out before any answer is read.
    for (int i = 0; i < count; ++i) {
        std::string body = i % 2 == 0 ? "" : "body-" + std::to_string(i);
        ASSERT_TRUE(connections[i]->send(request_text(
            i % 2 == 0 ? "GET" : "POST", "/vexu.dll?id=" + std::to_string(i), "", body)));
    }
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        auto answer = connections[i]->read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200u) << i;
        auto echo = answer->echo();
        EXPECT_EQ(echo["query"], "id=" + std::to_string(i));
        if (i % 2 != 0) {
            EXPECT_EQ(echo["body"], "body-" + std::to_string(i));
        }
        seen.insert(echo["query"]);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

TEST(Concurrent, ModuleCallsRunSideBySideOnTheWorkers) {
    constexpr int together = 8;
    served_module served(test_module_path("slow"), {"--threads", std::to_string(together)});
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    std::vector<std::unique_ptr<connection>> connections;
    for (int i = 0; i < together; ++i) {
        connections.push_back(std::make_unique<connection>(served.port()));
        ASSERT_TRUE(connections.back()->send(
            request_text("GET", "/vexu.dll?together=" + std::to_string(together))));
    }
    for (auto& c : connections) {
        auto answer = c->read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "together\n");
    }
}

TEST(Concurrent, AFullQueueAnswers503AtOnce) {
    // One worker and one queue place: with the worker held, of the next requests
    // exactly one waits and every other is refused.
    served_module served(test_module_path("slow"), {"--threads", "1", "--queue", "1"});
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    connection running(served.port());
    ASSERT_TRUE(running.send(request_text("GET", "/vexu.dll?mark=in&gate=go")));
    ASSERT_TRUE(served.drive.wait_for("in"));

    constexpr std::size_t more = 4;
    std::vector<std::unique_ptr<connection>> owned;
    std::vector<connection*> connections;
    for (std::size_t i = 0; i < more; ++i) {
        owned.push_back(std::make_unique<connection>(served.port()));
        connections.push_back(owned.back().get());
        ASSERT_TRUE(connections.back()->send(request_text("GET", "/vexu.dll?gate=go")));
    }
    // The refused ones answer while the worker is still held; the queued one
    // cannot answer before the gate opens.
    auto ready = wait_for_input(connections, more - 1);
    ASSERT_EQ(ready.size(), more - 1);
    for (std::size_t i : ready) {
        auto answer = connections[i]->read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 503u) << i;
        EXPECT_EQ(answer->field("Retry-After"), "1") << i;
    }
    served.drive.write("go", "");
    auto first = running.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200u);
    for (std::size_t i = 0; i < more; ++i) {
        if (std::find(ready.begin(), ready.end(), i) == ready.end()) {
            auto queued = connections[i]->read_reply();
            ASSERT_TRUE(queued) << i;
            EXPECT_EQ(queued->status, 200u) << i;
        }
    }
}

// Connections already served are refused like new ones once the queue is full:
// with more connections open than the pool has places, none parks, and each
// request comes through the queue.
TEST(Concurrent, AFullQueueRefusesTheNextRequestOfAServedConnectionToo) {
    served_module served(test_module_path("slow"), {"--threads", "1", "--queue", "1"});
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    std::vector<std::unique_ptr<connection>> owned;
    for (int i = 0; i < 3; ++i) {
        owned.push_back(std::make_unique<connection>(served.port()));
        ASSERT_TRUE(owned.back()->send(request_text("GET", "/vexu.dll?ms=1")));
        auto answer = owned.back()->read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200u) << i;
    }
    ASSERT_TRUE(owned[0]->send(request_text("GET", "/vexu.dll?mark=in&gate=go")));
    ASSERT_TRUE(served.drive.wait_for("in"));
    std::vector<connection*> waiting{owned[1].get(), owned[2].get()};
    for (auto* c : waiting) {
        ASSERT_TRUE(c->send(request_text("GET", "/vexu.dll?gate=go")));
    }
    auto refused = wait_for_input(waiting, 1);
    ASSERT_EQ(refused.size(), 1u);
    auto answer = waiting[refused[0]]->read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503u);
    served.drive.write("go", "");
    for (auto* c : {owned[0].get(), waiting[1 - refused[0]]}) {
        auto served_answer = c->read_reply();
        ASSERT_TRUE(served_answer);
        EXPECT_EQ(served_answer->status, 200u);
    }
}

// More connections than workers: between requests they wait on the io threads,
// with no worker waiting on any of them, and a free worker serves the next that
// comes.
TEST(Concurrent, ConnectionsThatOutnumberTheWorkersAreEachServedInOrder) {
    served_module served(test_module_path("echo"), {"--threads", "2"});
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    constexpr int count = 10;
    std::vector<std::unique_ptr<connection>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<connection>(served.port()));
        ASSERT_TRUE(connections.back()->connected()) << i;
    }
    auto query = [](int round, int i, int n) {
        return "r=" + std::to_string(round) + "&c=" + std::to_string(i) + "&n=" + std::to_string(n);
    };
    for (int round = 0; round < 4; ++round) {
        // Each connection in turn: one request, two sent together, or one with a body.
        for (int i = 0; i < count; ++i) {
            std::string text = request_text("GET", "/vexu.dll?" + query(round, i, 0));
            if (i % 3 == 0) {
                text += request_text("GET", "/vexu.dll?" + query(round, i, 1));
            } else if (i % 3 == 1) {
                text = request_text("POST", "/vexu.dll?" + query(round, i, 0), "",
                                    "body-" + std::to_string(i));
            }
            ASSERT_TRUE(connections[i]->send(text)) << round << " " << i;
        }
        for (int i = 0; i < count; ++i) {
            for (int n = 0; n < (i % 3 == 0 ? 2 : 1); ++n) {
                auto answer = connections[i]->read_reply();
                ASSERT_TRUE(answer) << round << " " << i << " " << n;
                EXPECT_EQ(answer->status, 200u);
                auto echo = answer->echo();
                EXPECT_EQ(echo["query"], query(round, i, n));
                if (i % 3 == 1) {
                    EXPECT_EQ(echo["body"], "body-" + std::to_string(i));
                }
            }
        }
    }
}

// A connection just answered by a worker is the host's like any other: idle, it
// is closed at the idle timeout; and a host with such connections stops at once.
TEST(Concurrent, AnsweredConnectionsCloseWhenIdleAndAtTheHostsStop) {
    served_module served(test_module_path("echo"), {"--threads", "1", "--idle-timeout", "1"});
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    auto open_and_ask = [&](std::vector<std::unique_ptr<connection>>& group) {
        for (int i = 0; i < 4; ++i) {
            group.push_back(std::make_unique<connection>(served.port()));
            ASSERT_TRUE(
                group.back()->send(request_text("GET", "/vexu.dll?i=" + std::to_string(i))));
        }
        for (auto& c : group) {
            auto answer = c->read_reply();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200u);
        }
    };
    std::vector<std::unique_ptr<connection>> idle;
    open_and_ask(idle);
    for (auto& c : idle) {
        EXPECT_TRUE(c->wait_closed());
    }
    // These have just been answered as the host stops.
    std::vector<std::unique_ptr<connection>> answered;
    open_and_ask(answered);
    EXPECT_TRUE(served.host->stop());
    for (auto& c : answered) {
        EXPECT_TRUE(c->wait_closed());
    }
}

// A quiet connection meets its idle timeout while busy clients keep the one
// worker busy. Each call takes a millisecond, so that the busy clients' next
// requests are always there when the worker is done.
TEST(Concurrent, AQuietConnectionClosesWhileOthersKeepTheWorkerBusy) {
    served_module served(test_module_path("slow"), {"--threads", "1", "--idle-timeout", "1"});
    ASSERT_TRUE(served.host->started()) << served.host->error_output();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back([&] {
            connection c(served.port());
            while (!done && c.send(request_text("GET", "/vexu.dll?ms=1")) && c.read_reply()) {
                ++answered;
            }
        });
    }
    auto until = std::chrono::steady_clock::now() + wait_bound;
    while (answered < 20 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Answered while the others are busy, this one then stays quiet.
    connection quiet(served.port());
    ASSERT_TRUE(quiet.send(request_text("GET", "/vexu.dll?ms=1")));
    ASSERT_TRUE(quiet.read_reply());
    EXPECT_TRUE(quiet.wait_closed());
    done = true;
    for (auto& thread : busy) {
        thread.join();
    }
    EXPECT_GE(answered, 20);
}

}  // namespace
}  // namespace host_test
