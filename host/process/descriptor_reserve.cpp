#include "host/process/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace vexu::host {

namespace {

// For the logs' reopen, a reload's files, the busy log and the io contexts' own.
constexpr std::size_t for_files = 16;

}  // namespace

descriptor_reserve::descriptor_reserve(const host_options& options)
    : size_(options.threads + options.queue +
            (options.status_listen ? status_connection_limit : 0) + for_files) {}

std::optional<rlim_t> descriptor_reserve::limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return limit.rlim_cur;
}

std::size_t descriptor_reserve::kept() const {
    const auto now = limit();
    // Never more than half the limit, so that a small limit still takes connections.
    return now ? static_cast<std::size_t>(std::min<rlim_t>(size_, *now / 2)) : size_;
}

bool descriptor_reserve::reached(int open_fd) const {
    const auto now = limit();
    if (!now) {
        return false;
    }
    // The descriptor a new connection would get, looked at and given back.
    const int next = ::fcntl(open_fd, F_DUPFD_CLOEXEC, 0);
    if (next < 0) {
        return true;
    }
    ::close(next);
    return static_cast<rlim_t>(next) + std::min<rlim_t>(size_, *now / 2) >= *now;
}

}  // namespace vexu::host
