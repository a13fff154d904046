#include "host/connection/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <optional>

namespace vexu::host {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// A connected loopback pair: reads on `ours` run under the deadline, `peer`
// sends when a step wants the read to succeed.
class DeadlineTest : public ::testing::Test {
  protected:
    DeadlineTest() : ours(io), peer(io) {
        tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(ours);
        limit.emplace(ours);
        limit->set_owner(owner);
    }

    // Starts a read on `ours`, has the peer send a byte after `send_after`
    // (never when zero), runs until the read ends; returns its error.
    boost::system::error_code read(clock::duration send_after) {
        io.restart();  // a former read may have run the context out of work
        std::optional<boost::system::error_code> result;
        ours.async_read_some(net::buffer(&byte, 1),
                             [&](boost::system::error_code ec, std::size_t) { result = ec; });
        net::steady_timer sender(io);
        if (send_after != clock::duration::zero()) {
            sender.expires_after(send_after);
            sender.async_wait([&](boost::system::error_code ec) {
                if (!ec) {
                    net::write(peer, net::buffer("x", 1));
                }
            });
        }
        // A read that neither times out nor gets its byte would hang the test.
        net::steady_timer guard(io);
        guard.expires_after(5s);
        guard.async_wait([&](boost::system::error_code ec) {
            if (!ec) {
                ours.cancel();
            }
        });
        while (!result) {
            io.run_one();
        }
        sender.cancel();
        guard.cancel();
        io.poll();
        return *result;
    }

    net::io_context io;
    tcp::socket ours;
    tcp::socket peer;
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::optional<deadline> limit;
    char byte = 0;
};

TEST_F(DeadlineTest, APassedLimitCancelsTheReadAndSaysSo) {
    auto start = clock::now();
    limit->arm(50ms);
    auto ec = read(clock::duration::zero());
    EXPECT_EQ(ec, net::error::operation_aborted);
    EXPECT_TRUE(limit->timed_out(ec));
    EXPECT_GE(clock::now() - start, 50ms);
}

TEST_F(DeadlineTest, ADisarmedLimitLetsTheReadWait) {
    limit->arm(30ms);
    limit->disarm();
    auto ec = read(150ms);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(limit->timed_out(ec));
}

TEST_F(DeadlineTest, ArmingAgainMovesTheLimitEitherWay) {
    // later: the pending early wait finds the limit moved and waits again
    limit->arm(30ms);
    limit->arm(2s);
    EXPECT_FALSE(read(150ms));

    // earlier: the timer is set again for the nearer limit
    limit->arm(10s);
    limit->arm(50ms);
    auto start = clock::now();
    auto ec = read(clock::duration::zero());
    EXPECT_TRUE(limit->timed_out(ec));
    EXPECT_LT(clock::now() - start, 4s);
}

TEST_F(DeadlineTest, NoCancelAfterTheOwnerIsGoneOrTheDeadlineIsCancelled) {
    limit->arm(20ms);
    limit->cancel();
    EXPECT_FALSE(read(150ms));

    limit->arm(20ms);
    owner.reset();
    EXPECT_FALSE(read(150ms));
}

}  // namespace
}  // namespace vexu::host
