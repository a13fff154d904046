#include "host/connection/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "support/httpd_process.h"

namespace vexu::host {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair: a read on `ours` runs under the deadline, `peer`
// sends when a step wants the read to succeed. The limits are hours long and
// pass only when the test moves the host's clock past them.
class DeadlineTest : public ::testing::Test {
  protected:
    DeadlineTest() : ours(io), peer(io) {
        // The clock is the test's before the first timer waits on it: a timer set
        // while it has never moved sleeps until it is due in real time.
        host_clock::advance(0s);
        tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(ours);
        limit.emplace(ours);
        limit->set_owner(owner);
    }

    void start_read() {
        result.reset();
        ours.async_read_some(net::buffer(&byte, 1),
                             [this](boost::system::error_code ec, std::size_t) { result = ec; });
    }

    // The read is still waiting once every timer due by the host's clock has
    // fired: a timer due now is seen together with them.
    bool still_waiting() {
        host_timer probe(io.get_executor());
        bool fired = false;
        probe.expires_at(host_clock::now());
        probe.async_wait([&fired](boost::system::error_code) { fired = true; });
        io.restart();
        while (!fired && io.run_one_for(host_test::wait_bound) != 0) {
        }
        io.poll();
        return !result;
    }

    // Runs until the read ends, and returns its error; a read that never ends
    // fails the test after the safety bound.
    boost::system::error_code finish_read() {
        io.restart();
        const auto until = std::chrono::steady_clock::now() + host_test::wait_bound;
        while (!result && std::chrono::steady_clock::now() < until) {
            io.run_one_for(10ms);
        }
        if (!result) {
            ADD_FAILURE() << "the read never ended";
            ours.cancel();
            io.run_one_for(host_test::wait_bound);
        }
        return result.value_or(boost::system::error_code{});
    }

    void peer_sends() { net::write(peer, net::buffer("x", 1)); }

    net::io_context io;
    tcp::socket ours;
    tcp::socket peer;
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::optional<deadline> limit;
    std::optional<boost::system::error_code> result;
    char byte = 0;
};

TEST_F(DeadlineTest, APassedLimitCancelsTheReadAndSaysSo) {
    limit->arm(1h);
    start_read();
    host_clock::advance(59min);
    EXPECT_TRUE(still_waiting()) << "cancelled before the limit";
    host_clock::advance(1min);
    auto ec = finish_read();
    EXPECT_EQ(ec, net::error::operation_aborted);
    EXPECT_TRUE(limit->timed_out(ec));
}

TEST_F(DeadlineTest, ADisarmedLimitLetsTheReadWait) {
    limit->arm(1h);
    limit->disarm();
    start_read();
    host_clock::advance(2h);
    EXPECT_TRUE(still_waiting());
    peer_sends();
    auto ec = finish_read();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(limit->timed_out(ec));
}

TEST_F(DeadlineTest, ArmingAgainMovesTheLimitEitherWay) {
    // later: the pending early wait finds the limit moved and waits again
    limit->arm(1h);
    limit->arm(3h);
    start_read();
    host_clock::advance(2h);
    EXPECT_TRUE(still_waiting()) << "cancelled at the limit that was moved";
    host_clock::advance(1h);
    EXPECT_TRUE(limit->timed_out(finish_read()));

    // earlier: the timer is set again for the nearer limit
    limit->arm(10h);
    limit->arm(1h);
    start_read();
    host_clock::advance(1h);
    EXPECT_TRUE(limit->timed_out(finish_read()));
}

TEST_F(DeadlineTest, NoCancelAfterTheOwnerIsGoneOrTheDeadlineIsCancelled) {
    limit->arm(1h);
    limit->cancel();
    start_read();
    host_clock::advance(2h);
    EXPECT_TRUE(still_waiting());
    peer_sends();
    EXPECT_FALSE(finish_read());

    limit->arm(1h);
    owner.reset();
    start_read();
    host_clock::advance(2h);
    EXPECT_TRUE(still_waiting());
    peer_sends();
    EXPECT_FALSE(finish_read());
}

}  // namespace
}  // namespace vexu::host
