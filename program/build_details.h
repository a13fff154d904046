// What --version says about the build: the version, the compiler, Boost, the
// build type and the hardening flags it was built with, one "name: value" a line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexu::program {

// "gcc 12.2.0": the compiler the build used.
std::string compiler_name();
// "1.81.0": the Boost the build used.
std::string boost_version();

// "PROGRAM VERSION" and the build's lines, then the program's own lines (the
// host adds Beast's version).
std::string build_details(std::string_view program,
                          const std::vector<std::pair<std::string, std::string>>& more = {});

}  // namespace vexu::program
