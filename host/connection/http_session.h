// One client connection: reads requests with Beast's parser, routes each to the
// module, a static file or an error page, and writes the answers in order. It runs
// on the connection's strand; the module runs on a worker, and the connection
// waits for it without holding an io thread. A request with no body left to read
// hands the whole connection to its worker, which writes the answer itself and
// serves the requests that follow while they come quickly, outside the io threads.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension_host/extension_call.h"
#include "extension_host/metrics_block.h"
#include "extension_host/request_target.h"
#include "extension_host/response_assembly.h"
#include "host/client/proxy_intake.h"
#include "host/connection/answer_body.h"
#include "host/connection/answer_budget.h"
#include "host/connection/body_bridge.h"
#include "host/connection/deadline.h"
#include "host/connection/loop_call.h"
#include "host/connection/rate_floor.h"
#include "host/connection/worker_pool.h"
#include "host/logs/access_log.h"

namespace vexu::host {

class http_server;

// A peer address as REMOTE_ADDR gives it: dotted IPv4, also for an IPv4-mapped
// IPv6 peer; other IPv6 peers in their text form.
std::string address_text(const boost::asio::ip::address& address);

// An IMF-fixdate for the Date field: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t time);

// http_date of now, made once a second per thread.
const std::string& current_http_date();

// The host part of a Host field value, without port or brackets.
std::string host_without_port(std::string_view host);

class http_session : public std::enable_shared_from_this<http_session>,
                     private loop_call::connection {
  public:
    http_session(boost::asio::ip::tcp::socket socket, http_server& server);
    http_session(const http_session&) = delete;
    http_session& operator=(const http_session&) = delete;
    ~http_session();

    void start();
    // The host is stopping: a connection between requests closes once a last
    // request has had a moment to arrive.
    void stop();

  private:
    using request_parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

    enum class phase { waiting, header, body, dispatched, sending, closing };

    // Everything that belongs to one request; assigned fresh at the start of each.
    struct request_state {
        unsigned version = 11;
        bool head = false;
        bool keep_alive = false;
        bool chunked = false;
        bool body_timed_out = false;
        std::size_t header_bytes = 0;
        unsigned version_refusal = 0;  // a request line's version the host refuses
        unsigned sent_version = 0;     // HTTP/1.2 to 1.9, served as HTTP/1.1
        access_entry log_entry;
        std::optional<extension_host::gauge_hold>
            in_flight;            // from the first byte to the logged answer
        std::string client_addr;  // REMOTE_ADDR: the connection's, or X-Forwarded-For's
        std::uint16_t client_port = 0;
        extension_host::request_info info;
        std::optional<worker_pool::ticket> ticket;
        std::vector<std::uint8_t> preload;
        std::size_t preload_filled = 0;
        std::string whole_body;  // a chunked body, read whole
        std::shared_ptr<extension_host::extension_call> call;
        std::shared_ptr<void> answer;  // the message being written
        unsigned status = 0;           // of the answer, for the log
        std::size_t body_bytes = 0;
        // The answer's bytes in the host's budget, from the call until it is sent.
        std::shared_ptr<answer_budget::share> answer_room;
    };

    // Request intake, in the order it happens.
    void read_proxy_header();
    void on_proxy_header(boost::system::error_code ec, const proxy_intake_result& origin);
    void take_forwarded_client(const boost::beast::http::fields& fields);
    void start_request();
    void begin_request();
    void on_first_bytes(boost::system::error_code ec, std::size_t bytes);
    void read_header();
    void begin_header();
    void parse_header();
    boost::system::error_code parse_buffered_header();
    void on_header_bytes(boost::system::error_code ec, std::size_t bytes);
    void on_header(boost::system::error_code ec);
    void note_request_line();
    void note_header();
    void route();
    void handle_extension(extension_host::request_target target,
                          std::optional<std::string> path_info);
    void fill_request_info(extension_host::request_target target,
                           std::optional<std::string> path_info);
    void on_continue_sent(boost::system::error_code ec, std::size_t bytes);
    void read_ahead();
    void on_read_ahead(std::size_t asked, boost::system::error_code ec, std::size_t got);
    void dispatch();
    void wait_for_room(std::chrono::steady_clock::time_point until);
    void on_room_timer(std::chrono::steady_clock::time_point until, boost::system::error_code ec);
    void call_with_place();
    bool refuses_listing(std::string_view method, std::string_view query,
                         std::string_view body_start) const;
    // on_loop: for a call on the io thread, whose answer never waits for room.
    void make_call(std::string buffered, std::shared_ptr<extension_host::body_source> rest,
                   bool on_loop = false);
    DWORD call_module(extension_host::extension_call& call);
    void run_extension(extension_host::extension_call& call);
    void on_extension_done(DWORD result);
    extension_host::assembled_response finish_call(DWORD result,
                                                   extension_host::extension_call& call);
    void handle_static(const std::string& path);

    // Body bytes from the connection, on the strand: for the read-ahead and for
    // the module's ReadClient calls through the body bridge.
    template <class Handler>
    void read_body_some(void* data, std::size_t size, Handler&& handler);
    bool start_module_read(std::shared_ptr<body_read> read);
    void serve_module_read(std::shared_ptr<body_read> read);
    void read_for_module(void* data, std::size_t size,
                         std::function<void(extension_host::body_source::result)> done) override;
    // What a read for the module came to; nullopt: framing bytes only, read again.
    std::optional<extension_host::body_source::result> module_read_result(
        boost::system::error_code ec, std::size_t got);

    // A module call on the io thread, as a fiber: for a module that asks for the
    // host's socket waits.
    void call_on_loop();
    void call_ended(DWORD result) override;

    // Answers.
    void respond_error(unsigned status);
    void respond_server_options();
    void respond_read_error(boost::system::error_code ec);
    void respond(extension_host::assembled_response response);
    boost::beast::http::response<answer_body> make_response(
        extension_host::assembled_response assembled);
    template <class Body>
    void send(boost::beast::http::response<Body> response, std::size_t body_bytes);
    void finish_fields(boost::beast::http::fields& fields);
    template <class Writer>
    void write_some(std::shared_ptr<Writer> writer, unsigned status, std::size_t body_bytes);
    template <class Writer>
    void on_write_some(std::shared_ptr<Writer> writer, unsigned status, std::size_t body_bytes,
                       boost::system::error_code ec, std::size_t bytes);
    void on_write(unsigned status, std::size_t body_bytes, boost::system::error_code ec,
                  std::size_t bytes);
    void log_request(unsigned status, std::size_t body_bytes);

    // Noticing a client that leaves while its request runs.
    void watch_client();
    void on_client_readable(unsigned generation, boost::system::error_code ec);
    void unwatch_client();

    // Closing.
    void fail(boost::system::error_code ec, const char* operation);
    void close(bool linger);
    void drain();
    void on_drain(boost::system::error_code ec, std::size_t bytes);

    bool body_pending() const { return parser_ && !parser_->is_done(); }

    // A deadline for the next wait on the client that also keeps it at the rate.
    void arm_with_floor(std::chrono::steady_clock::duration pause, const rate_floor& floor);

    http_server& server_;
    extension_host::gauge_hold open_;  // counts this connection as open while it lives
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp protocol_;
    deadline deadline_;
    boost::asio::steady_timer room_timer_;
    // The module call running on the io thread, if its module asks for that.
    loop_call on_loop_;
    // The rates a body comes in and an answer goes out at, counted per request.
    rate_floor body_rate_;
    rate_floor send_rate_;
    // Once the host stops, until when a connection between requests stays open.
    std::optional<std::chrono::steady_clock::time_point> last_call_;
    unsigned watch_generation_ = 0;
    bool watching_ = false;

    boost::beast::flat_buffer buffer_;
    phase phase_ = phase::waiting;
    bool first_request_ = true;
    // The connection's client: the peer, or whom a trusted peer's PROXY header named.
    std::string remote_addr_;
    std::uint16_t remote_port_ = 0;
    bool trusted_peer_ = false;
    bool proxied_ = false;
    std::string local_addr_;
    std::uint16_t local_port_ = 0;

    request_state req_;
    // Per request too; a parser cannot be assigned, so it is emplaced beside req_.
    std::optional<request_parser> parser_;
};

}  // namespace vexu::host
