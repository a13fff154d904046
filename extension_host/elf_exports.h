// What an extension module file offers, read from its ELF dynamic symbol table
// without loading or running it: a configuration check can then tell a file that
// is no extension module from one that is, before any server relies on it.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>

namespace vexu::extension_host {

// The functions a file exports, or why they cannot be read from it.
struct elf_exports {
    std::optional<std::string> problem;  // set when the file cannot serve as a module
    std::set<std::string> functions;     // defined, visible function symbols
};

// Reads a 64-bit shared object of this machine's kind. Every offset and size is
// checked against the bytes given, so a truncated or hostile file gives a
// problem, never a read outside them.
elf_exports read_elf_exports(std::span<const unsigned char> file);

// The whole check of an extension module file: readable, an ELF shared object of
// this machine, exporting GetExtensionVersion, HttpExtensionProc and
// TerminateExtension. Returns what is wrong, or nothing when the file passes.
std::optional<std::string> extension_file_problem(const std::string& path);

}  // namespace vexu::extension_host
