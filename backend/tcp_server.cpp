#include "backend/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vexu::backend {

namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

bool connection::sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    return !server_.changed_.wait_for(lock, duration, [this] { return server_.stopping_.load(); });
}

bool connection::stopping() const {
    return server_.stopping_.load();
}

//------------------------------------------------------------------------------

std::size_t tcp_server::default_threads() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

tcp_server::tcp_server(const std::string& address, std::uint16_t port, handler serve,
                       std::size_t max_connections, std::size_t threads)
    : address_(address),
      serve_(std::move(serve)),
      max_connections_(std::max<std::size_t>(1, max_connections)),
      initial_threads_(std::min(threads == 0 ? default_threads() : threads, max_connections_)) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + address);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw_errno("socket");
    }
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0) {
        int error = errno;
        ::close(listen_fd_);
        errno = error;
        throw_errno("bind/listen");
    }
    socklen_t size = sizeof endpoint;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&endpoint), &size);
    port_ = ntohs(endpoint.sin_port);
}

tcp_server::~tcp_server() {
    stop();
    ::close(listen_fd_);
}

sockaddr_in tcp_server::endpoint() const {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port_);
    ::inet_pton(AF_INET, address_.c_str(), &endpoint.sin_addr);
    return endpoint;
}

std::size_t tcp_server::thread_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

std::size_t tcp_server::waiting_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

void tcp_server::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || stopping_) {
        return;
    }
    started_ = true;
    while (threads_.size() < initial_threads_) {
        add_thread();
    }
}

void tcp_server::add_thread() {
    threads_.emplace_back([this] { serve_loop(); });
    ++waiting_;
}

void tcp_server::stop() {
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto& [index, fd] : live_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        // Under the lock no thread can be added any more; the list is complete.
        threads.swap(threads_);
    }
    changed_.notify_all();
    // Ends the listening state: every accept() waiting on it, and every later
    // one, fails at once.
    ::shutdown(listen_fd_, SHUT_RD);
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void tcp_server::serve_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) {
                return;
            }
            if (errno != EINTR && errno != ECONNABORTED) {
                // Out of descriptors or memory (or anything else that would fail
                // again at once): give running connections a moment to end.
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait_for(lock, std::chrono::milliseconds(50),
                                  [this] { return stopping_.load(); });
            }
            continue;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                // stop() has shut down the live connections already; this one would
                // escape it.
                ::close(fd);
                return;
            }
            --waiting_;
            index = accepted_++;
            live_.emplace(index, fd);
            if (waiting_ == 0 && threads_.size() < max_connections_) {
                // Someone must go on accepting while this handler runs, however
                // long it takes. At the bound, further connections wait in the
                // listen queue until a thread is free.
                try {
                    add_thread();
                } catch (const std::system_error&) {
                    // No thread to be had: the pool stays as it is.
                }
            }
        }

        connection conn(*this, fd, index);
        try {
            serve_(conn);
        } catch (...) {
            // A handler's failure ends its connection only.
        }
        {
            // Out of the map before it is closed, so that stop() never shuts down a
            // descriptor number that has been handed out again.
            std::lock_guard<std::mutex> lock(mutex_);
            live_.erase(index);
            ++waiting_;
        }
        // Outside the lock: on loopback a close does the peer's part of the
        // teardown as well, and under the lock it would serialise every thread.
        ::close(fd);
    }
}

}  // namespace vexu::backend
