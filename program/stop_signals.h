// The programs take SIGINT and SIGTERM, and whatever other signals they act on,
// synchronously: blocked in every thread from the start of main, then waited for
// (sigwait, or read from a signalfd), so that no handler interrupts a thread.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace vexu::program {

// SIGINT, SIGTERM and the others given.
sigset_t stop_signal_set(std::initializer_list<int> others = {});

// Blocks stop_signal_set(others) in the calling thread and ignores SIGPIPE, so
// that a write to a closed connection fails rather than ending the program. Call
// it first in main, before any thread starts, so that every thread inherits the
// mask.
void block_stop_signals(std::initializer_list<int> others = {});

// Waits for SIGINT or SIGTERM (blocked by block_stop_signals) and returns it.
int wait_for_stop_signal();

}  // namespace vexu::program
