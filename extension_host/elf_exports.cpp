/*
 * Decides whether a file could serve as a module by parsing its bytes as ELF, without handing it
 * to the dynamic loader. extension_file_problem reads the whole file into memory, and
 * read_elf_exports walks it from the ELF header to the section headers, the dynamic symbol table
 * and the string table that one names. Ranges are checked with byte_view::holds before at or name
 * reads from them, because those two do not compare their arguments with the file's end. The first
 * thing found wrong ends the walk with a text; otherwise the collected names are compared with
 * entry_points.
 */
#include "extension_host/elf_exports.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vexu::extension_host {

namespace {

#if defined(__x86_64__)
// The value e_machine must have for this build; header_problem turns down a module for any other
// machine.
constexpr std::uint16_t host_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t host_machine = EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint16_t host_machine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr std::uint16_t host_machine = EM_PPC64;
#elif defined(__s390x__)
constexpr std::uint16_t host_machine = EM_S390;
#else
#error "elf_exports: unknown machine"
#endif

// A file must define all of these; the ones it lacks are reported in this order.
constexpr std::array<const char*, 3> entry_points = {"GetExtensionVersion", "HttpExtensionProc",
                                                     "TerminateExtension"};

// A module larger than this is not read; real ones are a few megabytes.
constexpr off_t largest_file = 1 << 30;

// The file's bytes, read only through bounds-checked copies.
class byte_view {
  public:
    explicit byte_view(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    // [offset, offset + count × size) lies inside the file.
    bool holds(std::uint64_t offset, std::uint64_t count, std::uint64_t size) const {
        // Tested by division because count * size could wrap: with offset 64, size 64 and count
        // 2^60 the product is 2^66, which wraps to 0 and would pass the test below.
        if (size != 0 && count > (UINT64_MAX - offset) / size) {
            return false;
        }
        // The first half keeps the subtraction from going below zero when offset lies past the
        // end.
        return offset <= bytes_.size() && count * size <= bytes_.size() - offset;
    }

    // The caller must have checked the range with holds. The bytes are copied out because a record
    // in a file may lie at an address not aligned for its type.
    template <class Record>
    Record at(std::uint64_t offset) const {
        Record record;
        std::memcpy(&record, bytes_.data() + offset, sizeof record);
        return record;
    }

    // The NUL-terminated name at `offset` of a string table, which must end inside it.
    std::optional<std::string> name(std::uint64_t table, std::uint64_t table_size,
                                    std::uint64_t offset) const {
        // The caller has checked that the table lies in the file, so only the offset, which comes
        // from a symbol, is checked here. An empty table has no valid offset at all.
        if (offset >= table_size) {
            return std::nullopt;
        }
        const auto* start = reinterpret_cast<const char*>(bytes_.data() + table + offset);
        // The search stops at the table's end, so a last name without its NUL gives nullopt
        // instead of running on into the bytes that follow.
        const void* end = std::memchr(start, '\0', table_size - offset);
        if (end == nullptr) {
            return std::nullopt;
        }
        return std::string(start, static_cast<const char*>(end));
    }

    std::size_t size() const { return bytes_.size(); }

  private:
    // Only a view: the file's bytes must outlive it.
    std::span<const unsigned char> bytes_;
};

elf_exports failed(std::string problem) {
    return elf_exports{std::move(problem), {}};
}

// Byte order comes first, since the two-byte fields after it mean nothing when read in the wrong
// order.
std::optional<std::string> header_problem(const Elf64_Ehdr& header) {
    if (header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_ident[EI_VERSION] != EV_CURRENT) {
        return std::string("an ELF file of another byte order or version");
    }
    if (header.e_type != ET_DYN) {
        return header.e_type == ET_EXEC ? "an ELF executable, not a shared object"
                                        : "an ELF file that is not a shared object (type " +
                                              std::to_string(header.e_type) + ")";
    }
    if (header.e_machine != host_machine) {
        return "an ELF shared object for another machine (ELF machine " +
               std::to_string(header.e_machine) + ")";
    }
    return std::nullopt;
}

// Keeps what a lookup by name in the loaded module could find as a function: an undefined symbol
// is an import, and hidden or internal ones stay inside the module.
bool is_visible_function(const Elf64_Sym& symbol) {
    unsigned type = ELF64_ST_TYPE(symbol.st_info);
    unsigned binding = ELF64_ST_BIND(symbol.st_info);
    unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
    return symbol.st_shndx != SHN_UNDEF && (type == STT_FUNC || type == STT_GNU_IFUNC) &&
           (binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE) &&
           (visibility == STV_DEFAULT || visibility == STV_PROTECTED);
}

}  // namespace

elf_exports read_elf_exports(std::span<const unsigned char> file) {
    byte_view bytes(file);
    // holds comes first in each of these tests, so an empty or very short file is turned down
    // before any of its bytes are looked at.
    if (!bytes.holds(0, 1, SELFMAG) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        return failed("not an ELF file");
    }
    if (!bytes.holds(0, 1, EI_NIDENT) || file[EI_CLASS] != ELFCLASS64) {
        return failed("a 32-bit ELF file; only 64-bit modules can be loaded");
    }
    if (!bytes.holds(0, 1, sizeof(Elf64_Ehdr))) {
        return failed("truncated: the ELF header is incomplete");
    }
    auto header = bytes.at<Elf64_Ehdr>(0);
    if (auto problem = header_problem(header)) {
        return failed(*problem);
    }

    // The section headers; a count of 0 with headers present is held in the first one.
    if (header.e_shoff == 0) {
        return failed("has no section headers, so its dynamic symbols cannot be read");
    }
    // One header is checked alone first, because the section count may have to be read from it.
    // Entries may be larger than Elf64_Shdr, so e_shentsize is the step from one to the next.
    if (header.e_shentsize < sizeof(Elf64_Shdr) ||
        !bytes.holds(header.e_shoff, 1, header.e_shentsize)) {
        return failed("truncated or damaged: its section headers lie outside the file");
    }
    std::uint64_t sections = header.e_shnum;
    if (sections == 0) {
        sections = bytes.at<Elf64_Shdr>(header.e_shoff).sh_size;
    }
    // The count comes from the file and may be any number; once the whole table is known to fit,
    // section() needs no check beyond an index below sections.
    if (!bytes.holds(header.e_shoff, sections, header.e_shentsize)) {
        return failed("truncated or damaged: its section headers lie outside the file");
    }
    auto section = [&](std::uint64_t index) {
        return bytes.at<Elf64_Shdr>(header.e_shoff + index * header.e_shentsize);
    };

    std::optional<Elf64_Shdr> symbols;
    // The first dynamic symbol table found is the one used.
    for (std::uint64_t i = 0; i < sections && !symbols; ++i) {
        if (auto candidate = section(i); candidate.sh_type == SHT_DYNSYM) {
            symbols = candidate;
        }
    }
    if (!symbols) {
        return failed("has no dynamic symbol table");
    }
    // The lower bound on sh_entsize also rules out a division by zero below. sh_link is the index
    // of the section with the symbols' names, so it must be below sections before section() is
    // called with it.
    if (symbols->sh_entsize < sizeof(Elf64_Sym) ||
        !bytes.holds(symbols->sh_offset, 1, symbols->sh_size) || symbols->sh_link >= sections) {
        return failed("damaged: its dynamic symbol table lies outside the file");
    }
    auto names = section(symbols->sh_link);
    if (names.sh_type != SHT_STRTAB || !bytes.holds(names.sh_offset, 1, names.sh_size)) {
        return failed("damaged: the names of its dynamic symbols lie outside the file");
    }

    elf_exports found;
    // Rounds down, so a partial entry at the end is never read: 50 bytes in entries of 24 give 2
    // symbols.
    std::uint64_t count = symbols->sh_size / symbols->sh_entsize;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto symbol = bytes.at<Elf64_Sym>(symbols->sh_offset + i * symbols->sh_entsize);
        // Skipped before the name is looked up, so a bad name on an import or a data symbol does
        // not fail the file.
        if (!is_visible_function(symbol)) {
            continue;
        }
        auto name = bytes.name(names.sh_offset, names.sh_size, symbol.st_name);
        if (!name) {
            // The names found so far are dropped with this: a result has either a problem or
            // functions, not both.
            return failed("damaged: a dynamic symbol's name lies outside its string table");
        }
        found.functions.insert(std::move(*name));
    }
    return found;
}

std::optional<std::string> extension_file_problem(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string(std::strerror(errno));
    }
    struct stat info {};
    std::vector<unsigned char> content;
    std::optional<std::string> problem;
    if (::fstat(fd, &info) != 0) {
        problem = "cannot read: " + std::string(std::strerror(errno));
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a file";
    } else if (info.st_size > largest_file) {
        problem = "larger than any module (" + std::to_string(info.st_size) + " bytes)";
    } else {
        // The size is fixed here; bytes added to the file after fstat are not read.
        content.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A read of 0 before the expected size means that the file has shrunk; going on would
            // loop forever.
            if (n <= 0) {
                problem = n < 0 ? "cannot read: " + std::string(std::strerror(errno))
                                : std::string("changed while it was read");
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    // The content may be incomplete when there is a problem, so it must not reach the parser.
    if (problem) {
        return problem;
    }

    elf_exports exports = read_elf_exports(content);
    if (exports.problem) {
        return exports.problem;
    }
    std::string missing;
    int missing_count = 0;
    for (const char* entry : entry_points) {
        if (!exports.functions.contains(entry)) {
            missing += (missing.empty() ? "" : ", ") + std::string(entry);
            ++missing_count;
        }
    }
    if (missing_count > 0) {
        return (missing_count == 1 ? "has no entry point " : "has no entry points ") + missing;
    }
    return std::nullopt;
}

}  // namespace vexu::extension_host
