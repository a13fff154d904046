/*
 * Turns the connection's asynchronous body read into a blocking one. read() shares a body_read
 * with the connection's side, sleeps on its signal and copies the result out; complete() and
 * waits_for_client() set their flags under the same mutex, so no wakeup is lost between check and
 * sleep.
 */
#include "host/connection/body_bridge.h"

#include <algorithm>
#include <cstring>

#include "platform/extension_interface.h"

namespace vexu::host {

void body_read::complete(std::size_t n, int e) {
    {
        std::lock_guard lock(mutex);
        bytes = std::min(n, data.size());
        error = e;
        done = true;
    }
    done_signal.notify_one();
}

void body_read::waits_for_client() {
    {
        std::lock_guard lock(mutex);
        client_wait = true;
    }
    done_signal.notify_one();
}

extension_host::body_source::result body_bridge::read(void* buffer, std::size_t size) {
    auto request = std::make_shared<body_read>(std::min(size, piece_));
    if (!start_(request)) {
        return {0, WSAECONNRESET};
    }
    // One limit for all the waits below: if 10 of 30 seconds pass before client_wait is set, 20
    // are left.
    const auto until = host_clock::now() + wait_limit_;
    std::unique_lock lock(request->mutex);
    request->done_signal.wait_until(lock, until,
                                    [&] { return request->done || request->client_wait; });
    if (!request->done && request->client_wait && pool_ != nullptr) {
        // A slow client's body holds no turn of the pool while it comes.
        lock.unlock();
        pool_->step_aside();
        lock.lock();
        request->done_signal.wait_until(lock, until, [&] { return request->done; });
        lock.unlock();
        pool_->step_back();
        lock.lock();
    }
    // Returns at once when done is already set, even past the limit, so a read completed during
    // step_back() still counts.
    if (!request->done_signal.wait_until(lock, until, [&] { return request->done; })) {
        return {0, WSAETIMEDOUT};
    }
    std::memcpy(buffer, request->data.data(), request->bytes);
    return {request->bytes, request->error};
}

}  // namespace vexu::host
