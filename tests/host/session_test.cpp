// One connection on a socketpair, with a host of the test's own around it: the
// test thread runs the connection's io loop, so it sees each hand-off between
// two handlers, and time moves only when the test moves host_clock. The gated
// test module runs until the test writes to the descriptor it waits on.
#include "host/connection/http_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "host/logs/error_log.h"
#include "program/unique_fd.h"
#include "test_modules.h"

namespace vexu::host {
namespace {

namespace net = boost::asio;
using stage = connection_owner::stage;
using namespace std::chrono_literals;

// What a connection needs of the host; the module is the gated test module.
class test_host final : public session_context {
  public:
    test_host(std::uint64_t budget, std::size_t threads)
        : module_(host_test::test_module_path("gated"), [](const std::string&) {}),
          pool_(threads, 2),
          answers_(budget, budget_clock()) {
        // No limit but the one a case drives passes while a test runs.
        options_.header_timeout = options_.idle_timeout = std::chrono::hours(1);
    }

    const host_options& options() const override { return options_; }
    reloadable_module& module() override { return module_; }
    worker_pool& pool() override { return pool_; }
    answer_budget& answers() override { return answers_; }
    request_journal& journal() override { return journal_; }
    const static_files* files() const override { return nullptr; }
    bool stopping() const override { return stopping_; }
    void add_session(const std::shared_ptr<http_session>& session) override { session_ = session; }
    void remove_session(http_session*) override {}

    bool stopping_ = false;
    std::weak_ptr<http_session> session_;
    extension_host::metrics_block metrics_;

  private:
    host_options options_;
    reloadable_module module_;
    worker_pool pool_;
    answer_budget answers_;
    access_log access_{"off"};
    error_log errors_{"off"};
    request_journal journal_{access_, errors_, metrics_};
};

// A gate the module waits on: a socketpair, opened by a byte.
struct gate {
    gate() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        waits.reset(fds[0]);
        opens.reset(fds[1]);
    }
    void open() { EXPECT_EQ(::write(opens.get(), "x", 1), 1); }
    std::string query() const { return "fd=" + std::to_string(waits.get()); }
    program::unique_fd waits, opens;
};

struct call_case {
    const char* name;
    bool on_loop;
    stage in_call;
    const char* body;
};

const call_case call_cases[] = {
    {"a module's first call, on a worker", false, stage::call_on_worker, "worker 0 "},
    {"a call of a module that waits on the host, on a fiber", true, stage::call_on_fiber,
     "loop 0 "},
};

class SessionTest : public ::testing::Test {
  protected:
    explicit SessionTest(std::uint64_t budget = 16 * 1024 * 1024, std::size_t threads = 2)
        : host(budget, threads) {}

    // A connection of the host's on a socketpair, and the client's end of it.
    struct link {
        program::unique_fd client;
        std::weak_ptr<http_session> session;
    };
    link connect() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        net::ip::tcp::socket socket(io);
        socket.assign(net::ip::tcp::v4(), fds[0]);
        auto made = std::make_shared<http_session>(std::move(socket), host);
        made->start();  // it lives by its own handlers, as in the host
        return {program::unique_fd(fds[1]), made};
    }

    void SetUp() override {
        host_clock::drive_by_hand();
        received.clear();
        auto made = connect();
        client = std::move(made.client);
        held = made.session;
    }

    void TearDown() override {
        client.reset();
        host.stopping_ = true;
        run_until([&] { return held.expired(); });
        io.poll();
    }

    // Runs the loop until the condition holds; a generous cap fails the test
    // rather than hanging it.
    template <class Condition>
    bool run_until(Condition condition) {
        auto cap = std::chrono::steady_clock::now() + 20s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > cap) {
                ADD_FAILURE() << "the awaited event did not come";
                return false;
            }
            io.run_one_for(10ms);
            io.restart();
        }
        return true;
    }
    // Runs every handler that is ready now.
    void settle() {
        while (io.poll() > 0) {
            io.restart();
        }
        io.restart();
    }

    stage now() {
        auto s = held.lock();
        return s ? s->stage() : stage::closing;
    }

    void send(const std::string& text) {
        ASSERT_EQ(::send(client.get(), text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    static std::string get(const std::string& query, bool close = false) {
        return "GET /vexu.dll?" + query + " HTTP/1.1\r\nHost: t\r\n" +
               (close ? "Connection: close\r\n" : "") + "\r\n";
    }

    // What the client has received so far; true at its end.
    bool receive() {
        char piece[4096];
        for (;;) {
            ssize_t n = ::recv(client.get(), piece, sizeof piece, MSG_DONTWAIT);
            if (n > 0) {
                received.append(piece, static_cast<std::size_t>(n));
                continue;
            }
            return n == 0;
        }
    }
    std::size_t answers() {
        receive();
        std::size_t count = 0;
        for (auto at = received.find("HTTP/1.1 "); at != std::string::npos;
             at = received.find("HTTP/1.1 ", at + 1)) {
            ++count;
        }
        return count;
    }

    // Calls the module once and answers it, so that it has asked for the host's
    // waits: its later calls run on the loop.
    void teach_module_to_wait_on_host() {
        if (host.module().current()->waits_on_host()) {
            return;
        }
        send(get("first"));
        ASSERT_TRUE(run_until([&] { return answers() == 1; }));
        ASSERT_NE(received.find("worker 0 "), std::string::npos) << received;
        ASSERT_TRUE(run_until([&] { return now() == stage::between_requests; }));
        // Its worker is free again once the job that ran it has returned.
        ASSERT_TRUE(run_until([&] { return host.pool().running() == 0; }));
        received.clear();
    }

    // Sends a request whose call runs where the case says until its gate opens.
    void start_call(const call_case& c, gate& g) {
        if (c.on_loop) {
            teach_module_to_wait_on_host();
        }
        send(get(g.query()));
        ASSERT_TRUE(run_until([&] { return now() == c.in_call; }));
    }

    test_host host;  // outlives the loop, which may still hold a closed connection
    net::io_context io{1};
    program::unique_fd client;
    std::weak_ptr<http_session> held;
    std::string received;
};

// The connection passes from the loop to the call and back, and stays open for
// the next request.
TEST_F(SessionTest, EachCallHasTheConnectionUntilItsAnswerAndTheLoopThenWaitsForMore) {
    ASSERT_EQ(now(), stage::between_requests);
    for (const call_case& c : call_cases) {
        SCOPED_TRACE(c.name);
        gate g;
        start_call(c, g);
        settle();
        EXPECT_EQ(now(), c.in_call);
        EXPECT_EQ(answers(), 0u);
        g.open();
        ASSERT_TRUE(run_until([&] { return answers() == 1; }));
        EXPECT_NE(received.find(c.body), std::string::npos) << received;
        EXPECT_EQ(received.find("Connection: close"), std::string::npos) << received;
        ASSERT_TRUE(run_until([&] { return now() == stage::between_requests; }));
        received.clear();
    }
}

// A body longer than the read-ahead: the module reads its rest while it runs,
// on a worker through the body bridge and on a fiber through its own reads,
// both from the connection's one reader.
TEST_F(SessionTest, ABodyPastTheReadAheadReachesTheCallWhereverItRuns) {
    const std::string body(100 * 1024, 'b');
    const std::size_t first_part = 60 * 1024;
    for (const call_case& c : call_cases) {
        SCOPED_TRACE(c.name);
        if (c.on_loop) {
            teach_module_to_wait_on_host();
        }
        send("POST /vexu.dll HTTP/1.1\r\nHost: t\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, first_part));
        ASSERT_TRUE(run_until([&] { return now() == c.in_call; }));
        settle();
        EXPECT_EQ(answers(), 0u);  // the module waits for the rest
        send(body.substr(first_part));
        ASSERT_TRUE(run_until([&] { return answers() == 1; }));
        std::string said = (c.on_loop ? "loop " : "worker ") + std::to_string(body.size()) + " ";
        EXPECT_NE(received.find(said + "bbbb"), std::string::npos) << received.substr(0, 300);
        ASSERT_TRUE(run_until([&] { return now() == stage::between_requests; }));
        received.clear();
    }
}

// Requests sent together are answered in the order they came, each after the
// one before it has been written; the last one's close ends the connection.
TEST_F(SessionTest, PipelinedRequestsAreAnsweredInTheirOrder) {
    gate first, second;
    send(get(first.query() + "&n=1") + get("n=2") + get(second.query() + "&n=3", true));
    ASSERT_TRUE(run_until([&] { return now() == stage::call_on_worker; }));
    second.open();  // the third may not overtake the first
    settle();
    EXPECT_EQ(answers(), 0u);
    first.open();
    ASSERT_TRUE(run_until([&] { return receive(); }));
    EXPECT_EQ(answers(), 3u) << received;
    auto at = [&](const char* text) { return received.find(text); };
    EXPECT_LT(at("worker 0 "), at("loop 0 "));
    EXPECT_NE(at("Connection: close"), std::string::npos);
    EXPECT_GT(at("Connection: close"), at("loop 0 "));
    EXPECT_TRUE(run_until([&] { return held.expired(); }));  // once its last handlers ran
}

// A client that leaves while its call runs is noticed by the readable socket,
// the call learns it, and the request counts as one whose client left.
TEST_F(SessionTest, AClientThatLeavesDuringACallIsNoticedAndCounted) {
    for (const call_case& c : call_cases) {
        SCOPED_TRACE(c.name);
        gate g;
        start_call(c, g);
        auto before = host.metrics_.clients_closed.load();
        // Its end of the connection closes; the host sees that as the client
        // leaving, and the module's answer is refused rather than sent.
        ::shutdown(client.get(), SHUT_WR);
        settle();  // the watch sees the readable socket
        g.open();
        ASSERT_TRUE(run_until([&] { return held.expired(); }));
        EXPECT_EQ(host.metrics_.clients_closed.load(), before + 1);
        receive();
        EXPECT_EQ(received.find(c.body), std::string::npos) << received;
        if (!c.on_loop) {
            SetUp();  // a new connection for the next case
        }
    }
}

// At a stop, an idle connection keeps its last call open for a moment: a
// request that comes then is answered and closes the connection; one that
// does not come closes it when the clock passes the moment.
TEST_F(SessionTest, AStopLeavesAnIdleConnectionALastCall) {
    host.stopping_ = true;
    held.lock()->stop();
    settle();
    EXPECT_EQ(now(), stage::between_requests);
    send(get("late"));
    ASSERT_TRUE(run_until([&] { return receive(); }));
    EXPECT_EQ(answers(), 1u);
    EXPECT_NE(received.find("Connection: close"), std::string::npos) << received;

    SetUp();
    held.lock()->stop();
    settle();
    EXPECT_FALSE(receive());
    EXPECT_EQ(now(), stage::between_requests);
    host_clock::advance(1s);
    ASSERT_TRUE(run_until([&] { return receive(); }));
    EXPECT_EQ(answers(), 0u);
    EXPECT_TRUE(run_until([&] { return held.expired(); }));  // once its last handlers ran
}

// With the answer budget full, a call waits in its queue place, and its wait
// ends by an event: room that frees, the limit on the test clock, the stop.
class RoomTest : public SessionTest {
  protected:
    RoomTest() : SessionTest(answer_budget::small_answer) {}
};

TEST_F(RoomTest, ACallWaitingForRoomGoesOnWhenItFreesAndIsRefusedAtItsLimitOrTheStop) {
    enum class end { room_frees, limit_passes, host_stops };
    const std::pair<end, const char*> cases[] = {
        {end::room_frees, "HTTP/1.1 200 "},
        {end::limit_passes, "HTTP/1.1 503 "},
        {end::host_stops, "HTTP/1.1 503 "},
    };
    for (const auto& [how, status] : cases) {
        SCOPED_TRACE(static_cast<int>(how));
        auto filler = std::make_unique<answer_budget::share>(host.answers());
        ASSERT_TRUE(filler->hold(1));
        send(get("n=1"));
        ASSERT_TRUE(run_until([&] { return now() == stage::waiting_for_turn; }));
        settle();
        EXPECT_EQ(now(), stage::waiting_for_turn);
        switch (how) {
            case end::room_frees:
                filler.reset();
                break;
            case end::limit_passes:
                host_clock::advance(host.options().send_timeout);
                break;
            case end::host_stops:
                host.stopping_ = true;
                held.lock()->stop();
                break;
        }
        ASSERT_TRUE(run_until([&] { return answers() == 1; }));
        EXPECT_EQ(received.rfind(status, 0), 0u) << received;
        filler.reset();
        host.stopping_ = false;
        SetUp();
        received.clear();
    }
}

// A call on the loop that waits for the client's body gives back its turn
// meanwhile: with one turn in all, another connection's call runs while the
// slow body comes, and the waiting call takes a turn again, in order, once
// its bytes are there.
class OneTurnTest : public SessionTest {
  protected:
    OneTurnTest() : SessionTest(16 * 1024 * 1024, 1) {}
};

TEST_F(OneTurnTest, ACallWaitingForItsBodyLeavesItsTurnToAnother) {
    teach_module_to_wait_on_host();
    const std::string body(100 * 1024, 'b');
    const std::size_t first_part = 60 * 1024;
    send("POST /vexu.dll HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body.substr(0, first_part));
    ASSERT_TRUE(run_until([&] { return now() == stage::call_on_fiber; }));
    settle();
    EXPECT_EQ(host.pool().running(), 0u);  // its turn is given back while it waits

    auto other = connect();
    gate g;
    std::string get_text = get(g.query());
    ASSERT_EQ(::send(other.client.get(), get_text.data(), get_text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get_text.size()));
    auto other_stage = [&] {
        auto s = other.session.lock();
        return s ? s->stage() : stage::closing;
    };
    ASSERT_TRUE(run_until([&] { return other_stage() == stage::call_on_fiber; }));
    EXPECT_EQ(host.pool().running(), 1u);

    send(body.substr(first_part));  // the slow body's rest: it waits for the turn
    settle();
    EXPECT_EQ(answers(), 0u);
    EXPECT_EQ(host.pool().queued(), 1u);
    g.open();
    ASSERT_TRUE(run_until([&] { return answers() == 1; }));
    EXPECT_NE(received.find("loop " + std::to_string(body.size()) + " bbbb"), std::string::npos);
    EXPECT_EQ(other_stage(), stage::between_requests);
    std::string other_received;
    char piece[4096];
    ssize_t n = ::recv(other.client.get(), piece, sizeof piece, MSG_DONTWAIT);
    if (n > 0) {
        other_received.assign(piece, static_cast<std::size_t>(n));
    }
    EXPECT_NE(other_received.find("loop 0 "), std::string::npos) << other_received;
}

}  // namespace
}  // namespace vexu::host
