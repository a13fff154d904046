#include "host/connection/descriptor_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace vexu::host {
namespace {

// A socketpair, the module's end waited on by a descriptor_wait on this thread.
class DescriptorWait : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_), 0);
        ASSERT_FALSE(wait_.watch(ends_[0]));
    }
    void TearDown() override {
        wait_.forget(false);
        for (int fd : ends_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    static void on_done(void* context, const boost::system::error_code& ec) {
        static_cast<DescriptorWait*>(context)->ended_.push_back(ec);
    }
    // Whatever is due now, without blocking.
    void run_due() {
        context_.restart();
        context_.poll();
    }
    // Until a wait ends, with a cap only against a hang.
    void run_until_ended() {
        context_.restart();
        const std::size_t before = ended_.size();
        for (int i = 0; i < 100 && ended_.size() == before; ++i) {
            context_.run_one_for(std::chrono::milliseconds(100));
        }
    }
    void peer_writes() { ASSERT_EQ(::write(ends_[1], "x", 1), 1); }
    void drain() {
        char sink[4096];
        while (::read(ends_[0], sink, sizeof sink) > 0) {
        }
    }

    boost::asio::io_context context_{1};
    descriptor_wait wait_{context_, &DescriptorWait::on_done, this};
    int ends_[2] = {-1, -1};
    std::vector<boost::system::error_code> ended_;
};

// A wait ends when the peer's bytes come and not before; once they are taken,
// the next wait waits for new ones.
TEST_F(DescriptorWait, AReadWaitEndsWhenBytesComeAndEachReadinessEndsOneWait) {
    wait_.wait(false, nullptr);
    run_due();
    EXPECT_TRUE(ended_.empty());
    EXPECT_TRUE(wait_.waiting());
    peer_writes();
    run_until_ended();
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_FALSE(ended_[0]);
    EXPECT_FALSE(wait_.waiting());

    drain();
    wait_.wait(false, nullptr);
    run_due();
    EXPECT_EQ(ended_.size(), 1u);
    peer_writes();
    run_until_ended();
    EXPECT_EQ(ended_.size(), 2u);
}

// Bytes that came while no wait was pending end the next wait at once: the
// readiness is not lost between waits.
TEST_F(DescriptorWait, ReadinessBetweenWaitsEndsTheNextOne) {
    wait_.wait(false, nullptr);
    peer_writes();
    run_until_ended();
    ASSERT_EQ(ended_.size(), 1u);
    drain();
    // The module is busy elsewhere while the io thread runs and sees them.
    wait_.wait(true, nullptr);
    run_until_ended();
    ASSERT_EQ(ended_.size(), 2u);
    peer_writes();
    run_due();
    wait_.wait(false, nullptr);
    run_until_ended();
    EXPECT_EQ(ended_.size(), 3u);
}

// Bytes there before the descriptor was registered end its first wait; with
// none there, the first wait waits like any other.
TEST_F(DescriptorWait, TheFirstWaitEndsForBytesAlreadyThereAndOnlyForThem) {
    wait_.wait(false, nullptr);
    run_due();
    EXPECT_TRUE(ended_.empty());
    wait_.cancel();
    run_until_ended();
    ended_.clear();

    peer_writes();
    ASSERT_FALSE(wait_.watch(ends_[0]));
    wait_.wait(false, nullptr);
    run_until_ended();
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_FALSE(ended_[0]);
}

// A first wait for writing comes before the first read wait: bytes there before
// watch() still end that read wait, though the io thread ran in between.
TEST_F(DescriptorWait, BytesBeforeWatchEndTheFirstReadWaitAfterAWriteWait) {
    peer_writes();
    ASSERT_FALSE(wait_.watch(ends_[0]));
    wait_.wait(true, nullptr);
    run_until_ended();
    ASSERT_EQ(ended_.size(), 1u);
    run_due();
    wait_.wait(false, nullptr);
    run_until_ended();
    ASSERT_EQ(ended_.size(), 2u);
    EXPECT_FALSE(ended_[1]);
}

// The peer's close ends a read wait as readiness (the read then tells).
TEST_F(DescriptorWait, APeerThatClosesEndsTheWait) {
    wait_.wait(false, nullptr);
    run_due();
    ::close(ends_[1]);
    ends_[1] = -1;
    run_until_ended();
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_FALSE(ended_[0]);
}

// A write wait on a full socket ends once the peer makes room.
TEST_F(DescriptorWait, AWriteWaitEndsWhenRoomComes) {
    std::vector<char> block(65536, 'x');
    while (::write(ends_[0], block.data(), block.size()) > 0) {
    }
    wait_.wait(true, nullptr);
    run_due();
    EXPECT_TRUE(ended_.empty());
    char sink[65536];
    while (::read(ends_[1], sink, sizeof sink) > 0) {
    }
    run_until_ended();
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_FALSE(ended_[0]);
}

// Cancelled, or the descriptor forgotten as it closes: the wait ends as
// aborted, and what it kept alive is let go once the handler has run.
TEST_F(DescriptorWait, CancelAndForgetEndTheWaitAsAbortedAndLetGoOfItsKeep) {
    auto keep = std::make_shared<int>(1);
    std::weak_ptr<int> kept = keep;
    wait_.wait(false, std::move(keep));
    run_due();
    EXPECT_FALSE(kept.expired());
    wait_.cancel();
    run_until_ended();
    ASSERT_EQ(ended_.size(), 1u);
    EXPECT_EQ(ended_[0], boost::asio::error::operation_aborted);
    EXPECT_TRUE(kept.expired());

    wait_.wait(false, nullptr);
    run_due();
    EXPECT_EQ(ended_.size(), 1u);
    wait_.forget(true);
    ::close(ends_[0]);
    ends_[0] = -1;
    run_until_ended();
    ASSERT_EQ(ended_.size(), 2u);
    EXPECT_EQ(ended_[1], boost::asio::error::operation_aborted);
    EXPECT_EQ(wait_.watched(), -1);
}

// A wait still pending when the io_context goes is dropped unrun, and what it
// kept alive (here the descriptor_wait itself, as a session keeps itself) goes.
TEST(DescriptorWaitEnd, AContextDestroyedWithAWaitPendingLetsGoOfItsKeep) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    bool ran = false;
    std::weak_ptr<descriptor_wait> kept;
    {
        auto context = std::make_unique<boost::asio::io_context>(1);
        auto wait = std::make_shared<descriptor_wait>(
            *context,
            [](void* ran, const boost::system::error_code&) { *static_cast<bool*>(ran) = true; },
            &ran);
        ASSERT_FALSE(wait->watch(ends[0]));
        wait->wait(false, wait);
        kept = wait;
        wait.reset();
        EXPECT_FALSE(kept.expired());
        context.reset();
    }
    EXPECT_TRUE(kept.expired());
    EXPECT_FALSE(ran);
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace vexu::host
