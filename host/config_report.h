// What vexu-httpd says about the module's configuration file: the whole check
// (--check-config), and the short account given at start.
#pragma once

#include <cstdio>
#include <string>

namespace vexu::host {

// Prints every finding and the summary to out; the exit status: 0 without
// errors, 1 with errors.
int check_config(const std::string& drive_directory, std::FILE* out);

// Warnings that matter before the first request (Busy.log cannot be written,
// vexu.ini is missing, no servers) and the one-line account, as lines to print
// once the host has started. Taken before the module loads, which creates a
// missing vexu.ini.
std::string config_at_start(const std::string& drive_directory);

// The errors a reload is refused for, in one line ("" when there are none):
// "DIR/vexu.ini has 1 error: vexu.ini:3: ...: error: ...".
std::string config_errors(const std::string& drive_directory);

}  // namespace vexu::host
