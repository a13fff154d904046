// One client connection: reads requests with Beast's parser, routes each to the
// module, a static file or an error page, and writes the answers in order. All of
// it runs on the connection's strand; the module runs on a worker, and the
// connection waits for it without holding an io thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension_host/extension_call.h"
#include "extension_host/metrics_block.h"
#include "extension_host/request_target.h"
#include "extension_host/response_assembly.h"
#include "host/access_log.h"
#include "host/worker_pool.h"

namespace vexu::host {

class http_server;

// A peer address as REMOTE_ADDR gives it: dotted IPv4, also for an IPv4-mapped
// IPv6 peer; other IPv6 peers in their text form.
std::string address_text(const boost::asio::ip::address& address);

// An IMF-fixdate for the Date field: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t time);

// The host part of a Host field value, without port or brackets.
std::string host_without_port(std::string_view host);

class http_session : public std::enable_shared_from_this<http_session> {
  public:
    http_session(boost::asio::ip::tcp::socket socket, http_server& server);
    http_session(const http_session&) = delete;
    http_session& operator=(const http_session&) = delete;
    ~http_session();

    void start();
    // The host is stopping: a connection between requests closes now.
    void stop();

  private:
    using request_parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
    class connection_body;
    struct body_read;

    enum class phase { waiting, header, body, dispatched, sending, closing };

    // Request intake.
    void start_request();
    void read_header();
    void parse_header();
    void on_header(boost::system::error_code ec);
    void handle_extension(request_target target, std::optional<std::string> path_info);
    void read_ahead();
    void dispatch();
    void on_extension_done(DWORD result);
    void handle_static(const std::string& path);

    // Body bytes from the connection, on the strand.
    template <class Handler>
    void read_body_some(void* data, std::size_t size, Handler&& handler);
    void read_body_for_module(std::shared_ptr<body_read> read);

    // Answers.
    void respond(assembled_response response);
    void respond_error(unsigned status);
    template <class Body>
    void send(boost::beast::http::response<Body> response, std::size_t body_bytes);
    void finish_fields(boost::beast::http::fields& fields);
    void log_request(unsigned status, std::size_t body_bytes);

    // Deadlines, and noticing a client that leaves while its request runs.
    void arm(std::chrono::steady_clock::duration timeout);
    void disarm();
    void wait_deadline(std::chrono::steady_clock::time_point expiry);
    void on_deadline(unsigned wait, boost::system::error_code ec);
    bool timed_out(const boost::system::error_code& ec) const;
    void watch_client();
    void unwatch_client();

    void close(bool linger);
    void drain();
    bool body_pending() const { return parser_ && !parser_->is_done(); }

    http_server& server_;
    gauge_hold open_;  // counts this connection as open while it lives
    boost::asio::ip::tcp::socket socket_;
    // One wait on the timer at a time: arm() only moves deadline_, and the timer is
    // set again only for a deadline earlier than the pending wait's expiry.
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point timer_expiry_;
    bool timer_pending_ = false;
    unsigned timer_wait_ = 0;
    bool deadline_passed_ = false;
    unsigned watch_generation_ = 0;
    bool watching_ = false;

    boost::beast::flat_buffer buffer_;
    std::optional<request_parser> parser_;
    phase phase_ = phase::waiting;
    bool first_request_ = true;
    std::size_t header_bytes_ = 0;

    std::string remote_addr_;
    std::uint16_t remote_port_ = 0;
    std::string local_addr_;
    std::uint16_t local_port_ = 0;

    // The request being answered.
    unsigned version_ = 11;
    bool head_ = false;
    bool keep_alive_ = false;
    bool chunked_ = false;
    bool body_timed_out_ = false;
    access_entry log_entry_;
    std::optional<gauge_hold> in_flight_;
    request_info info_;
    std::optional<worker_pool::ticket> ticket_;
    std::vector<std::uint8_t> preload_;
    std::size_t preload_filled_ = 0;
    std::string whole_body_;
    std::shared_ptr<extension_call> call_;
};

}  // namespace vexu::host
