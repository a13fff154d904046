// A backend for tests that plays a script on every connection it accepts and
// records what it received. It listens on 127.0.0.1 at a free port, on threads of
// its own, from construction until stop() or destruction.
//
//   vexu::backend::scripted_backend backend(vexu::backend::script()
//       .pending(0).read_request().text("Content-Type: text/html\r\n").text("hi").end());
//   ... point the gateway at 127.0.0.1:backend.port() ...
//   backend.wait_finished(1, std::chrono::seconds(10));
//   EXPECT_EQ(backend.requests().at(0), expected_payload);
//
// A script ends early when a read meets the end of the stream (peer_closed) or a
// send fails (send_failed). When the script ends the connection is closed. Field
// payloads can be checked with parse_payload (backend/wire.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

namespace vexu::backend {

class tcp_server;
class connection;

class script {
  public:
    struct step {
        enum class kind { send, drip, flood, read, read_request, sleep, gate, hold, close, reset };
        kind what;
        std::string bytes;                 // send, drip
        std::size_t count = 0;             // read, flood
        std::chrono::milliseconds time{};  // sleep; drip: the pause after each byte
    };

    // Bytes as they are.
    script& send(std::string_view bytes);
    // A 4-byte little-endian integer: a pending count, a record code, a length.
    script& send_i32(std::int32_t value);
    script& pending(std::int32_t count) { return send_i32(count); }
    // Whole records: text (10), binary (11), end (8).
    script& text(std::string_view data);
    script& binary(std::string_view data);
    script& end();
    // Bytes one at a time, with a pause after each.
    script& drip(std::string_view bytes, std::chrono::milliseconds gap);
    // count NUL bytes, as fast as the peer takes them (a backend sending flat out).
    script& flood(std::size_t count);
    // Reads exactly count bytes.
    script& read(std::size_t count);
    // Reads a request: its length field and payload (the length must be 0 to 16 MiB,
    // otherwise the script ends). The payload is recorded in requests.
    script& read_request();
    // Neither reads nor writes for the duration (a peer that keeps sending fills
    // the buffers); ends early when the backend stops.
    script& sleep(std::chrono::milliseconds duration);
    // Neither reads nor writes until the test calls open_gate() (or the backend
    // stops): a backend that answers when the test says, not after a while.
    script& await_gate();
    // Never answers: reads (and records) until the peer closes or the backend stops.
    script& hold();
    // Closes the connection now; later steps do not run.
    script& close();
    // The same with a reset (RST) instead of an orderly close.
    script& reset();

    std::vector<step> steps;

  private:
    script& add(step s);
};

// What one connection saw.
struct connection_log {
    std::string received;               // every byte the read steps took in, in order
    std::vector<std::string> requests;  // payloads of read_request steps
    std::size_t sent = 0;               // bytes the send, drip and flood steps got out
    bool peer_closed = false;           // a read met the end of the stream
    bool send_failed = false;
    bool finished = false;  // the script has ended
};

class scripted_backend {
  public:
    // Every connection plays the same script.
    explicit scripted_backend(script every_connection);
    // Connection i (from 0, in accept order) plays make_script(i).
    explicit scripted_backend(std::function<script(std::size_t)> make_script);
    scripted_backend(const scripted_backend&) = delete;
    scripted_backend& operator=(const scripted_backend&) = delete;
    ~scripted_backend();

    std::uint16_t port() const;
    // 127.0.0.1 and the port, ready for connect.
    sockaddr_in endpoint() const;

    // Snapshots, in accept order.
    std::size_t connection_count() const;
    std::vector<connection_log> connections() const;
    // The request payloads of all connections.
    std::vector<std::string> requests() const;

    // Waits until count connections have finished their scripts; false when the
    // limit passes first.
    bool wait_finished(std::size_t count, std::chrono::milliseconds limit) const;

    // Lets every connection at an await_gate step go on, now and from then on.
    void open_gate();

    // Closes every connection (hold, sleep and gate steps end) and stops listening.
    void stop();

  private:
    void play(connection& conn);

    std::function<script(std::size_t)> make_script_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<connection_log> logs_;
    bool gate_open_ = false;
    bool stopped_ = false;
    std::unique_ptr<tcp_server> server_;
};

}  // namespace vexu::backend
