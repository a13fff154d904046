// Where the small extension modules built for the host tests land.
#pragma once

#include <string>
#include <string_view>

namespace host_test {

// "echo", "header", "silent", "error", "slow", "refusing", "incomplete", "gated".
inline std::string test_module_path(std::string_view name) {
    return std::string(VEXU_TEST_MODULE_DIR) + "/vexu_test_" + std::string(name) + ".so";
}

}  // namespace host_test
