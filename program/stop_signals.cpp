#include "program/stop_signals.h"

#include <csignal>

namespace vexu::program {

sigset_t stop_signal_set(std::initializer_list<int> others) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (int number : others) {
        sigaddset(&set, number);
    }
    return set;
}

void block_stop_signals(std::initializer_list<int> others) {
    const sigset_t set = stop_signal_set(others);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A shell starts background jobs with SIGINT ignored, and POSIX leaves open
    // whether an ignored signal reaches sigwait; blocked, the default cannot act.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
}

int wait_for_stop_signal() {
    const sigset_t set = stop_signal_set();
    int signal_number = 0;
    sigwait(&set, &signal_number);
    return signal_number;
}

}  // namespace vexu::program
