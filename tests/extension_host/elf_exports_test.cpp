// Reading an extension module file's exports without loading it: real files, and
// real files damaged in each field the reader trusts.
#include "extension_host/elf_exports.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/httpd_process.h"

namespace vexu::extension_host {
namespace {

using bytes = std::vector<unsigned char>;

// A path that can't be opened gives an empty vector and no error, so a test that goes on to index
// into the bytes has to check their size first.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// A file that passes where a problem was expected then compares as "(none)" and fails readably,
// where dereferencing the empty optional would be undefined.
std::string problem_text(const std::optional<std::string>& problem) {
    return problem.value_or("(none)");
}

TEST(ExtensionFileProblem, TellsModulesFromOtherFiles) {
    host_test::temp_dir dir;
    dir.write("text.so", "not a library\n");
    dir.write("empty.so", "");
    struct file_case {
        std::string path;
        std::string problem;  // empty: the file passes
    };
    // The texts are compared whole, so the wording counts: one missing entry point is "no entry
    // point", several are "no entry points" in alphabetical order. The empty file opens well and
    // fails as not ELF, while the missing one gives the system's own error text.
    const std::vector<file_case> cases = {
        {VEXU_REAL_MODULE_PATH, ""},
        {VEXU_TEST_MODULE_DIR "/vexu_test_echo.so", ""},
        {VEXU_TEST_MODULE_DIR "/vexu_test_incomplete.so", "has no entry point HttpExtensionProc"},
        // A position-independent program is an ELF shared object too.
        {VEXU_ECHO_PATH,
         "has no entry points GetExtensionVersion, HttpExtensionProc, TerminateExtension"},
        {dir.file("text.so"), "not an ELF file"},
        {dir.file("empty.so"), "not an ELF file"},
        {dir.file("missing.so"), "No such file or directory"},
        {dir.path(), "not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto problem = extension_file_problem(c.path);
        if (c.problem.empty()) {
            // The streamed *problem is evaluated just when the expectation fails, which is when
            // there is a value to print.
            EXPECT_FALSE(problem) << *problem;
        } else {
            EXPECT_EQ(problem_text(problem), c.problem);
        }
    }
}

// The set is compared for equality, so a module that starts to export one more function fails here
// as surely as one that loses an entry point.
TEST(ReadElfExports, ListsTheFunctionsAModuleExports) {
    auto exports = read_elf_exports(read_file(VEXU_REAL_MODULE_PATH));
    ASSERT_FALSE(exports.problem) << *exports.problem;
    EXPECT_EQ(exports.functions, (std::set<std::string>{"GetExtensionVersion", "HttpExtensionProc",
                                                        "TerminateExtension"}));
}

// Field offsets inside a real module, for the damage cases.
struct layout {
    Elf64_Ehdr header;
    std::uint64_t dynsym_header;  // file offset of the dynamic symbol table's section header
    // Its sh_link is the index of the section that holds the symbols' names.
    Elf64_Shdr dynsym;
    std::uint64_t strtab_header;
};

// Reads without any bounds check, so it is for undamaged files only. Without a dynamic symbol
// table dynsym_header stays 0, which the caller must check: strtab_header would then point at
// section 0.
layout layout_of(const bytes& file) {
    layout l{};
    std::memcpy(&l.header, file.data(), sizeof l.header);
    for (unsigned i = 0; i < l.header.e_shnum; ++i) {
        // The entry size is widened to 64 bits before the product, as file offsets are. With
        // 64-byte headers, section 5 lies at e_shoff + 320.
        std::uint64_t at = l.header.e_shoff + i * std::uint64_t{l.header.e_shentsize};
        Elf64_Shdr section;
        // Copied out because a byte buffer promises no alignment for an Elf64_Shdr at this offset.
        std::memcpy(&section, file.data() + at, sizeof section);
        if (section.sh_type == SHT_DYNSYM) {
            l.dynsym_header = at;
            l.dynsym = section;
        }
    }
    l.strtab_header = l.header.e_shoff + l.dynsym.sh_link * std::uint64_t{l.header.e_shentsize};
    return l;
}

// Value sets how many bytes are overwritten, so callers name it. ET_EXEC passed without the type
// would be written as a four-byte int and damage e_machine behind the two-byte e_type as well. The
// offset is not checked against the file's size.
template <class Value>
void put(bytes& file, std::uint64_t offset, Value value) {
    std::memcpy(file.data() + offset, &value, sizeof value);
}

TEST(ReadElfExports, DamagedFieldsGiveAProblemAndNoStrayRead) {
    const bytes module = read_file(VEXU_TEST_MODULE_DIR "/vexu_test_echo.so");
    ASSERT_GT(module.size(), sizeof(Elf64_Ehdr));
    const layout l = layout_of(module);
    // Offset 0 holds the ELF header itself, so it can stand for "none found".
    ASSERT_NE(l.dynsym_header, 0u);
    // Close enough to the top that adding a size wraps around: huge + 64 is 55, which a check of
    // offset + size against the file's size would let through.
    const std::uint64_t huge = UINT64_MAX - 8;
    struct damage_case {
        const char* what;
        std::function<void(bytes&)> damage;
        std::string problem;
    };
    const std::vector<damage_case> cases = {
        {"32-bit class", [](bytes& f) { f[EI_CLASS] = ELFCLASS32; }, "a 32-bit ELF file"},
        {"big-endian", [](bytes& f) { f[EI_DATA] = ELFDATA2MSB; }, "another byte order"},
        {"executable",
         [](bytes& f) { put<std::uint16_t>(f, offsetof(Elf64_Ehdr, e_type), ET_EXEC); },
         "an ELF executable, not a shared object"},
        {"relocatable object",
         [](bytes& f) { put<std::uint16_t>(f, offsetof(Elf64_Ehdr, e_type), ET_REL); },
         "not a shared object (type 1)"},
        {"other machine",
         [](bytes& f) { put<std::uint16_t>(f, offsetof(Elf64_Ehdr, e_machine), EM_ARM); },
         "for another machine (ELF machine 40)"},
        {"no section headers",
         [](bytes& f) { put<std::uint64_t>(f, offsetof(Elf64_Ehdr, e_shoff), 0); },
         "has no section headers"},
        {"section headers past the end",
         [&](bytes& f) { put<std::uint64_t>(f, offsetof(Elf64_Ehdr, e_shoff), f.size()); },
         "section headers lie outside the file"},
        {"section header offset that wraps around",
         [&](bytes& f) { put<std::uint64_t>(f, offsetof(Elf64_Ehdr, e_shoff), huge); },
         "section headers lie outside the file"},
        {"too many section headers",
         [](bytes& f) { put<std::uint16_t>(f, offsetof(Elf64_Ehdr, e_shnum), 0xffff); },
         "section headers lie outside the file"},
        {"section headers too small",
         [](bytes& f) { put<std::uint16_t>(f, offsetof(Elf64_Ehdr, e_shentsize), 8); },
         "section headers lie outside the file"},
        {"count in the first header, out of range",
         [&](bytes& f) {
             // With e_shnum at 0, ELF keeps the real section count in sh_size of the first section
             // header, so this case needs both writes.
             put<std::uint16_t>(f, offsetof(Elf64_Ehdr, e_shnum), 0);
             // Times 64 bytes a header, this count wraps to 2^64 - 576, and adding an e_shoff
             // above 576 wraps again to a place inside the file. The count must therefore be
             // checked before it is multiplied.
             put<std::uint64_t>(f, l.header.e_shoff + offsetof(Elf64_Shdr, sh_size), huge);
         },
         "section headers lie outside the file"},
        {"no dynamic symbol table",
         [&](bytes& f) {
             // The table's bytes stay in place; what is gone is the type by which it is found.
             put<std::uint32_t>(f, l.dynsym_header + offsetof(Elf64_Shdr, sh_type), SHT_NULL);
         },
         "has no dynamic symbol table"},
        {"symbol table past the end",
         [&](bytes& f) {
             // A size equal to the whole file must run past the end, because the table starts
             // behind the ELF header.
             put<std::uint64_t>(f, l.dynsym_header + offsetof(Elf64_Shdr, sh_size), f.size());
         },
         "dynamic symbol table lies outside the file"},
        {"symbol table offset that wraps around",
         [&](bytes& f) {
             put<std::uint64_t>(f, l.dynsym_header + offsetof(Elf64_Shdr, sh_offset), huge);
         },
         "dynamic symbol table lies outside the file"},
        {"symbol entries too small",
         [&](bytes& f) {
             // The table still lies inside the file, but a one-byte entry is smaller than the 24
             // bytes of an Elf64_Sym.
             put<std::uint64_t>(f, l.dynsym_header + offsetof(Elf64_Shdr, sh_entsize), 1);
         },
         "dynamic symbol table lies outside the file"},
        {"names in a section that does not exist",
         [&](bytes& f) {
             // The index is above what the 16-bit e_shnum can count, so there is no header to look
             // up.
             put<std::uint32_t>(f, l.dynsym_header + offsetof(Elf64_Shdr, sh_link), 0xffffff);
         },
         "dynamic symbol table lies outside the file"},
        {"names in a section that is no string table",
         [&](bytes& f) {
             // Offset and size stay valid here, so the section's type is what has to be checked.
             put<std::uint32_t>(f, l.strtab_header + offsetof(Elf64_Shdr, sh_type), SHT_PROGBITS);
         },
         "names of its dynamic symbols lie outside the file"},
        {"string table past the end",
         [&](bytes& f) {
             put<std::uint64_t>(f, l.strtab_header + offsetof(Elf64_Shdr, sh_size), huge);
         },
         "names of its dynamic symbols lie outside the file"},
        {"names beyond the string table",
         [&](bytes& f) {
             // A table of one byte holds just its leading zero, so a symbol whose name starts at
             // offset 1 is already outside.
             put<std::uint64_t>(f, l.strtab_header + offsetof(Elf64_Shdr, sh_size), 1);
         },
         "a dynamic symbol's name lies outside its string table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that damage doesn't add up and hide which field was
        // caught.
        bytes damaged = module;
        c.damage(damaged);
        auto exports = read_elf_exports(damaged);
        ASSERT_TRUE(exports.problem);
        // Searched for as a part of the message, which may say more around it.
        EXPECT_NE(exports.problem->find(c.problem), std::string::npos) << *exports.problem;
        // A problem comes without a partial list, so a caller can't take the names read before the
        // damage for the file's exports.
        EXPECT_TRUE(exports.functions.empty());
    }
}

TEST(ReadElfExports, EveryTruncationGivesAProblem) {
    // A shared object of 1.6 KB with the three entry points, so that every prefix
    // can be tried, also in the sanitizer build.
    const bytes module = read_file(VEXU_SOURCE_DIR "/fuzz/corpus/fuzz_elf_exports/shared-object");
    // The whole file has to pass first; if it had a problem of its own, the loop below would prove
    // nothing.
    ASSERT_FALSE(read_elf_exports(module).problem);
    ASSERT_EQ(read_elf_exports(module).functions.size(), 3u);
    // Section headers come last, so no prefix holds them all. Each prefix is a
    // buffer of its own, so that the sanitizer build sees a read past its end.
    for (std::size_t length = 0; length < module.size(); ++length) {
        // Length 0 is tried too: an empty vector, whose data() may be null.
        bytes prefix(module.begin(), module.begin() + static_cast<std::ptrdiff_t>(length));
        auto exports = read_elf_exports(prefix);
        ASSERT_TRUE(exports.problem) << "a prefix of " << length << " bytes";
    }
}

}  // namespace
}  // namespace vexu::extension_host
