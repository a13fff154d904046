// Option values shared by the backend programs and the load tools.
#pragma once

#include <string>
#include <string_view>

namespace vexu::backend {

// A whole decimal number within [low, high], nothing before or after it.
bool parse_long(const char* text, long low, long high, long& value);

// "ADDR:PORT" with a port within [low_port, 65535]; the address is not checked here.
bool parse_address_port(std::string_view text, long low_port, std::string& address, long& port);

}  // namespace vexu::backend
