// The host's signals reach it as reads on a descriptor, on one strand, never
// through a handler that interrupts some thread: SIGINT and SIGTERM stop it,
// SIGHUP reloads the module, SIGUSR1 reopens the logs. Every other signal keeps
// its default.
#pragma once

#include <signal.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>

namespace vexu::host {

// Blocks the host's signals in the calling thread and ignores SIGPIPE. Call it
// first in main, before any thread exists, so that every thread inherits the mask
// and none of them is ended or interrupted by one.
void block_host_signals();

class signal_watcher {
  public:
    using handler = std::function<void(int signal_number)>;

    // Throws boost::system::system_error when the descriptor cannot be made.
    signal_watcher(const boost::asio::any_io_executor& executor, handler on_signal);

    // Waits for the next signal; the handler runs on the executor, once per wait.
    void wait();
    // Ends the wait in progress without calling the handler.
    void cancel();

  private:
    boost::asio::posix::stream_descriptor descriptor_;
    handler on_signal_;
    char info_[128];  // one signalfd_siginfo
};

}  // namespace vexu::host
