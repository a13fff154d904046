// A blocking client socket for the backend tests: connected to a loopback
// endpoint, with a 10-second limit on every read so a broken server fails a test
// instead of hanging it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <string>

// The connected descriptor, or -1.
inline int ConnectTo(const sockaddr_in& endpoint) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything up to the peer's close (or a read that times out).
inline std::string ReadToEnd(int fd) {
    std::string all;
    char buffer[4096];
    for (int i = 0; i < 10000; ++i) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
}
