/*
 * Builds a loopback socket that listens but never accepts, then opens connections to it until one
 * gets no answer. Those connections stay open for the life of the object, since they are what
 * keeps the queue full.
 */
#include "backend/unaccepting_listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vexu::backend {

namespace {

// Starts a connection without waiting; true when it completed within limit_ms.
bool connect_within(int fd, const sockaddr_in& address, int limit_ms) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    pollfd entry{fd, POLLOUT, 0};
    // The socket is non-blocking, so connect returns before the handshake is done. A result of 0
    // means that the limit passed without an answer, the sign that the queue is full.
    return ::poll(&entry, 1, limit_ms) == 1;
}

}  // namespace

unaccepting_listener::unaccepting_listener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // A backlog of 0 still queues one connection; the next finds the queue full.
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 0) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
        }
        throw std::runtime_error("unaccepting_listener: cannot listen on loopback");
    }
    // The bind asked for port 0, so the number is known only from getsockname.
    port_ = ntohs(address.sin_port);
    // Fill the queue until a connection attempt is left hanging.
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            break;
        }
        // Stored before the attempt, so that the hanging connection is kept and closed like the
        // others. If the queue takes one, the first attempt completes, the second hangs and two
        // fillers remain.
        fillers_.push_back(fd);
        if (!connect_within(fd, address, 200)) {
            return;
        }
    }
    // The destructor does not run for a constructor that throws, so the descriptors are closed
    // here.
    for (int fd : fillers_) {
        ::close(fd);
    }
    ::close(listen_fd_);
    throw std::runtime_error("unaccepting_listener: the backlog does not fill");
}

unaccepting_listener::~unaccepting_listener() {
    for (int fd : fillers_) {
        ::close(fd);
    }
    ::close(listen_fd_);
}

sockaddr_in unaccepting_listener::endpoint() const {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    return address;
}

}  // namespace vexu::backend
