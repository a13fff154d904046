#include "host/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vexu::host {

namespace {

// For the logs' reopen, a reload's files, the busy log and the io contexts' own.
constexpr std::size_t for_files = 16;

}  // namespace

descriptor_reserve::descriptor_reserve(const host_options& options)
    : size_(options.threads + (options.status_listen ? status_connection_limit : 0) + for_files) {}

bool descriptor_reserve::reached(int open_fd) const {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return false;
    }
    // The descriptor a new connection would get, looked at and given back.
    const int next = ::fcntl(open_fd, F_DUPFD_CLOEXEC, 0);
    if (next < 0) {
        return true;
    }
    ::close(next);
    return static_cast<rlim_t>(next) + size_ >= limit.rlim_cur;
}

}  // namespace vexu::host
