// Faults under load: many requests at once against a backend that refuses or
// never answers, clients that leave mid-request, and slow clients that try to hold
// the host. Every case checks the answers and the busy log, and that the host
// ends cleanly afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend/scripted_backend.h"
#include "fault_fixture.h"
#include "support/eventually.h"

namespace fault_test {
namespace {

using vexu::backend::script;
using vexu::backend::scripted_backend;
using namespace std::chrono_literals;

constexpr const char* kMessage = "east is busy";

// Collects the first few problems that client threads meet, so that a broken run
// reports a handful of them instead of thousands.
class problems {
  public:
    void add(std::string text) {
        std::lock_guard lock(mutex_);
        ++count_;
        if (first_.size() < 5) {
            first_.push_back(std::move(text));
        }
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::string summary() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& p : first_) {
            text += p + "\n";
        }
        return text;
    }

  private:
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    std::vector<std::string> first_;
};

TEST(ConcurrentFaults, TenThousandRefusedRequestsAreEachAnsweredAndCounted) {
    constexpr int clients = 8;
    constexpr int per_client = 1250;
    refusing_port nobody;
    gateway_host host(section("east", nobody.port(), 2, 10, kMessage));
    ASSERT_TRUE(host.served.host->started());

    problems seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            std::optional<connection> conn;
            for (int i = 0; i < per_client; ++i) {
                if (!conn) {
                    conn.emplace(host.port());
                }
                std::optional<reply> answer;
                if (conn->send(forward_request("name=east&client=" + std::to_string(t) +
                                               "&i=" + std::to_string(i)))) {
                    answer = conn->read_reply();
                }
                if (auto verdict = is_failure_page(answer, kMessage); !verdict) {
                    seen.add("client " + std::to_string(t) + " request " + std::to_string(i) +
                             ": " + verdict.message());
                } else if (!answer->keep_alive) {
                    seen.add("client " + std::to_string(t) + " request " + std::to_string(i) +
                             ": the connection was not kept");
                }
                if (!answer || !answer->keep_alive) {
                    conn.reset();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(seen.count(), 0u) << seen.summary();
    // One line per failure, numbered without gaps or repeats.
    EXPECT_EQ(busy_numbers(host.drive()), one_to(clients * per_client));
    EXPECT_TRUE(host.served.host->stop());
}

//------------------------------------------------------------------------------

// A backend that accepts and never says anything, and notes each connection it
// accepted and whether the gateway has given it up.
class silent_backend {
  public:
    struct held {
        bool closed = false;
    };

    silent_backend() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
            ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~silent_backend() {
        char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
        for (const auto& [fd, index] : open_) {
            ::close(fd);
        }
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    silent_backend(const silent_backend&) = delete;
    silent_backend& operator=(const silent_backend&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<held> connections() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    std::size_t closed_count() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(held_.begin(), held_.end(), [](const held& h) { return h.closed; }));
    }
    // The most connections that were open at the same moment.
    std::size_t most_at_once() const {
        std::lock_guard lock(mutex_);
        return most_at_once_;
    }

  private:
    void run() {
        for (;;) {
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            for (const auto& [fd, index] : open_) {
                watched.push_back({fd, POLLIN, 0});
            }
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                continue;
            }
            if (watched[0].revents != 0) {
                return;
            }
            for (std::size_t i = 2; i < watched.size(); ++i) {
                if (watched[i].revents == 0) {
                    continue;
                }
                char buffer[4096];
                ssize_t n = ::recv(watched[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {  // the gateway gave up (it never sends before the count)
                    std::lock_guard lock(mutex_);
                    held_[open_[watched[i].fd]].closed = true;
                    open_.erase(watched[i].fd);
                    ::close(watched[i].fd);
                }
            }
            // Closes first: a worker gives up one connection before it opens the next,
            // and both may show in the same round.
            if (watched[1].revents & POLLIN) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    std::lock_guard lock(mutex_);
                    open_[fd] = held_.size();
                    held_.push_back({});
                    most_at_once_ = std::max(most_at_once_, open_.size());
                }
            }
        }
    }

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<int, std::size_t> open_;  // descriptor -> index in held_
    std::vector<held> held_;
    std::size_t most_at_once_ = 0;
};

// Twelve requests for twelve places (four workers, eight queue slots), all sent
// at once to a backend that never answers: the module's calls run on the io
// threads (a first request, to a port that refuses, lets the host learn that
// the module asks for its socket waits), every request with a place at once,
// and each exchange ends in the failure page at its own deadline, the host
// closing every backend connection.
TEST(ConcurrentFaults, ASilentBackendHoldsEachCallPlaceForOneDeadlineOnly) {
    constexpr int timeout = 2;
    constexpr std::size_t workers = 4;
    constexpr std::size_t requests = 12;
    silent_backend backend;
    refusing_port refusing;
    gateway_host host(
        section("east", backend.port(), timeout, 10, kMessage) +
            section("west", refusing.port(), timeout, 10, kMessage),
        {"--threads", std::to_string(workers), "--queue", std::to_string(requests - workers)});
    ASSERT_TRUE(host.served.host->started());
    {
        connection first(host.port());
        ASSERT_TRUE(first.send(forward_request("name=west")));
        EXPECT_TRUE(is_failure_page(first.read_reply(), kMessage));
    }

    problems seen;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests; ++i) {
        threads.emplace_back([&, i] {
            connection conn(host.port());
            std::optional<reply> answer;
            if (conn.send(forward_request("name=east&i=" + std::to_string(i)))) {
                answer = conn.read_reply();
            }
            if (auto verdict = is_failure_page(answer, kMessage); !verdict) {
                seen.add("request " + std::to_string(i) + ": " + verdict.message());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(seen.count(), 0u) << seen.summary();
    EXPECT_EQ(busy_numbers(host.drive()), one_to(requests + 1));

    EXPECT_EQ(backend.most_at_once(), requests);
    // A client may have its answer a moment before the backend sees the close.
    EXPECT_TRUE(host_test::eventually([&] { return backend.closed_count() == requests; },
                                      "every backend connection closed"))
        << backend.closed_count() << " of " << backend.connections().size() << " closed";
    EXPECT_EQ(backend.connections().size(), requests);
    EXPECT_TRUE(host.served.host->stop());
}

//------------------------------------------------------------------------------

const std::string kHeader = "Content-Type: text/plain\r\n";

// Fifty clients send a request to a slow backend and leave at once, some with a
// reset; a client that stays keeps being answered, and nothing counts as busy.
TEST(ConcurrentFaults, ClientsThatVanishMidRequestLeaveTheHostServing) {
    constexpr int vanishing = 50;
    constexpr int reset_every = 5;  // every fifth leaves with a reset
    scripted_backend backend(
        script().pending(0).read_request().sleep(300ms).text(kHeader).text("done").end());
    gateway_host host(section("east", backend.port(), 5, 10, kMessage), {"--threads", "8"});
    ASSERT_TRUE(host.served.host->started());

    std::vector<std::thread> leavers;
    for (int t = 0; t < 5; ++t) {
        leavers.emplace_back([&, t] {
            for (int i = t; i < vanishing; i += 5) {
                connection conn(host.port());
                conn.send(forward_request("name=east&gone=" + std::to_string(i)));
                if (i % reset_every == 0) {
                    conn.reset();
                }
            }
        });
    }
    connection staying(host.port());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(staying.send(forward_request("name=east&staying=" + std::to_string(i))));
        auto answer = staying.read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200u) << i;
        EXPECT_EQ(answer->body, "done") << i;
    }
    for (auto& thread : leavers) {
        thread.join();
    }
    // Requests whose client closed in order were read in full and go to the
    // backend; those reset may be lost before the host reads them.
    const std::size_t orderly = vanishing - vanishing / reset_every;
    EXPECT_TRUE(backend.wait_finished(orderly + 5, 20s)) << backend.connection_count();
    EXPECT_LE(backend.connection_count(), static_cast<std::size_t>(vanishing + 5));

    auto after =
        staying.send(forward_request("name=east&after=1")) ? staying.read_reply() : std::nullopt;
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "done");
    EXPECT_TRUE(busy_numbers(host.drive()).empty());
    EXPECT_TRUE(host.served.host->stop());
}

// A backend that accepts and never answers reports no pending count, so only the
// server's maxconn keeps a burst of requests to it from taking every worker of the
// host: beyond its eight exchanges at once they are busy at once, and a healthy
// server is answered meanwhile as if nothing were happening. The stuck server's
// deadline is far beyond any wait here: the healthy answers come while its eight
// exchanges hold their places, and the exchanges end when the backend goes.
TEST(ConcurrentFaults, ABurstToAStuckServerLeavesTheOthersServed) {
    constexpr std::size_t burst = 420;
    constexpr std::size_t max_conn = 8;
    std::optional<silent_backend> stuck(std::in_place);
    scripted_backend healthy(script().pending(0).read_request().text(kHeader).text("fine").end());
    gateway_host host(section("stuck", stuck->port(), 600, 10, kMessage) +
                      "maxconn=" + std::to_string(max_conn) + "\n" +
                      section("healthy", healthy.port(), 8, 10, "healthy is busy"));
    ASSERT_TRUE(host.served.host->started());

    std::vector<std::unique_ptr<connection>> flood;
    for (std::size_t i = 0; i < burst; ++i) {
        flood.push_back(std::make_unique<connection>(host.port()));
        ASSERT_TRUE(flood.back()->send(forward_request("name=stuck&i=" + std::to_string(i))));
    }
    // The burst's other answers come at once: busy from the module, or 503 from the
    // host's queue where the burst outran the workers. The healthy requests go once
    // they are in, while the stuck exchanges still hold their workers: sent sooner, on
    // a slow build they could find the queue still full.
    std::vector<connection*> flooding;
    for (auto& conn : flood) {
        flooding.push_back(conn.get());
    }
    wait_for_input(flooding, burst - max_conn);
    // A healthy request that waited behind a stuck exchange would not be answered.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("healthy request " + std::to_string(i));
        connection conn(host.port());
        ASSERT_TRUE(conn.send(forward_request("name=healthy&i=" + std::to_string(i))));
        auto answer = conn.read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200u);
        EXPECT_EQ(answer->body, "fine");
    }
    // The backend accepts on a thread of its own and may not have seen all yet.
    EXPECT_TRUE(host_test::eventually([&] { return stuck->connections().size() == max_conn; },
                                      "the stuck exchanges at the backend"));
    EXPECT_EQ(stuck->most_at_once(), max_conn);
    EXPECT_EQ(stuck->closed_count(), 0u) << "a stuck exchange ended while the others were served";

    // The backend goes: the eight fail; every other one was busy (from the
    // module, or from the host's queue should the burst outrun it).
    stuck.reset();
    std::size_t failures = 0;
    std::size_t module_busy = 0;
    for (std::size_t i = 0; i < burst; ++i) {
        SCOPED_TRACE("burst request " + std::to_string(i));
        auto answer = flood[i]->read_reply();
        ASSERT_TRUE(answer);
        if (answer->status == 502) {
            EXPECT_TRUE(is_failure_page(answer, kMessage));
            ++failures;
        } else {
            ASSERT_EQ(answer->status, 503u);
            module_busy += answer->body == kMessage ? 1 : 0;
        }
    }
    EXPECT_EQ(failures, max_conn);
    EXPECT_GT(module_busy, burst / 2);
    EXPECT_EQ(busy_numbers(host.drive()), one_to(static_cast<long>(failures + module_busy)));
    EXPECT_TRUE(host.served.host->stop());
}

// The exchanges of a module copy that a reload replaces still count against
// maxconn: each reload would otherwise let another maxconn exchanges in beside
// the ones the old copy still runs.
TEST(ConcurrentFaults, MaxConnHoldsAcrossReloads) {
    constexpr std::size_t max_conn = 4;
    constexpr std::size_t per_round = 6;
    std::optional<silent_backend> stuck(std::in_place);
    gateway_host host(section("stuck", stuck->port(), 60, 10, kMessage) +
                      "maxconn=" + std::to_string(max_conn) + "\n");
    ASSERT_TRUE(host.served.host->started());

    std::vector<std::unique_ptr<connection>> held;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            host.served.host->signal(SIGHUP);
            ASSERT_TRUE(host.served.host->wait_for_error_line("(generation " +
                                                              std::to_string(round) + ")"));
        }
        std::vector<std::unique_ptr<connection>> sent;
        std::vector<connection*> waiting;
        for (std::size_t i = 0; i < per_round; ++i) {
            sent.push_back(std::make_unique<connection>(host.port()));
            ASSERT_TRUE(sent.back()->send(forward_request("name=stuck&i=" + std::to_string(i))));
            waiting.push_back(sent.back().get());
        }
        // Beyond the places the first round took, every request is busy at once.
        const std::size_t busy = round == 0 ? per_round - max_conn : per_round;
        for (std::size_t i : wait_for_input(waiting, busy)) {
            auto answer = sent[i]->read_reply();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 503u);
            EXPECT_EQ(answer->body, kMessage);
            sent[i].reset();
        }
        for (auto& conn : sent) {
            if (conn) {
                held.push_back(std::move(conn));
            }
        }
        ASSERT_EQ(held.size(), max_conn);
    }
    // The backend accepts on a thread of its own: the held exchanges may be
    // connected before it has seen them all.
    EXPECT_TRUE(host_test::eventually([&] { return stuck->connections().size() >= max_conn; },
                                      "the held exchanges at the backend"));
    EXPECT_EQ(stuck->most_at_once(), max_conn);
    EXPECT_EQ(stuck->connections().size(), max_conn);

    // The backend goes: the held exchanges fail, and their places come back.
    stuck.reset();
    for (auto& conn : held) {
        EXPECT_TRUE(is_failure_page(conn->read_reply(), kMessage));
    }
    EXPECT_TRUE(host.served.host->stop());
}

//------------------------------------------------------------------------------

// Slow clients: headers that come one byte every half second, and bodies that
// stop after 10 of 1000 bytes. Each is answered 408 and closed at its timeout
// (a dripping header never reaches an end of its own), and ordinary requests
// meanwhile are answered at once: the attack is still under way when they are
// done.
TEST(ConcurrentFaults, SlowHeadersAndBodiesGet408WhileOthersAreServed) {
    // Long enough that the ordinary requests finish first even on a loaded machine.
    constexpr int timeout = 5;
    constexpr int slow_headers = 16;
    constexpr int slow_bodies = 16;
    scripted_backend backend(script().pending(0).read_request().text(kHeader).text("fast").end());
    gateway_host host(section("east", backend.port(), 5, 10, kMessage),
                      {"--threads", "4", "--header-timeout", std::to_string(timeout),
                       "--body-timeout", std::to_string(timeout)});
    ASSERT_TRUE(host.served.host->started());

    struct slow_client {
        std::unique_ptr<connection> conn;
        bool drips = false;  // a header byte every half second; else a stalled body
        std::optional<reply> answer;
        bool closed = false;
    };
    std::vector<slow_client> slow;
    for (int i = 0; i < slow_headers + slow_bodies; ++i) {
        slow_client c;
        c.conn = std::make_unique<connection>(host.port());
        c.drips = i < slow_headers;
        if (c.drips) {
            c.conn->send("GET /vexu.dll?name=east HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        } else {
            c.conn->send(
                "POST /vexu.dll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n\r\nname=east&");
        }
        slow.push_back(std::move(c));
    }

    // One thread plays every slow client; it alone touches their connections.
    std::atomic<int> dropped{0};
    std::thread attacker([&] {
        for (int round = 0; round < 60 && dropped.load() < static_cast<int>(slow.size()); ++round) {
            for (auto& c : slow) {
                if (c.answer || c.closed) {
                    continue;
                }
                if (c.conn->has_input()) {
                    c.answer = c.conn->read_reply();
                    c.closed = c.conn->wait_closed();
                    ++dropped;
                } else if (c.drips) {
                    c.conn->send("a");
                }
            }
            std::this_thread::sleep_for(500ms);
        }
    });

    for (int i = 0; i < 3; ++i) {
        connection normal(host.port());
        ASSERT_TRUE(normal.send(forward_request("name=east&normal=" + std::to_string(i))));
        auto answer = normal.read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200u) << i;
        EXPECT_EQ(answer->body, "fast") << i;
    }
    EXPECT_EQ(dropped.load(), 0) << "ordinary requests were answered only after the attack";
    attacker.join();

    for (std::size_t i = 0; i < slow.size(); ++i) {
        const auto& c = slow[i];
        SCOPED_TRACE((c.drips ? "slow header " : "slow body ") + std::to_string(i));
        ASSERT_TRUE(c.answer);
        EXPECT_EQ(c.answer->status, 408u);
        EXPECT_EQ(c.answer->field("Connection"), "close");
        EXPECT_TRUE(c.closed);
    }
    EXPECT_EQ(backend.connection_count(), 3u);
    EXPECT_TRUE(busy_numbers(host.drive()).empty());
    EXPECT_TRUE(host.served.host->stop());
}

}  // namespace
}  // namespace fault_test
