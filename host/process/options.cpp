/*
 * Turns argv into a host_options, or into a text with an exit status when help or the version is
 * asked for or the command line has a mistake. One table drives both parsing and help: each row
 * couples an option's name and help with a setter. parse_command_line expands a one-letter form,
 * looks the name up, finds the value and lets the setter check and store it. The parsing helpers
 * throw usage_error, which parse_command_line turns into a one-line message with status 1.
 */
#include "host/process/options.h"

#include <charconv>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/beast/version.hpp>
#include <utility>

#include "program/build_details.h"
#include "program/help_text.h"

namespace vexu::host {

namespace {

// A type of its own, so that parse_command_line catches the operator's mistakes and lets any other
// exception, such as a failed allocation, pass to its caller.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts text only if all of it is one decimal number from low to high, both included.
// std::from_chars skips no leading space and takes no plus sign, nor a minus sign for an unsigned
// type, so " 8", "+8" and "-1" are refused.
std::uint64_t parse_number(std::string_view name, std::string_view text, std::uint64_t low,
                           std::uint64_t high) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // ec covers text without a digit and a number too large for 64 bits. For "10s", from_chars
    // stops after 10 and reports success, and only the comparison of end catches the rest.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        throw usage_error("--" + std::string(name) + ": expected a number from " +
                          std::to_string(low) + " to " + std::to_string(high) + ", got '" +
                          std::string(text) + "'");
    }
    return value;
}

// The upper bound is one day, 86400 seconds. The caller picks the lower one: the timeouts pass 1,
// while grace passes 0 and so may be nothing at all.
std::chrono::seconds parse_seconds(std::string_view name, std::string_view text,
                                   std::uint64_t low) {
    return std::chrono::seconds(parse_number(name, text, low, 24 * 3600));
}

// Gives the mount one spelling: it begins with a slash and ends without one, unless it is the
// root. A query, a fragment, a percent escape, a blank, a tab or a line break is refused rather
// than decoded or cut off.
std::string normalise_mount(std::string_view text) {
    if (text.empty() || text.front() != '/' ||
        text.find_first_of("?#% \t\r\n") != std::string_view::npos) {
        throw usage_error("--mount: expected a URL path such as /vexu.dll, got '" +
                          std::string(text) + "'");
    }
    std::string mount(text);
    // The size test keeps the last slash: "/vexu.dll/" becomes "/vexu.dll", and "///" becomes "/"
    // and not an empty string.
    while (mount.size() > 1 && mount.back() == '/') {
        mount.pop_back();
    }
    return mount;
}

listen_address listen_option(std::string_view name, std::string_view text) {
    auto address = program::parse_address_port(text);
    if (!address) {
        throw usage_error("--" + std::string(name) + ": expected ADDR:PORT or [ADDR]:PORT, got '" +
                          std::string(text) + "'");
    }
    return *address;
}

address_range range_option(std::string_view name, std::string_view text) {
    auto range = parse_address_range(text);
    if (!range) {
        throw usage_error("--" + std::string(name) + ": expected ADDR or ADDR/BITS, got '" +
                          std::string(text) + "'");
    }
    return *range;
}

// text_name: what the option calls the text format.
log_format format_option(std::string_view name, std::string_view text_name, std::string_view text) {
    // Both logs keep their plain format as log_format::text, whatever the option calls it:
    // "combined" for the access log and "text" for the error log end here, and "text" is refused
    // for the access log.
    if (text == text_name) {
        return log_format::text;
    }
    if (text == "json") {
        return log_format::json;
    }
    throw usage_error("--" + std::string(name) + ": expected " + std::string(text_name) +
                      " or json, got '" + std::string(text) + "'");
}

using setter = std::function<void(host_options&, std::string_view)>;

// One option: its name without "--", its value's name (empty for a flag, which
// takes none), its help, and what it sets (a flag's setter gets an empty value).
struct option_entry {
    std::string_view name;
    // Also decides how the parser treats the option: when this is empty, a value attached with "="
    // is an error and the next argument is left alone.
    std::string_view value;
    std::string help;
    // Called each time the option appears, in command-line order, so a setter that assigns keeps
    // the last value and one that appends keeps them all. It may throw usage_error.
    setter set;
};

std::string number(std::uint64_t value) {
    return std::to_string(value);
}

// Every option in the order of the help text. The defaults the help names are
// those of host_options.
const std::vector<option_entry>& option_table() {
    // Never changed, only read for the help. The defaults of the two log formats are written out
    // as words in the table, so changing those in host_options needs a change there too.
    static const host_options d;
    using program::with_default;
    // Built on the first call and kept until the program ends, so the references find_option
    // returns stay valid. The lookup and the help both pick up a new row by themselves.
    static const std::vector<option_entry> table = {
        {"listen", "ADDR:PORT",
         with_default("address to listen on; port 0 picks a free port; IPv6 addresses in "
                      "brackets, [::1]:8080; a host name is looked up. Repeat it to listen on "
                      "several",
                      program::to_string(default_listen)),
         [](host_options& o, std::string_view v) {
             // The list starts empty and the default address is added only after parsing, so a
             // first --listen replaces the default instead of adding to it.
             o.listen.push_back(listen_option("listen", v));
         }},
        {"module", "PATH",
         "extension module to load (default: vexu.so beside this program, else " +
             std::string(installed_module_path()) + " from it)",
         [](host_options& o, std::string_view v) { o.module_path = v; }},
        {"mount", "URLPATH", with_default("URL path of the module", d.mount),
         [](host_options& o, std::string_view v) { o.mount = normalise_mount(v); }},
        {"drive-c", "DIR",
         "directory that stands for drive c:, exported to the module as VEXU_DRIVE_C before "
         "it is loaded (default: the current directory)",
         [](host_options& o, std::string_view v) { o.drive_c = v; }},
        {"docroot", "DIR", "serve static files from DIR for other paths (GET and HEAD)",
         [](host_options& o, std::string_view v) { o.docroot = v; }},
        {"threads", "N",
         with_default("module calls at once on worker threads (a call waiting for its "
                      "client's body lets the next one run; a module that lets the host do "
                      "its socket waits runs on the io threads instead, as many calls at once "
                      "as there are places: --threads plus --queue)",
                      number(d.threads)),
         [](host_options& o, std::string_view v) {
             o.threads = parse_number("threads", v, 1, 4096);
         }},
        {"queue", "N",
         with_default("requests that may wait for a worker; beyond that the host answers 503",
                      number(d.queue)),
         [](host_options& o, std::string_view v) {
             o.queue = parse_number("queue", v, 0, 1 << 20);
         }},
        {"io-threads", "N",
         "network threads, which also run the calls of a module that lets the host do its "
         "socket waits (default: one per processor the host may run on, at most " +
             number(max_default_io_threads) + ")",
         [](host_options& o, std::string_view v) {
             // Starting at 1 keeps out the 0 that stands for a choice by processor count. The cap
             // of max_default_io_threads belongs to that choice; up to 256 may be asked for here.
             o.io_threads = parse_number("io-threads", v, 1, 256);
         }},
        // The request block counts body bytes in 32 bits.
        {"max-body", "BYTES",
         with_default("largest request body; larger ones get 413", number(d.max_body)),
         [](host_options& o, std::string_view v) {
             o.max_body =
                 parse_number("max-body", v, 0, std::numeric_limits<std::uint32_t>::max() - 1);
         }},
        {"max-response", "BYTES",
         with_default("largest response a module may write", number(d.max_response)),
         [](host_options& o, std::string_view v) {
             // The bound is 4294967296 bytes, 4 GiB. The cast comes first because an int of 32
             // bits can't be shifted by 32.
             o.max_response = parse_number("max-response", v, 1, std::uint64_t(1) << 32);
         }},
        {"max-buffered", "BYTES",
         with_default("answer bytes held for all connections together, from the answer's "
                      "first byte until it is sent; while it is full, calls wait in the "
                      "queue, and an answer growing past it gets 503",
                      number(d.max_buffered)),
         [](host_options& o, std::string_view v) {
             o.max_buffered = parse_number("max-buffered", v, 1024 * 1024, std::uint64_t(1) << 40);
         }},
        {"access-log", "FILE|-|off",
         with_default("where the access log goes; - is standard output", d.access_log),
         [](host_options& o, std::string_view v) { o.access_log = v; }},
        {"access-log-format", "combined|json",
         with_default("the access log's lines: the combined format with two more fields, or "
                      "one JSON object a line",
                      "combined"),
         [](host_options& o, std::string_view v) {
             o.access_log_format = format_option("access-log-format", "combined", v);
         }},
        {"error-log", "FILE|-|off",
         with_default("where failed requests are logged; - is standard error", d.error_log),
         [](host_options& o, std::string_view v) { o.error_log = v; }},
        {"error-log-format", "text|json",
         with_default("the error log's lines: time and words, or one JSON object a line", "text"),
         [](host_options& o, std::string_view v) {
             o.error_log_format = format_option("error-log-format", "text", v);
         }},
        {"status-listen", "ADDR:PORT", "serve /metrics, /status and /healthz there (default off)",
         [](host_options& o, std::string_view v) {
             o.status_listen = listen_option("status-listen", v);
         }},
        {"header-timeout", "SEC",
         with_default("time to receive a request header", number(d.header_timeout.count())),
         [](host_options& o, std::string_view v) {
             o.header_timeout = parse_seconds("header-timeout", v, 1);
         }},
        {"body-timeout", "SEC",
         with_default("longest pause while a request body arrives", number(d.body_timeout.count())),
         [](host_options& o, std::string_view v) {
             o.body_timeout = parse_seconds("body-timeout", v, 1);
         }},
        {"body-min-rate", "BYTES",
         with_default("after the first body-timeout seconds, a body must come at this many "
                      "bytes a second or more; 0: no floor",
                      number(d.body_min_rate)),
         [](host_options& o, std::string_view v) {
             o.body_min_rate = parse_number("body-min-rate", v, 0, std::uint64_t(1) << 40);
         }},
        {"idle-timeout", "SEC",
         with_default("how long an idle keep-alive connection stays open",
                      number(d.idle_timeout.count())),
         [](host_options& o, std::string_view v) {
             o.idle_timeout = parse_seconds("idle-timeout", v, 1);
         }},
        {"send-timeout", "SEC",
         with_default("longest pause while a response is sent", number(d.send_timeout.count())),
         [](host_options& o, std::string_view v) {
             o.send_timeout = parse_seconds("send-timeout", v, 1);
         }},
        {"send-min-rate", "BYTES",
         with_default("after the first send-timeout seconds, a client must read the answer "
                      "at this many bytes a second or more; 0: no floor",
                      number(d.send_min_rate)),
         [](host_options& o, std::string_view v) {
             o.send_min_rate = parse_number("send-min-rate", v, 0, std::uint64_t(1) << 40);
         }},
        {"grace", "SEC",
         with_default("time given to requests in flight at shutdown", number(d.grace.count())),
         [](host_options& o, std::string_view v) { o.grace = parse_seconds("grace", v, 0); }},
        {"pid-file", "FILE", "write the process id to FILE once listening; removed at exit",
         [](host_options& o, std::string_view v) { o.pid_file = v; }},
        {"trusted-proxy", "CIDR",
         "take the client's address from the PROXY header (v1 or v2) or the last "
         "X-Forwarded-For hop of peers in CIDR (repeatable; 10.0.0.0/8, 127.0.0.1, ::1/128)",
         [](host_options& o, std::string_view v) {
             o.trusted_proxies.push_back(range_option("trusted-proxy", v));
         }},
        {"reuse-port", "", "let several processes listen on the same port",
         [](host_options& o, std::string_view) { o.reuse_port = true; }},
        {"listing-from", "CIDR",
         "answer ?ListServer only for clients in CIDR (repeatable; others get 403); default: "
         "every client",
         [](host_options& o, std::string_view v) {
             o.listing_from.push_back(range_option("listing-from", v));
         }},
        {"check-config", "",
         "check the drive directory's vexu.ini, print what the module would ignore, and exit "
         "(1 when there are errors)",
         [](host_options& o, std::string_view) { o.check_config = true; }},
        {"show-config", "",
         "check as --check-config does, then print the servers as the module would load "
         "them, every key written out",
         [](host_options& o, std::string_view) { o.show_config = true; }},
    };
    return table;
}

// The one-letter forms operators type from other servers' habits.
constexpr std::pair<std::string_view, std::string_view> short_options[] = {
    {"-t", "--check-config"},
    {"-T", "--show-config"},
};

// Only the exact two characters match: "-t=1" comes back unchanged and is then refused as an
// unexpected argument. The view returned points at a literal or at the caller's text, so no copy
// is needed.
std::string_view long_form(std::string_view arg) {
    for (const auto& [letter, name] : short_options) {
        if (arg == letter) {
            return name;
        }
    }
    return arg;
}

std::string version_text() {
    return program::build_details(program_name, {{"beast", std::to_string(BOOST_BEAST_VERSION)}});
}

// Compares whole names, so --thread doesn't stand for --threads. The empty name in "--=5" matches
// no row and ends in the same error.
const option_entry& find_option(std::string_view name) {
    for (const option_entry& option : option_table()) {
        if (option.name == name) {
            return option;
        }
    }
    throw usage_error("unknown option --" + std::string(name));
}

}  // namespace

std::string_view installed_module_path() {
    return VEXU_INSTALLED_MODULE;
}

// Takes the rows in table order, then adds --help and --version by hand: parse_command_line
// handles those two itself, so they have no row.
std::string usage_text() {
    std::vector<program::option_help> help;
    for (const option_entry& option : option_table()) {
        std::string synopsis;
        for (const auto& [letter, name] : short_options) {
            // substr(2) drops the dashes, which the table's names don't have. The check-config row
            // gives "-t, --check-config"; the listen row, which has no letter, gives "--listen
            // ADDR:PORT".
            if (name.substr(2) == option.name) {
                synopsis = std::string(letter) + ", ";
            }
        }
        synopsis += "--";
        synopsis += option.name;
        if (!option.value.empty()) {
            synopsis += ' ';
            synopsis += option.value;
        }
        help.push_back({synopsis, option.help});
    }
    help.push_back({"-h, --help", "print this text and exit"});
    help.push_back({"-V, --version",
                    "print the version and the build's details (compiler, Boost and Beast, "
                    "build type, hardening flags) and exit"});
    return program::help_text(
        "Usage: vexu-httpd [OPTION]...\n"
        "Serves a web-server extension module over HTTP/1.1.\n\n",
        help);
}

// Reads from left to right, and the first argument that asks for a text or is wrong ends the
// parsing: "--help --bogus" prints the help, "--bogus --help" reports the unknown option.
command_line parse_command_line(int argc, const char* const* argv) {
    host_options options;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string_view arg = long_form(argv[i]);
            if (arg == "--help" || arg == "-h") {
                return print_and_exit{usage_text(), 0};
            }
            if (arg == "--version" || arg == "-V") {
                return print_and_exit{version_text(), 0};
            }
            // A bare "--" has size 2 and is refused like a positional argument; it doesn't mark
            // the end of the options.
            if (arg.substr(0, 2) != "--" || arg.size() == 2) {
                throw usage_error("unexpected argument '" + std::string(arg) + "'");
            }
            arg.remove_prefix(2);
            // Without a "=", find gives npos and the name is the whole argument, so equal sizes
            // below mean that no value was attached. Only the first "=" splits: "--docroot=/a=b"
            // has the value "/a=b".
            std::string_view name = arg.substr(0, arg.find('='));
            const option_entry& option = find_option(name);
            std::string_view value;
            if (option.value.empty()) {
                if (name.size() != arg.size()) {
                    throw usage_error("--" + std::string(name) + " takes no value: '" +
                                      std::string(argv[i]) + "'");
                }
            } else if (name.size() != arg.size()) {
                // In "threads=8" the name has 7 characters, so the value starts at index 8.
                // "--drive-c=" gives an empty value, which a setter without a check stores as it
                // is.
                value = arg.substr(name.size() + 1);
            } else if (i + 1 < argc) {
                // The next argument is the value whatever it looks like, and the increment keeps
                // the loop from reading it as an option: "--threads --help" ends in an error about
                // the number, not in the help.
                value = argv[++i];
            } else {
                throw usage_error("--" + std::string(name) + " needs a value");
            }
            option.set(options, value);
        }
    } catch (const usage_error& e) {
        return print_and_exit{std::string(program_name) + ": " + e.what() + " (see --help)\n", 1};
    }
    if (options.listen.empty()) {
        options.listen.push_back(default_listen);
    }
    return options;
}

}  // namespace vexu::host
