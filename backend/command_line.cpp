#include "backend/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "program/build_details.h"

namespace vexu::backend {

bool parse_long(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would reject a good
    // number.
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

int parse_command_line(
    int argc, char** argv, const char* program, const std::string& usage,
    const std::function<option_value(std::string_view name, const char* value)>& handle) {
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(usage.c_str(), stdout);
            return 2;
        }
        if (name == "--version" || name == "-V") {
            std::fputs(program::build_details(program).c_str(), stdout);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n%s", program, argv[i], usage.c_str());
            return 1;
        }
        const char* value = argv[++i];
        switch (handle(name, value)) {
            case option_value::good:
                break;
            case option_value::unknown:
                std::fprintf(stderr, "%s: unknown option %s\n%s", program, argv[i - 1],
                             usage.c_str());
                return 1;
            case option_value::bad:
                std::fprintf(stderr, "%s: bad value for %s: %s\n", program, argv[i - 1], value);
                return 1;
        }
    }
    return 0;
}

}  // namespace vexu::backend
