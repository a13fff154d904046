#include "extension_host/module_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vexu::extension_host {

using program::unique_fd;

namespace {

[[noreturn]] void fail(const std::string& path, const char* what) {
    throw module_error("module " + path + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

unique_fd copy_into_memory(const std::string& path) {
    unique_fd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) {
        fail(path, "cannot open");
    }
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) {
        fail(path, "cannot stat");
    }
    unique_fd copy(::memfd_create("vexu-module", MFD_CLOEXEC));
    if (copy.get() < 0) {
        fail(path, "memfd_create");
    }
    off_t offset = 0;
    while (offset < info.st_size) {
        ssize_t sent = ::sendfile(copy.get(), source.get(), &offset, info.st_size - offset);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent == 0) {
            errno = EIO;  // the file shrank while it was copied
        }
        if (sent <= 0) {
            fail(path, "cannot copy");
        }
    }
    return copy;
}

module_copy::module_copy(const std::string& path, unique_fd memory)
    : file_(std::move(memory)), module_(path, "/proc/self/fd/" + std::to_string(file_.get())) {}

}  // namespace vexu::extension_host
