// The host's command line: what it serves, where, and its limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "extension_host/extension_call.h"
#include "host/client/client_address.h"
#include "host/logs/log_format.h"
#include "program/address_port.h"

namespace vexu::host {

inline constexpr std::string_view program_name = "vexu-httpd";
inline constexpr std::string_view program_version = "1.1";

using listen_address = program::address_port;

// Where the host listens when no --listen is given.
inline const listen_address default_listen{"127.0.0.1", 8080};
// Without --io-threads: one per processor the host may run on, at most this many.
inline constexpr std::size_t max_default_io_threads = 64;

struct host_options {
    // Every address is served; none given means default_listen.
    std::vector<listen_address> listen;
    std::string module_path;  // empty: vexu.so beside the executable
    std::string mount = "/vexu.dll";
    std::string drive_c;         // empty: the current directory
    std::string docroot;         // empty: no static files
    std::size_t threads = 64;    // workers that run HttpExtensionProc
    std::size_t queue = 256;     // requests admitted beyond the busy workers
    std::size_t io_threads = 0;  // 0: chosen from the processor count
    std::uint64_t max_body = 4 * 1024 * 1024;
    std::uint64_t max_response = extension_host::default_max_response;
    std::uint64_t max_buffered = 256 * 1024 * 1024;  // answer bytes held for all connections
    std::uint64_t body_min_rate = 500;               // bytes a second; 0: no floor
    std::uint64_t send_min_rate = 500;
    std::string access_log = "-";                     // "-" standard output, "off", or a file
    std::string error_log = "-";                      // "-" standard error, "off", or a file
    log_format access_log_format = log_format::text;  // text: combined
    log_format error_log_format = log_format::text;
    std::optional<listen_address> status_listen;  // none: no status listener
    std::chrono::seconds header_timeout{10};
    std::chrono::seconds body_timeout{30};
    std::chrono::seconds idle_timeout{60};
    std::chrono::seconds send_timeout{30};
    std::chrono::seconds grace{10};
    std::string pid_file;  // empty: none
    // Peers whose PROXY header or X-Forwarded-For names the client.
    std::vector<address_range> trusted_proxies;
    bool reuse_port = false;  // several processes may listen on one port
    // When not empty, ?ListServer is answered only for clients in these ranges.
    std::vector<address_range> listing_from;
    bool check_config = false;  // check the drive directory's vexu.ini and exit
    bool show_config = false;   // the same, then show the servers as loaded
};

// What the command line asks for: run with these options, or print a text and exit.
struct print_and_exit {
    std::string text;
    int status = 0;
};
using command_line = std::variant<host_options, print_and_exit>;

// Parses argv; usage errors come back as a print_and_exit of one line, status 1.
command_line parse_command_line(int argc, const char* const* argv);

// The --help text, its defaults taken from host_options.
std::string usage_text();

// The installed module, relative to the installed program.
std::string_view installed_module_path();

}  // namespace vexu::host
