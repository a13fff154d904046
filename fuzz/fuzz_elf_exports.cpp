// Any file through the reader of a module's exported functions: it must answer
// with a problem or a list of names, and every name it gives must be one the
// file holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "extension_host/elf_exports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto exports =
        vexu::extension_host::read_elf_exports(std::span<const unsigned char>(data, size));
    std::string_view file(reinterpret_cast<const char*>(data), size);
    for (const auto& name : exports.functions) {
        if (exports.problem || file.find(name) == std::string_view::npos) {
            std::abort();
        }
    }
    return 0;
}
