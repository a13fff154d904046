/*
 * Carries a server through the life of a program: build, start, announce, wait for a stop signal,
 * stop. The two entry points differ only in the server they build and share run_until_signalled
 * for the rest. Threads inherit the signal mask of their creator, so the stop signals have to be
 * blocked before either is called.
 */
#include "backend/server_main.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "program/stop_signals.h"

namespace vexu::backend {

namespace {

// Builds the server, starts it, reports where it listens and stops it when a stop
// signal arrives.
template <typename MakeServer>
int run_until_signalled(const char* program, MakeServer make_server) {
    try {
        // Built inside the try block because the tcp_server constructor already binds and throws
        // when it cannot.
        auto server = make_server();
        server->start();
        std::printf("listening on %s:%u\n", server->address().c_str(),
                    static_cast<unsigned>(server->port()));
        // Output to a pipe is buffered in full, so without the flush a parent process waiting for
        // this line would not see it.
        std::fflush(stdout);
        program::wait_for_stop_signal();
        server->stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int serve_until_signalled(const char* program, const program::address_port& address,
                          long idle_seconds, tcp_server::handler serve, std::size_t max_connections,
                          std::size_t threads) {
    return run_until_signalled(program, [&] {
        // The limit applies to each blocking call, not to the whole connection, and 0 means no
        // limit.
        const timeval idle{idle_seconds, 0};
        return std::make_unique<tcp_server>(
            address.host, address.port,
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
