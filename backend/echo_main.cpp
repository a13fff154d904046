// vexu-echo: the demo backend. Listens for the gateway's connections and answers
// each request with a page showing its fields, client address and query text.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "backend/command_line.h"
#include "backend/echo.h"
#include "backend/server_main.h"

namespace {

using vexu::backend::option_value;
using vexu::backend::parse_address_port;
using vexu::backend::parse_command_line;
using vexu::backend::parse_long;

constexpr const char* usage =
    "Usage: vexu-echo [OPTION]...\n"
    "The demo backend of the vexu gateway: answers every forwarded request with a page\n"
    "listing what it received.\n"
    "\n"
    "  --listen ADDR:PORT     IPv4 address and port to listen on (default 127.0.0.1:9000;\n"
    "                         port 0 picks a free port)\n"
    "  --pending N            pending count reported to the gateway (default 0)\n"
    "  --timeout SECONDS      drop a connection idle this long (default 30)\n"
    "  --max-connections N    connections served at once (default 256)\n"
    "  --threads N            event threads, each accepting and serving many\n"
    "                         connections at once (default: one per processor it may\n"
    "                         run on)\n"
    "\n"
    "Prints \"listening on ADDR:PORT\" once ready; stops on SIGINT or SIGTERM.\n";

struct options {
    std::string address = "127.0.0.1";
    long port = 9000;
    long pending = 0;
    long timeout = 30;
    long max_connections = 256;
    long threads = 0;  // the server's default
};

// 0: run, 1: bad arguments, 2: help shown.
int parse_options(int argc, char** argv, options& opts) {
    return parse_command_line(
        argc, argv, "vexu-echo", usage, [&](std::string_view arg, const char* value) {
            bool ok = false;
            if (arg == "--listen") {
                ok = parse_address_port(value, 0, opts.address, opts.port);
            } else if (arg == "--pending") {
                ok = parse_long(value, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(), opts.pending);
            } else if (arg == "--timeout") {
                ok = parse_long(value, 1, 86400, opts.timeout);
            } else if (arg == "--max-connections") {
                ok = parse_long(value, 1, 100000, opts.max_connections);
            } else if (arg == "--threads") {
                ok = parse_long(value, 1, 100000, opts.threads);
            } else {
                return option_value::unknown;
            }
            return ok ? option_value::good : option_value::bad;
        });
}

}  // namespace

int main(int argc, char** argv) {
    options opts;
    int parsed = parse_options(argc, argv, opts);
    if (parsed != 0) {
        return parsed == 2 ? 0 : 2;
    }

    vexu::backend::block_stop_signals();
    vexu::backend::event_server::settings config;
    config.address = opts.address;
    config.port = static_cast<std::uint16_t>(opts.port);
    config.pending = static_cast<std::int32_t>(opts.pending);
    config.idle = std::chrono::seconds(opts.timeout);
    config.max_connections = static_cast<std::size_t>(opts.max_connections);
    config.threads = static_cast<std::size_t>(opts.threads);
    return vexu::backend::serve_until_signalled("vexu-echo", config, vexu::backend::echo_answer);
}
