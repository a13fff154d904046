// Option values shared by the backend programs and the load tools.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vexu::backend {

// A whole decimal number within [low, high], nothing before or after it.
bool parse_long(const char* text, long low, long high, long& value);

enum class option_value { good, bad, unknown };

// Runs over "--name value" pairs, handing each to handle. "--help" or "-h" prints
// usage, "--version" or "-V" the version and the build's details, to standard
// output. A missing value, an unknown option or a bad value is
// reported on standard error, naming program. Returns 0 to run, 1 for bad
// arguments, 2 when the usage was shown.
int parse_command_line(
    int argc, char** argv, const char* program, const std::string& usage,
    const std::function<option_value(std::string_view name, const char* value)>& handle);

}  // namespace vexu::backend
