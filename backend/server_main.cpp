#include "backend/server_main.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace vexu::backend {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Builds the server, starts it, reports where it listens and stops it when a stop
// signal arrives.
template <typename MakeServer>
int run_until_signalled(const char* program, MakeServer make_server) {
    try {
        auto server = make_server();
        server->start();
        std::printf("listening on %s:%u\n", server->address().c_str(),
                    static_cast<unsigned>(server->port()));
        std::fflush(stdout);

        const sigset_t set = stop_signals();
        int signal_number = 0;
        sigwait(&set, &signal_number);
        server->stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
    return 0;
}

}  // namespace

void block_stop_signals() {
    // A shell starts background jobs with SIGINT ignored; an ignored signal would
    // never reach sigwait.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int serve_until_signalled(const char* program, const std::string& address, std::uint16_t port,
                          long idle_seconds, tcp_server::handler serve, std::size_t max_connections,
                          std::size_t threads) {
    return run_until_signalled(program, [&] {
        const timeval idle{idle_seconds, 0};
        return std::make_unique<tcp_server>(
            address, port,
            [idle, serve = std::move(serve)](connection& conn) {
                ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
                ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
                serve(conn);
            },
            max_connections, threads);
    });
}

int serve_until_signalled(const char* program, const event_server::settings& config,
                          event_server::answerer answer) {
    return run_until_signalled(
        program, [&] { return std::make_unique<event_server>(config, std::move(answer)); });
}

}  // namespace vexu::backend
