#include "host/connection/loop_call.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/connection/host_clock.h"

namespace vexu::host {
namespace {

using namespace std::chrono_literals;

// A call on the loop of a test io_context, its module a function that waits on
// one end of a socketpair through the host's wait, as the module's socket does.
class LoopCall : public ::testing::Test, public loop_call::connection {
  protected:
    void SetUp() override {
        host_clock::drive_by_hand();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_), 0);
        loop_.set_owner(owner_);
    }
    void TearDown() override {
        for (int fd : ends_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void read_for_module(void*, std::size_t,
                         std::function<void(extension_host::body_source::result)> done) override {
        done({0, 0});
    }
    void call_ended(DWORD result) override { ended_ = result; }

    // The module's side: the wait the host offers for this call.
    HSE_SOCKET_WAIT offered_wait() { return offered_wait(*call_); }
    static HSE_SOCKET_WAIT offered_wait(extension_host::extension_call& call) {
        HSE_SOCKET_WAIT wait{};
        DWORD size = sizeof wait;
        EXTENSION_CONTROL_BLOCK* block = call.block();
        EXPECT_TRUE(block->ServerSupportFunction(block->ConnID, HSE_REQ_SOCKET_WAIT, &wait, &size,
                                                 nullptr));
        return wait;
    }
    void run_due() {
        context_.restart();
        context_.poll();
    }
    // Until the call has ended, with a cap only against a hang.
    void run_until_ended() {
        context_.restart();
        for (int i = 0; i < 100 && !ended_; ++i) {
            context_.run_one_for(100ms);
        }
    }

    boost::asio::io_context context_{1};
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    loop_call loop_{context_.get_executor(), *this};
    std::shared_ptr<extension_host::extension_call> call_ =
        std::make_shared<extension_host::extension_call>(extension_host::request_info{},
                                                         std::vector<std::uint8_t>{}, std::string{},
                                                         nullptr, 1 << 20);
    int ends_[2] = {-1, -1};
    std::optional<DWORD> ended_;
};

// A wait suspends the call and the io thread goes on; the peer's bytes resume
// it where it waited, and the call's end is reported once it returns.
TEST_F(LoopCall, AWaitSuspendsTheCallUntilThePeerSpeaks) {
    std::vector<int> seen;
    bool other_ran = false;
    loop_.start(call_, [&](extension_host::extension_call&) -> DWORD {
        HSE_SOCKET_WAIT wait = offered_wait();
        seen.push_back(wait.pfnWait(wait.pContext, ends_[0], POLLIN, 10000));
        char byte = 0;
        seen.push_back(static_cast<int>(::read(ends_[0], &byte, 1)));
        seen.push_back(wait.pfnWait(wait.pContext, ends_[0], 0, 0));  // about to close
        return 7;
    });
    boost::asio::post(context_, [&] { other_ran = true; });
    run_due();
    EXPECT_TRUE(other_ran);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(ended_);
    ASSERT_EQ(::write(ends_[1], "x", 1), 1);
    run_until_ended();
    EXPECT_EQ(seen, (std::vector<int>{POLLIN, 1, 0}));
    EXPECT_EQ(ended_, 7u);
}

// A wait whose time limit passes on the host's clock returns 0, and the call
// goes on; nothing of it is left to end the next wait.
TEST_F(LoopCall, AWaitPastItsLimitReturnsZero) {
    std::vector<int> seen;
    loop_.start(call_, [&](extension_host::extension_call&) -> DWORD {
        HSE_SOCKET_WAIT wait = offered_wait();
        seen.push_back(wait.pfnWait(wait.pContext, ends_[0], POLLIN, 5000));
        seen.push_back(wait.pfnWait(wait.pContext, ends_[0], POLLIN, 60000));
        return 0;
    });
    run_due();
    EXPECT_TRUE(seen.empty());
    host_clock::advance(5s);
    for (int i = 0; i < 100 && seen.empty(); ++i) {
        context_.restart();
        context_.run_one_for(100ms);
    }
    EXPECT_EQ(seen, std::vector<int>{0});
    run_due();
    EXPECT_FALSE(ended_);  // the second wait waits
    ASSERT_EQ(::write(ends_[1], "x", 1), 1);
    run_until_ended();
    EXPECT_EQ(seen, (std::vector<int>{0, POLLIN}));
}

// The call lives while its module runs, though its connection let go of it, and
// not past the call's end.
TEST_F(LoopCall, TheCallIsHeldWhileItRunsAndLetGoAtItsEnd) {
    std::weak_ptr<extension_host::extension_call> held = call_;
    loop_.start(std::exchange(call_, nullptr), [&](extension_host::extension_call& call) -> DWORD {
        HSE_SOCKET_WAIT wait = offered_wait(call);
        int ready = wait.pfnWait(wait.pContext, ends_[0], POLLIN, 10000);
        return ready == POLLIN && &call == held.lock().get() ? 1 : 0;
    });
    run_due();
    EXPECT_FALSE(held.expired());
    ASSERT_EQ(::write(ends_[1], "x", 1), 1);
    run_until_ended();
    EXPECT_EQ(ended_, 1u);
    EXPECT_TRUE(held.expired());
}

// Outside the call it was offered for, the wait refuses.
TEST_F(LoopCall, TheWaitRefusesOutsideItsCall) {
    HSE_SOCKET_WAIT wait{};
    loop_.start(call_, [&](extension_host::extension_call&) -> DWORD {
        wait = offered_wait();
        return 0;
    });
    run_until_ended();
    ASSERT_NE(wait.pfnWait, nullptr);
    errno = 0;
    EXPECT_EQ(wait.pfnWait(wait.pContext, ends_[0], POLLIN, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace vexu::host
