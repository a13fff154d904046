// A module loaded from a private copy of its file in memory. The loader treats
// each copy as a new library with globals of its own, and the file it was copied
// from can be replaced, or rewritten in place (cp new.so vexu.so), without
// touching the pages a loaded copy runs from.
#pragma once

#include <string>
#include <utility>

#include "extension_host/module_loader.h"
#include "program/unique_fd.h"

namespace vexu::extension_host {

// The bytes of the file at path in an anonymous memory file; throws module_error.
program::unique_fd copy_into_memory(const std::string& path);

// The memory file stays open while the copy is loaded: its /proc path is the
// library's name, and the number of a descriptor that is still open cannot name
// another copy.
class module_copy {
  public:
    // Copies path into memory and loads it under that name; throws module_error.
    explicit module_copy(const std::string& path) : module_copy(path, copy_into_memory(path)) {}
    // Loads a copy made before (such as one kept from an earlier load).
    module_copy(const std::string& path, program::unique_fd memory);
    // Takes over a copy that release() gave up, loaded as it was.
    module_copy(const std::string& path, program::unique_fd memory, const loaded_library& library)
        : file_(std::move(memory)), module_(path, library) {}

    // Gives up the loaded copy and its memory file (the descriptor), neither
    // terminated nor closed.
    std::pair<loaded_library, int> release() { return {module_.release(), file_.release()}; }

    extension_module& module() { return module_; }
    const extension_module& module() const { return module_; }
    // The memory file, for loading the same bytes again.
    int memory_file() const { return file_.get(); }

  private:
    program::unique_fd file_;
    extension_module module_;  // unloaded before the file closes
};

}  // namespace vexu::extension_host
