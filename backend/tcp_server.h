// A loopback-friendly TCP listener with a pool of threads that each wait in accept
// on the shared socket and serve the connection they get inline, with a bound on
// how many connections are served at once.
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

    // One per processor, at least 2.
    static std::size_t default_threads();

    // Binds and listens at once (port 0 picks a free port); throws
    // std::system_error when that fails and std::invalid_argument for an address
    // that is not dotted-decimal IPv4.
    //
    // start() runs `threads` threads (0: default_threads()), at most
    // max_connections. A handler that blocks never holds up the others: when the
    // last waiting thread takes a connection it starts another, up to
    // max_connections threads, so the pool grows to the most connections served
    // at once and stays that size until stop().
    tcp_server(const std::string& address, std::uint16_t port, handler serve,
               std::size_t max_connections = 256, std::size_t threads = 0);
    tcp_server(const tcp_server&) = delete;
    tcp_server& operator=(const tcp_server&) = delete;
    ~tcp_server();

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    sockaddr_in endpoint() const;

    // Starts the pool.
    void start();
    // Stops accepting, wakes every handler (its socket is shut down, its sleeps
    // end) and waits for all threads.
    void stop();

    // Threads in the pool now, and those of them waiting for a connection (for
    // tests and diagnostics).
    std::size_t thread_count() const;
    std::size_t waiting_count() const;

  private:
    friend class connection;
    void add_thread();  // under mutex_
    void serve_loop();

    std::string address_;
    std::uint16_t port_ = 0;
    handler serve_;
    std::size_t max_connections_;
    std::size_t initial_threads_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    std::size_t accepted_ = 0;
    std::size_t waiting_ = 0;          // threads in (or on their way to) accept
    std::map<std::size_t, int> live_;  // connection index -> descriptor
    std::list<std::thread> threads_;
};

}  // namespace vexu::backend
