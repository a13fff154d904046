// A loopback-friendly TCP listener that serves each connection on a thread of its
// own, with a bound on how many run at once.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexu::backend {

class tcp_server;

// What a connection's handler gets. The server owns the descriptor and closes it
// when the handler returns.
class connection {
  public:
    int fd() const { return fd_; }
    // Connections are numbered from 0 in the order they were accepted.
    std::size_t index() const { return index_; }
    // Sleeps; false (at once) when the server is stopping.
    bool sleep_for(std::chrono::milliseconds duration);
    bool stopping() const;

  private:
    friend class tcp_server;
    connection(tcp_server& server, int fd, std::size_t index)
        : server_(server), fd_(fd), index_(index) {}
    tcp_server& server_;
    int fd_;
    std::size_t index_;
};

class tcp_server {
  public:
    using handler = std::function<void(connection&)>;

    // Binds and listens at once (port 0 picks a free port); throws
    // std::system_error when that fails and std::invalid_argument for an address
    // that is not dotted-decimal IPv4.
    tcp_server(const std::string& address, std::uint16_t port, handler serve,
               std::size_t max_connections = 256);
    tcp_server(const tcp_server&) = delete;
    tcp_server& operator=(const tcp_server&) = delete;
    ~tcp_server();

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    sockaddr_in endpoint() const;

    // Starts accepting on a thread of its own.
    void start();
    // Stops accepting, wakes every handler (its socket is shut down, its sleeps
    // end) and waits for all of them.
    void stop();

  private:
    friend class connection;
    void accept_loop();
    void reap_finished();

    std::string address_;
    std::uint16_t port_ = 0;
    handler serve_;
    std::size_t max_connections_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t accepted_ = 0;
    std::map<std::size_t, int> live_;  // connection index -> descriptor
    std::list<std::thread> workers_;
    std::vector<std::list<std::thread>::iterator> finished_;
};

}  // namespace vexu::backend
