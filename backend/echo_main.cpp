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
#include "program/address_port.h"
#include "program/help_text.h"
#include "program/stop_signals.h"

namespace {

using vexu::backend::option_value;
using vexu::backend::parse_command_line;
using vexu::backend::parse_long;
using vexu::program::with_default;

// Both the starting values of a run and the defaults printed in the help. The numbers are plain
// long because parse_long stores into that type; main converts each to the type the server's
// settings use.
struct options {
    vexu::program::address_port listen{"127.0.0.1", 9000};
    long pending = 0;
    long timeout = 30;
    long max_connections = 256;
    long threads = 0;  // the server's default
};

std::string usage_text() {
    const options d;
    return vexu::program::help_text(
        "Usage: vexu-echo [OPTION]...\n"
        "The demo backend of the vexu gateway: answers every forwarded request with a page\n"
        "listing what it received.\n"
        "\n",
        {
            {"--listen ADDR:PORT",
             with_default("IPv4 address and port to listen on; port 0 picks a free port",
                          vexu::program::to_string(d.listen))},
            {"--pending N",
             with_default("pending count reported to the gateway", std::to_string(d.pending))},
            {"--timeout SECONDS",
             with_default("drop a connection idle this long", std::to_string(d.timeout))},
            {"--max-connections N",
             with_default("connections served at once", std::to_string(d.max_connections))},
            {"--threads N",
             "event threads, each accepting and serving many connections at once (default: "
             "half the processors it may run on, at least one)"},
            {"-h, --help", "print this text and exit"},
            {"-V, --version", "print the version and the build's details and exit"},
        },
        "\nPrints \"listening on ADDR:PORT\" once ready; stops on SIGINT or SIGTERM.\n");
}

// 0: run, 1: bad arguments, 2: help shown.
int parse_options(int argc, char** argv, options& opts) {
    return parse_command_line(
        argc, argv, "vexu-echo", usage_text(), [&](std::string_view arg, const char* value) {
            bool ok = false;
            if (arg == "--listen") {
                auto listen = vexu::program::parse_address_port(value);
                ok = listen.has_value();
                // A value that doesn't parse leaves the earlier address in place; ok alone reports
                // the failure.
                opts.listen = listen.value_or(opts.listen);
            } else if (arg == "--pending") {
                // The bounds are those of std::int32_t, so the cast in main can't change the
                // number.
                ok = parse_long(value, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(), opts.pending);
            } else if (arg == "--timeout") {
                // At least 1: with 0 a connection's deadline would be the moment it was set, and
                // the server's next expire() would drop it. The top is one day in seconds.
                ok = parse_long(value, 1, 86400, opts.timeout);
            } else if (arg == "--max-connections") {
                ok = parse_long(value, 1, 100000, opts.max_connections);
            } else if (arg == "--threads") {
                // The range starts at 1 because 0 is the stored mark for "not given"; leaving the
                // option out is the way to get the default.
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
        // Help that was asked for is a success (exit status 0); bad arguments exit with 2, not
        // with the 1 that parse_options returned.
        return parsed == 2 ? 0 : 2;
    }

    // A new thread inherits the signal mask of the thread that creates it, so this comes before
    // the server and its event threads exist.
    vexu::program::block_stop_signals();
    vexu::backend::event_server::settings config;
    config.address = opts.listen.host;
    config.port = opts.listen.port;
    config.pending = static_cast<std::int32_t>(opts.pending);
    config.idle = std::chrono::seconds(opts.timeout);
    config.max_connections = static_cast<std::size_t>(opts.max_connections);
    // 0 passes through unchanged, and event_server replaces it by default_threads(): 4 on eight
    // processors, 1 on a single one.
    config.threads = static_cast<std::size_t>(opts.threads);
    return vexu::backend::serve_until_signalled("vexu-echo", config, vexu::backend::echo_answer);
}
