#include "host/connection/call_fiber.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vexu::host {
namespace {

// Two calls on one thread, each suspended where it would wait: the thread runs
// the other meanwhile, and each goes on where it stopped, with its own stack.
TEST(CallFiber, CallsSuspendAndResumeInTurnOnOneThread) {
    std::vector<std::string> events;
    std::unique_ptr<call_fiber> first, second;
    first = std::make_unique<call_fiber>([&] {
        std::string mine = "first";  // on the fiber's own stack
        events.push_back(mine + " begins");
        EXPECT_EQ(call_fiber::current(), first.get());
        first->suspend();
        events.push_back(mine + " goes on");
    });
    second = std::make_unique<call_fiber>([&] {
        std::string mine = "second";
        events.push_back(mine + " begins");
        second->suspend();
        events.push_back(mine + " goes on");
        second->suspend();
        events.push_back(mine + " ends");
    });
    EXPECT_EQ(call_fiber::current(), nullptr);
    first->resume();
    second->resume();
    EXPECT_FALSE(first->done());
    EXPECT_EQ(call_fiber::current(), nullptr);
    second->resume();
    first->resume();
    EXPECT_TRUE(first->done());
    EXPECT_FALSE(second->done());
    second->resume();
    EXPECT_TRUE(second->done());
    EXPECT_EQ(events, (std::vector<std::string>{"first begins", "second begins", "second goes on",
                                                "first goes on", "second ends"}));
}

// Stacks are kept for the next calls; each call still starts on a clean one and
// deep frames fit.
TEST(CallFiber, ManyCallsInARowEachRunWhole) {
    int finished = 0;
    for (int i = 0; i < 200; ++i) {
        call_fiber fiber([&] {
            char frame[64 * 1024];
            frame[0] = static_cast<char>(i);
            frame[sizeof frame - 1] = frame[0];
            finished += frame[sizeof frame - 1] == static_cast<char>(i) ? 1 : 0;
        });
        fiber.resume();
        EXPECT_TRUE(fiber.done());
    }
    EXPECT_EQ(finished, 200);
}

// A call dropped while suspended (the io threads stopped mid-call) is left as it
// is; the thread's next calls run whole, on fibers that are not the dropped one.
TEST(CallFiber, ACallDroppedWhileSuspendedIsNeverResumed) {
    int went_on = 0;
    std::unique_ptr<call_fiber> dropped;
    dropped = std::make_unique<call_fiber>([&] {
        dropped->suspend();
        ++went_on;
    });
    dropped->resume();
    dropped.reset();
    for (int i = 0; i < 3; ++i) {
        bool ran = false;
        call_fiber next([&] { ran = true; });
        next.resume();
        EXPECT_TRUE(next.done());
        EXPECT_TRUE(ran);
    }
    EXPECT_EQ(went_on, 0);
}

}  // namespace
}  // namespace vexu::host
