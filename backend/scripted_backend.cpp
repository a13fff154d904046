/*
 * Builds scripts as lists of steps and plays one on each accepted connection, logging what passes.
 * The builder methods only append steps; the socket work happens in play(), which the server runs
 * for a connection and which walks the steps until one fails, the script ends or a stop is
 * requested. Connection code and test code meet in the logs and the gate and stop flags, all
 * guarded by mutex_, and changed_ is notified after each change so that waiters look again.
 */
#include "backend/scripted_backend.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "backend/tcp_server.h"
#include "backend/wire.h"

namespace vexu::backend {

script& script::add(step s) {
    steps.push_back(std::move(s));
    return *this;
}

// The braces fill step in declaration order: what, bytes, count, time. The bytes are copied, so
// the caller's buffer need not outlive the call.
script& script::send(std::string_view bytes) {
    return add({step::kind::send, std::string(bytes), 0, {}});
}

script& script::send_i32(std::int32_t value) {
    std::string bytes;
    append_i32(bytes, value);
    return send(bytes);
}

// The whole record becomes one send step, so its header and data go out in a single write_all.
script& script::text(std::string_view data) {
    return send(text_record(data));
}

script& script::binary(std::string_view data) {
    return send(binary_record(data));
}

script& script::end() {
    return send(end_record());
}

script& script::drip(std::string_view bytes, std::chrono::milliseconds gap) {
    return add({step::kind::drip, std::string(bytes), 0, gap});
}

script& script::flood(std::size_t count) {
    return add({step::kind::flood, {}, count, {}});
}

script& script::read(std::size_t count) {
    return add({step::kind::read, {}, count, {}});
}

script& script::read_request() {
    return add({step::kind::read_request, {}, 0, {}});
}

script& script::sleep(std::chrono::milliseconds duration) {
    return add({step::kind::sleep, {}, 0, duration});
}

script& script::await_gate() {
    return add({step::kind::gate, {}, 0, {}});
}

script& script::hold() {
    return add({step::kind::hold, {}, 0, {}});
}

script& script::close() {
    return add({step::kind::close, {}, 0, {}});
}

script& script::reset() {
    return add({step::kind::reset, {}, 0, {}});
}

//------------------------------------------------------------------------------

scripted_backend::scripted_backend(script every_connection)
    : scripted_backend([s = std::move(every_connection)](std::size_t) { return s; }) {}

scripted_backend::scripted_backend(std::function<script(std::size_t)> make_script)
    : make_script_(std::move(make_script)) {
    // The callback uses this object's mutex, logs and script maker, so the server is created and
    // started in the body, once those members exist.
    server_ = std::make_unique<tcp_server>(
        "127.0.0.1", 0, [this](connection& conn) { play(conn); }, 1024);
    server_->start();
}

scripted_backend::~scripted_backend() {
    stop();
}

std::uint16_t scripted_backend::port() const {
    return server_->port();
}

sockaddr_in scripted_backend::endpoint() const {
    return server_->endpoint();
}

// Counts connections whose play() has made a log entry, finished or not.
std::size_t scripted_backend::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_.size();
}

std::vector<connection_log> scripted_backend::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {logs_.begin(), logs_.end()};
}

// Grouped by connection, not by arrival: a late request on connection 0 still precedes an early
// one on connection 1.
std::vector<std::string> scripted_backend::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> all;
    for (const connection_log& log : logs_) {
        all.insert(all.end(), log.requests.begin(), log.requests.end());
    }
    return all;
}

bool scripted_backend::wait_finished(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is taken again after each notification, under the lock. Finished logs stay
    // finished, so the total never falls; a count of 0 returns true at once.
    return changed_.wait_for(lock, limit, [this, count] {
        return std::count_if(logs_.begin(), logs_.end(), [](const connection_log& log) {
                   return log.finished;
               }) >= static_cast<std::ptrdiff_t>(count);
    });
}

void scripted_backend::open_gate() {
    {
        // Set under the mutex so that a gate step cannot test the flag, miss the notification and
        // then sleep on.
        std::lock_guard<std::mutex> lock(mutex_);
        gate_open_ = true;
    }
    changed_.notify_all();
}

void scripted_backend::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A gate step waits on changed_, not on its socket, so it has to be woken through this
        // flag before the server is stopped.
        stopped_ = true;
    }
    changed_.notify_all();
    server_->stop();
}

void scripted_backend::play(connection& conn) {
    // Called without mutex_ held, so a script maker that keeps state must guard it itself if
    // connections overlap.
    const script steps = make_script_(conn.index());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Connections may get here out of order: if index 2 comes first, the log grows to three
        // entries and 0 and 1 stay blank until their turn.
        if (logs_.size() <= conn.index()) {
            logs_.resize(conn.index() + 1);
        }
    }
    // Runs change on this connection's log under mutex_, so change must not lock it or call update
    // again.
    auto update = [this, &conn](auto change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change(logs_[conn.index()]);
        }
        changed_.notify_all();
    };
    // Reads count bytes into the log; false when the stream ended first.
    auto take = [&](std::size_t count, std::string* copy) {
        std::string bytes(count, '\0');
        io_status status = read_exact(conn.fd(), bytes.data(), count);
        if (status != io_status::ok) {
            update([](connection_log& log) { log.peer_closed = true; });
            return false;
        }
        update([&bytes](connection_log& log) { log.received += bytes; });
        // The log has its own copy by now, so the buffer can be moved out.
        if (copy != nullptr) {
            *copy = std::move(bytes);
        }
        return true;
    };
    // sent grows only after a complete write, and counts bytes handed to the socket, not bytes the
    // peer has read.
    auto put = [&](std::string_view bytes) {
        if (write_all(conn.fd(), bytes) != io_status::ok) {
            update([](connection_log& log) { log.send_failed = true; });
            return false;
        }
        update([&bytes](connection_log& log) { log.sent += bytes.size(); });
        return true;
    };

    bool going = true;
    for (const script::step& s : steps.steps) {
        if (!going || conn.stopping()) {
            break;
        }
        switch (s.what) {
            case script::step::kind::send:
                going = put(s.bytes);
                break;
            case script::step::kind::drip:
                // Each byte is a write of its own, and the pause follows the last one too: 3 bytes
                // with a 10 ms gap take at least 30 ms.
                for (char ch : s.bytes) {
                    going = put(std::string_view(&ch, 1)) && conn.sleep_for(s.time);
                    if (!going) {
                        break;
                    }
                }
                break;
            case script::step::kind::flood: {
                // A deep send queue refills the peer's receive queue while the peer
                // reads, so that it never finds the queue empty.
                int depth = 4 * 1024 * 1024;
                ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDBUF, &depth, sizeof depth);
                // One block serves every write: a count of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
                const std::string zeros(1024 * 1024, '\0');
                for (std::size_t left = s.count; going && left > 0 && !conn.stopping();) {
                    const std::size_t piece = std::min(left, zeros.size());
                    going = put(std::string_view(zeros).substr(0, piece));
                    left -= piece;
                }
                break;
            }
            case script::step::kind::read:
                going = take(s.count, nullptr);
                break;
            case script::step::kind::read_request: {
                std::string length_field;
                going = take(4, &length_field);
                if (!going) {
                    break;
                }
                std::int32_t length = load_i32(length_field.data());
                std::string payload;
                // The range is tested before the cast, since a negative length would turn into a
                // huge size. A length out of range ends the script without setting peer_closed.
                going = length >= 0 && length <= max_payload_length &&
                        take(static_cast<std::size_t>(length), &payload);
                if (going) {
                    update([&payload](connection_log& log) {
                        log.requests.push_back(std::move(payload));
                    });
                }
                break;
            }
            case script::step::kind::sleep:
                going = conn.sleep_for(s.time);
                break;
            case script::step::kind::gate: {
                // The braces of this case release the lock before the final update takes the same
                // mutex. A stop outranks an open gate.
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return gate_open_ || stopped_; });
                going = gate_open_ && !stopped_;
                break;
            }
            case script::step::kind::hold: {
                char buffer[4096];
                // Ends when the peer closes, or when stop() shuts the socket down.
                for (;;) {
                    ssize_t got = ::recv(conn.fd(), buffer, sizeof buffer, 0);
                    if (got > 0) {
                        std::string bytes(buffer, static_cast<std::size_t>(got));
                        update([&bytes](connection_log& log) { log.received += bytes; });
                        continue;
                    }
                    if (got < 0 && errno == EINTR) {
                        continue;
                    }
                    update([](connection_log& log) { log.peer_closed = true; });
                    break;
                }
                going = false;
                break;
            }
            // Only ends the script; the descriptor is still open when play() returns.
            case script::step::kind::close:
                going = false;
                break;
            case script::step::kind::reset: {
                // Lingering on with a time of 0 makes the later close drop unsent data and send
                // RST; nothing is reset at this point.
                linger hard{1, 0};
                ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                going = false;
                break;
            }
        }
    }
    // Reached by each way out of the loop, failed steps included, so wait_finished also counts
    // scripts that were cut short.
    update([](connection_log& log) { log.finished = true; });
}

}  // namespace vexu::backend
