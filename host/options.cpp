/*
 * Turns the command line into a host_options, or into a text and an exit status for the caller to
 * act on. parse_command_line walks argv once from left to right, looks each name up among the
 * flags and then in a table of setters, and the setter checks the value and writes it into the
 * options. A bad name or value throws usage_error, which parse_command_line catches and turns into
 * one line with exit status 1. parse_listen_address reports failure with an empty optional instead
 * and leaves the message to its caller.
 */
#include "host/options.h"

#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

namespace vexu::host {

namespace {

// A type of its own, so that the catch in parse_command_line turns only bad usage into a message
// and lets other exceptions through. The text carries no program name; the catch adds it.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes plain decimal digits only, with low and high both allowed. The type is unsigned, so
// from_chars refuses a minus sign as well as a plus sign or leading space.
std::uint64_t parse_number(std::string_view name, std::string_view text, std::uint64_t low,
                           std::uint64_t high) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: for "64k", from_chars stops at the k with 64 and no
    // error. A number too large for 64 bits comes back as an error in ec, not as a wrapped value.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        throw usage_error("--" + std::string(name) + ": expected a number from " +
                          std::to_string(low) + " to " + std::to_string(high) + ", got '" +
                          std::string(text) + "'");
    }
    return value;
}

// Each timeout tops out at one day, 86400 seconds; low decides whether 0 is accepted.
std::chrono::seconds parse_seconds(std::string_view name, std::string_view text,
                                   std::uint64_t low) {
    return std::chrono::seconds(parse_number(name, text, low, 24 * 3600));
}

// Strips trailing slashes so that one path has one spelling: "/vexu.dll/" becomes "/vexu.dll".
// Characters that would start a query or a fragment, escapes and blanks are refused, not decoded.
std::string normalise_mount(std::string_view text) {
    if (text.empty() || text.front() != '/' ||
        text.find_first_of("?#% \t\r\n") != std::string_view::npos) {
        throw usage_error("--mount: expected a URL path such as /vexu.dll, got '" +
                          std::string(text) + "'");
    }
    std::string mount(text);
    // The size test keeps the last slash, so "/" and "///" both end as "/" and the result is never
    // empty.
    while (mount.size() > 1 && mount.back() == '/') {
        mount.pop_back();
    }
    return mount;
}

// Adds the option's name to the failure, since parse_listen_address does not know which option it
// parses for.
listen_address listen_option(std::string_view name, std::string_view text) {
    auto address = parse_listen_address(text);
    if (!address) {
        throw usage_error("--" + std::string(name) + ": expected ADDR:PORT or [ADDR]:PORT, got '" +
                          std::string(text) + "'");
    }
    return *address;
}

using setter = std::function<void(host_options&, std::string_view)>;

// The one table of options that take a value. A new entry needs its line in usage_text too, as
// nothing derives one from the other.
const std::map<std::string_view, setter>& option_setters() {
    // Built on the first call and kept until exit, so references to its setters stay valid. The
    // keys are views of string literals, which live as long.
    static const std::map<std::string_view, setter> setters = {
        {"listen", [](host_options& o,
                      std::string_view v) { o.listen.push_back(listen_option("listen", v)); }},
        {"listing-from",
         [](host_options& o, std::string_view v) {
             // Each use appends a range, so repeating the option adds to the list instead of
             // replacing it.
             auto range = parse_address_range(v);
             if (!range) {
                 throw usage_error("--listing-from: expected ADDR or ADDR/BITS, got '" +
                                   std::string(v) + "'");
             }
             o.listing_from.push_back(*range);
         }},
        {"module", [](host_options& o, std::string_view v) { o.module_path = v; }},
        {"mount", [](host_options& o, std::string_view v) { o.mount = normalise_mount(v); }},
        {"drive-c", [](host_options& o, std::string_view v) { o.drive_c = v; }},
        {"docroot", [](host_options& o, std::string_view v) { o.docroot = v; }},
        {"threads", [](host_options& o,
                       std::string_view v) { o.threads = parse_number("threads", v, 1, 4096); }},
        {"queue", [](host_options& o,
                     std::string_view v) { o.queue = parse_number("queue", v, 0, 1 << 20); }},
        {"io-threads",
         [](host_options& o, std::string_view v) {
             // 0 is refused, so the automatic choice is had only by leaving the option out.
             o.io_threads = parse_number("io-threads", v, 1, 256);
         }},
        // The request block counts body bytes in 32 bits.
        {"max-body",
         [](host_options& o, std::string_view v) {
             // The largest value taken is 4294967294, so the limit plus one still fits in 32 bits.
             o.max_body =
                 parse_number("max-body", v, 0, std::numeric_limits<std::uint32_t>::max() - 1);
         }},
        {"max-response",
         [](host_options& o, std::string_view v) {
             // The shift is done in 64 bits because 1 << 32 would overflow an int. The range is 1
             // byte to 4 GiB, and 0 is not a way to say unlimited.
             o.max_response = parse_number("max-response", v, 1, std::uint64_t(1) << 32);
         }},
        {"max-buffered",
         [](host_options& o, std::string_view v) {
             // From 1 MiB to 1 TiB; a smaller budget is a usage error, not rounded up.
             o.max_buffered = parse_number("max-buffered", v, 1024 * 1024, std::uint64_t(1) << 40);
         }},
        {"body-min-rate",
         [](host_options& o, std::string_view v) {
             // 0 is within the range here because it turns the floor off.
             o.body_min_rate = parse_number("body-min-rate", v, 0, std::uint64_t(1) << 40);
         }},
        {"send-min-rate",
         [](host_options& o, std::string_view v) {
             o.send_min_rate = parse_number("send-min-rate", v, 0, std::uint64_t(1) << 40);
         }},
        {"access-log", [](host_options& o, std::string_view v) { o.access_log = v; }},
        {"error-log", [](host_options& o, std::string_view v) { o.error_log = v; }},
        {"status-listen",
         [](host_options& o, std::string_view v) {
             // Assigned, not appended: when the option is repeated the last address wins, unlike
             // listen.
             o.status_listen = listen_option("status-listen", v);
         }},
        {"header-timeout",
         [](host_options& o, std::string_view v) {
             // The four timeouts start at 1 second, so none can be switched off with 0; only grace
             // below accepts 0.
             o.header_timeout = parse_seconds("header-timeout", v, 1);
         }},
        {"body-timeout",
         [](host_options& o, std::string_view v) {
             o.body_timeout = parse_seconds("body-timeout", v, 1);
         }},
        {"idle-timeout",
         [](host_options& o, std::string_view v) {
             o.idle_timeout = parse_seconds("idle-timeout", v, 1);
         }},
        {"send-timeout",
         [](host_options& o, std::string_view v) {
             o.send_timeout = parse_seconds("send-timeout", v, 1);
         }},
        {"grace",
         [](host_options& o, std::string_view v) { o.grace = parse_seconds("grace", v, 0); }},
        {"pid-file", [](host_options& o, std::string_view v) { o.pid_file = v; }},
        {"trusted-proxy",
         [](host_options& o, std::string_view v) {
             // Parsed at once, so a mistyped range stops the start with a message instead of being
             // skipped.
             auto range = parse_address_range(v);
             if (!range) {
                 throw usage_error("--trusted-proxy: expected ADDR or ADDR/BITS, got '" +
                                   std::string(v) + "'");
             }
             o.trusted_proxies.push_back(*range);
         }},
    };
    return setters;
}

// Options that take no value.
bool* find_flag(host_options& options, std::string_view name) {
    // The pointer returned leads into the caller's options, so setting it sets the option; it is
    // valid only as long as they are.
    if (name == "reuse-port") {
        return &options.reuse_port;
    }
    if (name == "check-config") {
        return &options.check_config;
    }
    // Null is no error: the caller goes on to look for an option with a value.
    return nullptr;
}

// Throws on an unknown name, so the caller gets a setter it can call without a check. The match is
// exact; abbreviations such as "--thread" are refused.
const setter& find_option(std::string_view name) {
    auto it = option_setters().find(name);
    if (it == option_setters().end()) {
        throw usage_error("unknown option --" + std::string(name));
    }
    return it->second;
}

}  // namespace

// Splits host from port without looking the host up, so a name such as localhost passes. Port 0
// passes too.
std::optional<listen_address> parse_listen_address(std::string_view text) {
    listen_address result;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The bound is tested before text[close + 1] is read, as "[::1]" ends at its bracket. With
        // "[::1]:8080", close is 4, the host is the 3 characters from 1, and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        result.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        // Brackets are for IPv6 only, so "[localhost]:80" and "[]:80" are refused.
        if (result.host.find(':') == std::string::npos) {
            return std::nullopt;
        }
    } else {
        // The last colon is the split, so that "::1:8080" gives the host "::1", which the test
        // below then refuses.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        result.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (result.host.find(':') != std::string::npos) {
            return std::nullopt;  // an IPv6 address needs its brackets
        }
    }
    // Wider than the 16-bit port, so 65536 is read in full and refused instead of wrapping to 0.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Both parts are required: ":8080" fails on the empty host and "localhost:" on the empty port.
    if (result.host.empty() || port.empty() || ec != std::errc() ||
        end != port.data() + port.size() || value > 65535) {
        return std::nullopt;
    }
    result.port = static_cast<std::uint16_t>(value);
    return result;
}

std::string usage_text() {
    // The raw string opens right at the first word and ends with a newline, so it can be printed
    // as it is. The defaults in it are plain text and must be changed by hand along with the
    // values they describe.
    return R"(Usage: vexu-httpd [OPTION]...
Serves a web-server extension module over HTTP/1.1.

  --listen ADDR:PORT      address to listen on (default 127.0.0.1:8080; port 0 picks
                          a free port; IPv6 addresses in brackets, [::1]:8080; a host
                          name is looked up); repeat it to listen on several
  --module PATH           extension module to load (default: vexu.so beside this
                          program, else ../lib/vexu/vexu.so from it)
  --mount URLPATH         URL path of the module (default /vexu.dll)
  --drive-c DIR           directory that stands for drive c:, exported to the module as
                          VEXU_DRIVE_C before it is loaded (default: current directory)
  --docroot DIR           serve static files from DIR for other paths (GET and HEAD)
  --threads N             worker threads that run the module (default 64)
  --queue N               requests that may wait for a worker (default 256); beyond
                          that the host answers 503
  --io-threads N          network threads (default: from the processor count, at most 4)
  --max-body BYTES        largest request body (default 4194304); larger ones get 413
  --max-response BYTES    largest response a module may write (default 67108864)
  --max-buffered BYTES    answer bytes held for all connections together (default
                          268435456); while it is full, calls wait in the queue, and
                          a write past it gets 503
  --access-log FILE|-|off where the access log goes (default -, standard output)
  --error-log FILE|-|off  where failed requests are logged (default -, standard error)
  --status-listen ADDR:PORT  serve /metrics, /status and /healthz there (default off)
  --header-timeout SEC    time to receive a request header (default 10)
  --body-timeout SEC      longest pause while a request body arrives (default 30)
  --body-min-rate BYTES   after the first body-timeout seconds, a body must come at
                          this many bytes a second or more (default 500; 0: no floor)
  --idle-timeout SEC      how long an idle keep-alive connection stays open (default 60)
  --send-timeout SEC      longest pause while a response is sent (default 30)
  --send-min-rate BYTES   after the first send-timeout seconds, a client must read the
                          answer at this many bytes a second or more (default 500; 0: none)
  --grace SEC             time given to requests in flight at shutdown (default 10)
  --pid-file FILE         write the process id to FILE once listening; removed at exit
  --trusted-proxy CIDR    take the client's address from the PROXY header (v1 or v2)
                          or the last X-Forwarded-For hop of peers in CIDR
                          (repeatable; 10.0.0.0/8, 127.0.0.1, ::1/128)
  --reuse-port            let several processes listen on the same port
  --listing-from CIDR     answer ?ListServer only for clients in CIDR (repeatable;
                          others get 403); default: every client
  --check-config          check the drive directory's vexu.ini, print what the module
                          would ignore, and exit (1 when there are errors)
  --help                  print this text and exit
  --version               print the version and exit
)";
}

command_line parse_command_line(int argc, const char* const* argv) {
    host_options options;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string_view arg = argv[i];
            // Answered on the spot: arguments after it are not looked at, while a mistake before
            // it is reported first. As the value of another option it is not seen here: "--mount
            // --help" complains about the mount.
            if (arg == "--help" || arg == "-h") {
                return print_and_exit{usage_text(), 0};
            }
            if (arg == "--version") {
                return print_and_exit{
                    std::string(program_name) + " " + std::string(program_version) + "\n", 0};
            }
            // A bare "--" is refused like any other stray word; it does not end the options.
            if (arg.substr(0, 2) != "--" || arg.size() == 2) {
                throw usage_error("unexpected argument '" + std::string(arg) + "'");
            }
            arg.remove_prefix(2);
            // Cut at the first equals sign only, so "--docroot=/a=b" gives the name docroot and
            // the value "/a=b". Without one, find returns npos and the name is the whole argument.
            std::string_view name = arg.substr(0, arg.find('='));
            if (bool* flag = find_flag(options, name)) {
                // Differing sizes mean that an equals sign was there, so even "--reuse-port=" with
                // nothing after it is refused.
                if (name.size() != arg.size()) {
                    throw usage_error("--" + std::string(name) + " takes no value: '" +
                                      std::string(argv[i]) + "'");
                }
                *flag = true;
                continue;
            }
            // Looked up before the value is fetched, so an unknown option is reported as unknown,
            // not as lacking a value.
            const setter& set = find_option(name);
            std::string_view value;
            if (name.size() != arg.size()) {
                value = arg.substr(name.size() + 1);
            } else if (i + 1 < argc) {
                // The next argument is taken whatever it looks like, even with leading dashes, and
                // the increment keeps the loop from reading it again as an option.
                value = argv[++i];
            } else {
                throw usage_error("--" + std::string(name) + " needs a value");
            }
            set(options, value);
        }
    } catch (const usage_error& e) {
        // Options set before the mistake are dropped; the caller gets the message alone.
        return print_and_exit{std::string(program_name) + ": " + e.what() + " (see --help)\n", 1};
    }
    // Filled in only after the loop because the listen setter appends: a default put in earlier
    // would stay beside the addresses the user gave.
    if (options.listen.empty()) {
        options.listen.push_back({"127.0.0.1", 8080});
    }
    return options;
}

}  // namespace vexu::host
