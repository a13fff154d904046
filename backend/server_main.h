// The main loop shared by the backend programs: a tcp_server or an event_server
// that runs until SIGINT or SIGTERM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/event_server.h"
#include "backend/tcp_server.h"
#include "program/address_port.h"

namespace vexu::backend {

// Listens on the address (call program::block_stop_signals first thing in main,
// so that only this sees the stop signals), prints "listening on ADDR:PORT" once it does, and
// serves each connection with serve after giving it an idle limit of idle_seconds for reads and
// writes. Returns when SIGINT or SIGTERM arrives: 0, or 1 after a failure that is reported on
// standard error, naming program.
int serve_until_signalled(const char* program, const program::address_port& address,
                          long idle_seconds, tcp_server::handler serve, std::size_t max_connections,
                          std::size_t threads = 0);

// The same with an event_server built from config.
int serve_until_signalled(const char* program, const event_server::settings& config,
                          event_server::answerer answer);

}  // namespace vexu::backend
