/*
 * Takes signals as data rather than interruptions: block_host_signals() masks them, the
 * constructor opens a descriptor for the same set, and a wait() reads one record and passes its
 * number on. Both sides must use more_signals, for a signal missing from the mask would take its
 * default action. No read is started again here, so the owner calls wait() after each signal.
 */
#include "host/process/signals.h"

#include <sys/signalfd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "program/stop_signals.h"

namespace vexu::host {

namespace {

// Besides the stop signals: SIGHUP reloads the module, SIGUSR1 reopens the logs.
constexpr std::initializer_list<int> more_signals = {SIGHUP, SIGUSR1};

int open_signal_descriptor() {
    sigset_t set = program::stop_signal_set(more_signals);
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "signalfd");
    }
    return fd;
}

}  // namespace

void block_host_signals() {
    program::block_stop_signals(more_signals);
}

signal_watcher::signal_watcher(const boost::asio::any_io_executor& executor, handler on_signal)
    : descriptor_(executor, open_signal_descriptor()), on_signal_(std::move(on_signal)) {
    static_assert(sizeof info_ >= sizeof(signalfd_siginfo));
}

void signal_watcher::wait() {
    descriptor_.async_read_some(boost::asio::buffer(info_),
                                [this](const boost::system::error_code& ec, std::size_t bytes) {
                                    // Cancelling ends the read with an error, so it returns here
                                    // before it touches a member.
                                    if (ec || bytes < sizeof(signalfd_siginfo)) {
                                        return;
                                    }
                                    signalfd_siginfo info;
                                    // Copied out, as a char array need not be aligned for the
                                    // struct.
                                    std::memcpy(&info, info_, sizeof info);
                                    on_signal_(static_cast<int>(info.ssi_signo));
                                });
}

void signal_watcher::cancel() {
    boost::system::error_code ignored;
    descriptor_.cancel(ignored);
}

}  // namespace vexu::host
