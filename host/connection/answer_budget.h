// The answer budget of vexu-httpd (--max-buffered), whose waits for room run on
// host_clock: a test that moves the clock by hand ends a wait whose limit it
// passes, as it does the host's timers.
#pragma once

#include "extension_host/answer_budget.h"

namespace vexu::host {

using answer_budget = extension_host::answer_budget;

const answer_budget::clock& budget_clock();

}  // namespace vexu::host
