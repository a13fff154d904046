// The descriptors the main listener leaves to the rest of the host. A request
// needs more than its connection: the worker that runs it opens a socket to the
// backend and the busy log, the status listener has connections of its own, a log
// reopen or a reload opens files. The listeners take no connection while the
// descriptor the process would get next lies within the reserve below the
// process's limit (RLIMIT_NOFILE); the connections then wait in the listen queue,
// as they do when no descriptor is left at all.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <optional>

#include "host/process/options.h"

namespace vexu::host {

// The most connections the status listener serves at once.
inline constexpr std::size_t status_connection_limit = 32;

class descriptor_reserve {
  public:
    // One backend socket for each place (a call on the io threads holds one
    // while it waits), the status listener's connections if there is one, and
    // a few for files; at most half the limit.
    explicit descriptor_reserve(const host_options& options);

    std::size_t size() const { return size_; }
    // What is kept under the limit in force now: size(), or half the limit if less.
    std::size_t kept() const;
    // Whether the next descriptor lies within the reserve (or none is left). The
    // lowest free number is the next descriptor, and every one below it is open,
    // so that then fewer than size() are free. open_fd: any descriptor open.
    bool reached(int open_fd) const;

  private:
    // RLIMIT_NOFILE's soft limit; none when there is none.
    static std::optional<rlim_t> limit();

    std::size_t size_;
};

}  // namespace vexu::host
