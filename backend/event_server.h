// A server for the gateway's exchange that never blocks on a socket: a few event
// threads, each with its own epoll set, share one listening socket (EPOLLEXCLUSIVE:
// a new connection wakes one of them) and carry every connection through the
// exchange as a small state machine: pending count out, request in as it arrives,
// answer out, close. No thread sleeps in a read for one gateway while others wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/wire.h"
#include "program/unique_fd.h"

namespace vexu::backend {

class event_server {
  public:
    // The answer to one request: status is io_status::ok with the whole payload,
    // or io_status::refused (payload empty) for a length this backend does not take.
    // Called on the event threads, several at once.
    using answerer = std::function<std::string(io_status status, std::string_view payload)>;

    struct settings {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0 picks a free port
        std::int32_t pending = 0;
        // A connection that makes no progress this long is dropped.
        std::chrono::milliseconds idle{std::chrono::seconds(30)};
        // Connections served at once; past it the rest wait in the listen queue.
        std::size_t max_connections = 256;
        std::size_t threads = 0;  // 0: default_threads()
    };

    // Half the processors this process may run on, at least one.
    static std::size_t default_threads();

    // Binds and listens at once; throws std::system_error when that fails and
    // std::invalid_argument for an address that is not dotted-decimal IPv4.
    event_server(settings config, answerer answer);
    event_server(const event_server&) = delete;
    event_server& operator=(const event_server&) = delete;
    ~event_server();

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return config_.address; }

    void start();
    // Ends every event thread; connections still open are closed unanswered.
    void stop();

  private:
    class worker;

    // A place among the connections served at once; false at the bound.
    bool take_slot();
    void release_slot();

    settings config_;
    answerer answer_;
    program::unique_fd listener_;
    std::string greeting_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> live_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<worker>> workers_;
    std::vector<std::thread> threads_;
};

}  // namespace vexu::backend
