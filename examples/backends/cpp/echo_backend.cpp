// An echo backend on the installed vexu backend library: answers every request
// with the page vexu-echo shows (echo_answer.cpp), built from the library's
// headers alone.
//
//   cmake -S examples/backends/cpp -B build-echo && cmake --build build-echo
//   build-echo/echo-backend [PORT]        (0 picks a free port)
//   ctest --test-dir build-echo           (its unit test, echo_answer_test.cpp)

#include <pthread.h>
#include <signal.h>
#include <vexu/backend/event_server.h>

#include <cstdio>
#include <cstdlib>

#include "echo_answer.h"

namespace vb = vexu::backend;

int main(int argc, char** argv) {
    vb::event_server::settings settings;
    settings.port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 9000);
    // The event threads inherit this mask, so the signals wait for sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        vb::event_server server(settings, echo_answer);
        server.start();
        std::printf("listening on %s:%u\n", server.address().c_str(), unsigned(server.port()));
        std::fflush(stdout);
        int signal_number = 0;
        sigwait(&stop, &signal_number);
        server.stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "echo-backend: %s\n", error.what());
        return 1;
    }
    return 0;
}
