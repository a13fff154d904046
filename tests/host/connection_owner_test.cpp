/*
 * Checks the stage changes of a connection_owner, whose transitions return true when taken and
 * false when refused. One test walks a whole request round to the stage it began in; the other
 * runs a table of refused transitions, each from a stage set up on a new owner.
 */
#include "host/connection/connection_owner.h"

#include <gtest/gtest.h>

namespace vexu::host {
namespace {

using stage = connection_owner::stage;

// A request's way, each hand-off from the stage before it.
TEST(ConnectionOwner, ARequestPassesFromTheLoopToItsCallAndBack) {
    connection_owner owner;
    EXPECT_EQ(owner.now(), stage::between_requests);
    EXPECT_TRUE(owner.read_header());
    EXPECT_TRUE(owner.read_body());
    EXPECT_TRUE(owner.wait_for_turn());
    EXPECT_TRUE(owner.call_on_worker());
    EXPECT_TRUE(owner.in_call());
    EXPECT_TRUE(owner.write());
    // The call counts as over once writing starts, before the owner waits for the next request.
    EXPECT_FALSE(owner.in_call());
    EXPECT_TRUE(owner.await_request());
    EXPECT_EQ(owner.now(), stage::between_requests);
}

// A completion that comes after the connection moved on changes nothing: a
// call's turn after a close, a second answer, a call for a request not read.
TEST(ConnectionOwner, ATransitionFromAnotherStageChangesNothing) {
    struct refused_case {
        const char* name;
        // Plain function pointers take only lambdas without captures, so each case gets its owner
        // as the argument.
        bool (*arrange)(connection_owner&);
        bool (*transition)(connection_owner&);
        stage stays;
    };
    const refused_case cases[] = {
        {"a call's turn after the close",
         [](connection_owner& o) {
             // The && chain stops at the first refused step and returns false, which the loop
             // reports as a failed setup.
             return o.read_header() && o.read_body() && o.wait_for_turn() && o.close();
         },
         [](connection_owner& o) { return o.call_on_fiber(); }, stage::closing},
        {"a second close", [](connection_owner& o) { return o.close(); },
         [](connection_owner& o) { return o.close(); }, stage::closing},
        {"an answer while the loop waits for a request", [](connection_owner&) { return true; },
         [](connection_owner& o) { return o.write(); }, stage::between_requests},
        {"a call before the read-ahead", [](connection_owner& o) { return o.read_header(); },
         [](connection_owner& o) { return o.call_on_worker(); }, stage::reading_header},
        {"the next request while the call runs",
         [](connection_owner& o) {
             return o.read_header() && o.read_body() && o.wait_for_turn() && o.call_on_fiber();
         },
         [](connection_owner& o) { return o.await_request(); }, stage::call_on_fiber},
    };
    for (const auto& c : cases) {
        // A shared owner would start each case in the stage the last one left.
        connection_owner owner;
        ASSERT_TRUE(c.arrange(owner)) << c.name;
        EXPECT_FALSE(c.transition(owner)) << c.name;
        // A false return alone could hide a moved stage: after read_header, the refused
        // call_on_worker must still leave reading_header.
        EXPECT_EQ(owner.now(), c.stays) << c.name;
    }
}

}  // namespace
}  // namespace vexu::host
