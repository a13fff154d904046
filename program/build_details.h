// What --version says about the build: the version, the compiler, Boost, the
// build type and the hardening flags it was built with, one "name: value" a line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexu::program {

// "PROGRAM VERSION" and the build's lines, then the program's own lines (the
// host adds Beast's version).
std::string build_details(std::string_view program,
                          const std::vector<std::pair<std::string, std::string>>& more = {});

}  // namespace vexu::program
