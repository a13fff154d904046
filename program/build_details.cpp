#include "program/build_details.h"

#include <boost/version.hpp>

namespace vexu::program {

std::string compiler_name() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "gcc " __VERSION__;
#else
    return "unknown";
#endif
}

std::string boost_version() {
    return std::to_string(BOOST_VERSION / 100000) + "." +
           std::to_string(BOOST_VERSION / 100 % 1000) + "." + std::to_string(BOOST_VERSION % 100);
}

std::string build_details(std::string_view program,
                          const std::vector<std::pair<std::string, std::string>>& more) {
    std::string text = std::string(program) + " " VEXU_VERSION "\n";
    std::vector<std::pair<std::string, std::string>> lines = {
        {"compiler", compiler_name()},
        {"boost", boost_version()},
        {"build type", VEXU_BUILD_TYPE},
        {"hardening", VEXU_HARDENING_FLAGS},
    };
    lines.insert(lines.end(), more.begin(), more.end());
    for (const auto& [name, value] : lines) {
        text += name + ": " + value + "\n";
    }
    return text;
}

}  // namespace vexu::program
