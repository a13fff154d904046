// ReadClient's way from a worker to the connection. The module's thread hands one
// read at a time to the connection's side (which owns the socket and the parser)
// and blocks until that side completes it or the wait limit passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "extension_host/extension_call.h"
#include "host/connection/host_clock.h"
#include "host/connection/worker_pool.h"

namespace vexu::host {

// One ReadClient call handed to the connection's side, and its outcome. The
// buffer is the read's own, so a read completed after the worker gave up writes
// nowhere the module can see.
struct body_read {
    explicit body_read(std::size_t size) : data(size) {}

    // Called once, from the connection's side.
    void complete(std::size_t bytes, int error);
    // From the connection's side, before it waits for the client's bytes.
    void waits_for_client();

    std::vector<char> data;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    bool client_wait = false;
    std::size_t bytes = 0;
    int error = 0;
};

class body_bridge : public extension_host::body_source {
  public:
    // Hands a read to the connection's side; false when the connection is gone.
    using start_read = std::function<bool(std::shared_ptr<body_read>)>;

    // piece: the most bytes one read asks for; wait_limit: how long the worker
    // waits for one read before it gives up with WSAETIMEDOUT. With a pool, the
    // worker steps aside while the connection waits for the client
    // (worker_pool::step_aside).
    body_bridge(start_read start, std::size_t piece, host_clock::duration wait_limit,
                worker_pool* pool = nullptr)
        : start_(std::move(start)), piece_(piece), wait_limit_(wait_limit), pool_(pool) {}

    result read(void* buffer, std::size_t size) override;

  private:
    start_read start_;
    std::size_t piece_;
    host_clock::duration wait_limit_;
    worker_pool* pool_;
};

}  // namespace vexu::host
