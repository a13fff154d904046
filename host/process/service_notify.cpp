/*
 * Sends a state text as one datagram to the socket named in NOTIFY_SOCKET. It is best effort:
 * without a usable name or socket it returns silently, and a failed send is not reported.
 */
#include "host/process/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "program/unique_fd.h"

namespace vexu::host {

namespace {

// The CLOCK_MONOTONIC time in µs, which a manager wants beside RELOADING=1.
std::string monotonic_usec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678 ns give 12000345; the rest below a microsecond is cut off.
    return std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

}  // namespace

void notify_service(std::string_view state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(name);
    if (length >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') {
        address.sun_path[0] = '\0';  // an abstract name is not NUL-terminated
    } else {
        // A path counts its closing NUL. An abstract name must not, since there each byte counted
        // belongs to the name: "/run/n" gives 7, "@ab" gives 3.
        ++length;
    }
    program::unique_fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return;
    }
    std::string message(state);
    if (state == "RELOADING=1") {
        message += "\nMONOTONIC_USEC=" + monotonic_usec();
    }
    ::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

}  // namespace vexu::host
