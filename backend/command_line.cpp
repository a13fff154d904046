#include "backend/command_line.h"

#include <cerrno>
#include <cstdlib>

namespace vexu::backend {

bool parse_long(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

bool parse_address_port(std::string_view text, long low_port, std::string& address, long& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string port_text(text.substr(colon + 1));
    if (!parse_long(port_text.c_str(), low_port, 65535, port)) {
        return false;
    }
    address = std::string(text.substr(0, colon));
    return true;
}

}  // namespace vexu::backend
