#include "backend/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

tcp_server::tcp_server(const std::string& address, std::uint16_t port, handler serve,
                       std::size_t max_connections)
    : address_(address), serve_(std::move(serve)), max_connections_(max_connections) {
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
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        int error = errno;
        ::close(listen_fd_);
        errno = error;
        throw_errno("eventfd");
    }
}

tcp_server::~tcp_server() {
    stop();
    ::close(listen_fd_);
    ::close(wake_fd_);
}

sockaddr_in tcp_server::endpoint() const {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port_);
    ::inet_pton(AF_INET, address_.c_str(), &endpoint.sin_addr);
    return endpoint;
}

void tcp_server::start() {
    if (!acceptor_.joinable() && !stopping_) {
        acceptor_ = std::thread([this] { accept_loop(); });
    }
}

void tcp_server::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto& [index, fd] : live_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    changed_.notify_all();
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::list<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
        finished_.clear();
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

void tcp_server::reap_finished() {
    std::vector<std::list<std::thread>::iterator> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done.swap(finished_);
    }
    for (auto it : done) {
        it->join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it : done) {
        workers_.erase(it);
    }
}

void tcp_server::accept_loop() {
    while (!stopping_) {
        reap_finished();
        {
            // At the bound, further connections wait in the listen queue.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] {
                return stopping_ || live_.size() < max_connections_ || !finished_.empty();
            });
            if (stopping_) {
                break;
            }
            if (live_.size() >= max_connections_) {
                continue;
            }
        }
        pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(waits, 2, 1000) <= 0 || (waits[1].revents & POLLIN) != 0) {
            continue;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: give running connections a moment to end.
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait_for(lock, std::chrono::milliseconds(50));
            }
            continue;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            // stop() has shut down the live connections already; this one would
            // escape it.
            ::close(fd);
            break;
        }
        std::size_t index = accepted_++;
        live_.emplace(index, fd);
        auto slot = workers_.emplace(workers_.end());
        // The worker reports its own slot only under the lock, so the assignment
        // below is complete before anyone joins it.
        *slot = std::thread([this, fd, index, slot] {
            connection conn(*this, fd, index);
            try {
                serve_(conn);
            } catch (...) {
                // A handler's failure ends its connection only.
            }
            {
                // Under the lock, so that stop() never shuts down a descriptor
                // number that has been closed and handed out again.
                std::lock_guard<std::mutex> guard(mutex_);
                live_.erase(index);
                ::close(fd);
                finished_.push_back(slot);
            }
            changed_.notify_all();
        });
    }
}

}  // namespace vexu::backend
