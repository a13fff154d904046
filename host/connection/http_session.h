// One client connection: reads each request with Beast's parser, takes it in
// (refused, a static file, or a module call), and writes the answers in order.
// Everything here runs on the connection's strand, the io loop, but for the
// functions marked as the module's: a module call runs on a worker, or as a
// fiber on the io thread when the module asks for the host's socket waits.
// Who has the connection at each moment is connection_owner's to say.
//
// The members are defined by part: http_session.cpp (the request's way, the
// keep-alive tail, the close), session_read.cpp (header and body),
// session_call.cpp (the module call), session_answer.cpp (answers and writer).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension_host/extension_call.h"
#include "extension_host/metrics_block.h"
#include "extension_host/response_assembly.h"
#include "host/client/proxy_intake.h"
#include "host/connection/answer_budget.h"
#include "host/connection/answer_pieces.h"
#include "host/connection/body_bridge.h"
#include "host/connection/connection_owner.h"
#include "host/connection/deadline.h"
#include "host/connection/host_clock.h"
#include "host/connection/http_text.h"
#include "host/connection/loop_call.h"
#include "host/connection/rate_floor.h"
#include "host/connection/request_intake.h"
#include "host/connection/session_context.h"
#include "host/connection/worker_pool.h"
#include "host/logs/access_log.h"

namespace vexu::host {

class http_session : public std::enable_shared_from_this<http_session>,
                     private loop_call::connection {
  public:
    http_session(boost::asio::ip::tcp::socket socket, session_context& host);
    http_session(const http_session&) = delete;
    http_session& operator=(const http_session&) = delete;
    ~http_session();

    void start();
    // The host is stopping: a connection between requests closes once a last
    // request has had a moment to arrive; a call waiting for room is refused.
    // From any thread.
    void stop();

    // Who has the connection now; on the connection's strand.
    connection_owner::stage stage() const { return owner_.now(); }

  private:
    using request_parser =
        boost::beast::http::request_parser<boost::beast::http::buffer_body, arena_allocator<char>>;

    // Everything that belongs to one request; made fresh at the start of each.
    struct request_state {
        unsigned version = 11;
        bool head = false;
        bool keep_alive = false;
        bool chunked = false;
        bool body_timed_out = false;
        std::size_t header_bytes = 0;
        unsigned version_refusal = 0;  // a request line's version the host refuses
        unsigned sent_version = 0;     // HTTP/1.2 to 1.9, served as HTTP/1.1
        host_fields fields;            // into parser_'s header, from note_header on
        access_entry log_entry;
        std::optional<extension_host::gauge_hold>
            in_flight;            // from the first byte to the logged answer
        std::string client_addr;  // REMOTE_ADDR: the connection's, or X-Forwarded-For's
        std::uint16_t client_port = 0;
        // The module call's, from the read-ahead to its end.
        extension_host::request_info info;
        std::optional<worker_pool::ticket> ticket;
        std::vector<std::uint8_t> preload;
        std::size_t preload_filled = 0;
        std::string whole_body;  // a chunked body, read whole
        std::shared_ptr<extension_host::extension_call> call;
        // The copy that serves a call on the loop, from its start until the fiber takes it.
        std::shared_ptr<extension_host::extension_module> module;
        // The answer's bytes in the host's budget, from the call until it is sent.
        std::shared_ptr<answer_budget::share> answer_room;
        // The answer being written.
        unsigned status = 0;
        std::size_t body_bytes = 0;
    };

    // http_session.cpp: the request's way, in the order it goes.
    void read_proxy_header();
    void on_proxy_header(boost::system::error_code ec, const proxy_intake_result& origin);
    void await_request();
    void on_first_bytes(boost::system::error_code ec, std::size_t bytes);
    void on_header(boost::system::error_code ec);
    void take_in_request();
    void after_answer(boost::system::error_code ec);
    void fail(boost::system::error_code ec, const char* operation);
    void close(bool linger);
    void drain();
    void on_drain(boost::system::error_code ec, std::size_t bytes);

    // session_read.cpp: the header, then body bytes for the read-ahead and for
    // the module's ReadClient calls.
    void begin_request();
    void read_header();
    void begin_header();
    void parse_header();
    boost::system::error_code parse_buffered_header();
    void on_header_bytes(boost::system::error_code ec, std::size_t bytes);
    void note_request_line();
    void note_header();
    void take_forwarded_client(const request_fields& fields);
    void read_body(extension_request request);
    void on_continue_sent(boost::system::error_code ec, std::size_t bytes);
    void read_ahead();
    void on_read_ahead(std::size_t asked, boost::system::error_code ec, std::size_t got);
    template <class Handler>
    void read_body_some(void* data, std::size_t size, Handler&& handler);
    void read_for_module(void* data, std::size_t size,
                         std::function<void(extension_host::body_source::result)> done) override;
    void retake_turn(std::function<void()> go_on);
    // Nothing of the body is buffered or waiting on the socket: a read now waits
    // for the client.
    bool nothing_to_read_now();
    // What a read for the module came to; nullopt: framing bytes only, read again.
    std::optional<extension_host::body_source::result> module_read_result(
        boost::system::error_code ec, std::size_t got);
    bool body_pending() const { return parser_ && !parser_->is_done(); }
    // A deadline for the next wait on the client that also keeps it at the rate.
    void arm_with_floor(host_clock::duration pause, const rate_floor& floor);

    // session_call.cpp: the module call, from its place in the queue to its answer.
    void fill_request_info(extension_request request);
    void take_place();
    void wait_for_room(host_clock::time_point until);
    void ask_for_room(unsigned wait);
    void on_room(unsigned wait);
    void call_with_place();
    bool refuses_listing() const;
    // on_loop: for a call on the io thread, whose answer never waits for room.
    void make_call(std::string buffered, std::shared_ptr<extension_host::body_source> rest,
                   bool on_loop);
    void call_on_loop();
    void call_ended(DWORD result) override;
    void call_on_worker(std::string buffered);
    void serve_module_read(std::shared_ptr<body_read> read);
    void on_extension_done(DWORD result);
    extension_host::assembled_response finish_call(DWORD result,
                                                   extension_host::extension_call& call);
    void watch_client();
    void on_client_readable(unsigned generation, boost::system::error_code ec);
    void unwatch_client();
    // The module's own thread (a worker, or the call's fiber); module serves the call.
    static DWORD call_module(std::shared_ptr<extension_host::extension_module> module,
                             extension_host::extension_call& call);

    // session_answer.cpp: what the host answers, and the one writer.
    void respond_error(unsigned status, std::string_view allow = {});
    void respond_read_error(boost::system::error_code ec);
    void respond(extension_host::assembled_response response);
    void respond_static(const std::string& path);
    // The writer takes the answer, or, on a connection that closed meanwhile,
    // only logs it.
    bool may_write(unsigned status, std::size_t body_bytes);
    // The fields the host adds to every answer, and the head's end.
    void finish_head(response_head& head);
    void write_some();
    void on_write_some(boost::system::error_code ec, std::size_t bytes);
    void on_written(boost::system::error_code ec);
    void log_request(unsigned status, std::size_t body_bytes);

    // The host around the connection.
    session_context& host_;
    extension_host::gauge_hold open_;  // counts this connection as open while it lives
    // Who has the connection.
    connection_owner owner_;

    // The io loop's: the socket and its time limits, the reader's buffer and
    // parser, and the connection's client.
    boost::asio::ip::tcp::socket socket_;
    deadline deadline_;
    rate_floor body_rate_;  // counted per request
    rate_floor send_rate_;
    // Once the host stops, until when a connection between requests stays open.
    std::optional<host_clock::time_point> last_call_;
    boost::beast::flat_buffer buffer_;
    // Per request, like req_; a parser cannot be assigned, so it is emplaced. Its
    // fields are in the arena, which outlives it.
    header_arena header_arena_;
    std::optional<request_parser> parser_;
    bool first_request_ = true;
    // The peer, or whom a trusted peer's PROXY header named.
    std::string remote_addr_;
    std::uint16_t remote_port_ = 0;
    bool trusted_peer_ = false;
    bool proxied_ = false;
    std::string local_addr_;
    std::uint16_t local_port_ = 0;

    // Made anew in place at the start of each request; req_ names the one in the
    // slot, and goes on naming it across each new start.
    std::optional<request_state> request_slot_{std::in_place};
    request_state& req_ = *request_slot_;
    // The answer being written; its head's storage serves every answer.
    answer_pieces out_;

    // A call's, on the loop: the wait for room, the call on the io thread, and
    // the watch on a client that may leave meanwhile.
    host_timer room_timer_;
    std::optional<host_clock::time_point> room_until_;  // while it waits
    unsigned room_generation_ = 0;
    loop_call on_loop_;
    bool turn_given_back_ = false;  // while the call on the loop waits for body bytes
    unsigned watch_generation_ = 0;
    bool watching_ = false;
};

}  // namespace vexu::host
