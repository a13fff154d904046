// The main loop shared by the backend programs: a tcp_server or an event_server
// that runs until SIGINT or SIGTERM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/event_server.h"
#include "backend/tcp_server.h"

namespace vexu::backend {

// Blocks SIGINT and SIGTERM in every thread (call first thing in main, before any
// thread starts), so that only serve_until_signalled sees them, and ignores SIGPIPE.
void block_stop_signals();

// Listens on address:port, prints "listening on ADDR:PORT" once it does, and serves
// each connection with serve after giving it an idle limit of idle_seconds for reads
// and writes. Returns when SIGINT or SIGTERM arrives: 0, or 1 after a failure that
// is reported on standard error, naming program.
int serve_until_signalled(const char* program, const std::string& address, std::uint16_t port,
                          long idle_seconds, tcp_server::handler serve, std::size_t max_connections,
                          std::size_t threads = 0);

// The same with an event_server built from config.
int serve_until_signalled(const char* program, const event_server::settings& config,
                          event_server::answerer answer);

}  // namespace vexu::backend
