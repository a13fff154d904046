// What vexu-httpd says about the module's configuration file: the whole check
// (--check-config), the short account given at start and at each reload, and why
// a reload is refused.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "registry/server_config_check.h"

namespace vexu::host {

// Prints every finding and the summary to out, then with show_servers the
// servers as loaded; the exit status: 0 without errors, 1 with errors. The check
// waits for vexu.ini's lock through wait.
int check_config(const std::string& drive_directory, std::FILE* out, const CLockWait& wait = {},
                 bool show_servers = false);

// Warnings that matter before the first request (Busy.log cannot be written,
// vexu.ini is missing or names no servers) and the one-line account, as lines to
// print. At start the report is taken before the module loads, which creates a
// missing vexu.ini.
std::string config_account(const CConfigReport& report, const std::string& drive_directory);

// Why a reload is refused, in one line ("" when it may go on): errors in the file
// ("DIR/vexu.ini has 1 error: vexu.ini:3: ...: error: ..."), or a file that is
// missing or names no servers while servers_loaded servers serve.
std::string reload_refusal(const CConfigReport& report, std::size_t servers_loaded);

}  // namespace vexu::host
