// The request's way through the connection, top-down: a PROXY header before the
// first request; then for each request its first byte, its header, the intake,
// and one of three answers (the host's own, a static file, the module's); then
// the keep-alive tail, which waits for the next request or closes.
#include "host/connection/session_parts.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cstdio>

#include "host/client/client_address.h"
#include "host/connection/read_errors.h"

namespace vexu::host {

using namespace session_parts;

namespace {

// How long a closing connection's unread input is drained, so that the client
// sees the answer rather than a reset.
constexpr auto linger_time = std::chrono::seconds(2);
// How long, once the host stops, a connection between requests waits for a last one.
constexpr auto last_call_time = std::chrono::seconds(1);

}  // namespace

http_session::http_session(tcp::socket socket, session_context& host)
    : host_(host),
      open_(host.journal().metrics().connections_open),
      socket_(std::move(socket)),
      deadline_(socket_),
      body_rate_(host.options().body_min_rate, host.options().body_timeout),
      send_rate_(host.options().send_min_rate, host.options().send_timeout),
      room_timer_(socket_.get_executor()),
      on_loop_(socket_.get_executor(), *this) {
    host_.journal().metrics().connections_accepted.fetch_add(1, std::memory_order_relaxed);
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
        remote_addr_ = address_text(remote.address());
        remote_port_ = remote.port();
        trusted_peer_ = is_trusted(host_.options().trusted_proxies, remote.address());
    }
    auto local = socket_.local_endpoint(ec);
    if (!ec) {
        local_addr_ = address_text(local.address());
        local_port_ = local.port();
    }
}

http_session::~http_session() {
    host_.remove_session(this);
}

void http_session::start() {
    host_.add_session(shared_from_this());
    deadline_.set_owner(weak_from_this());
    on_loop_.set_owner(weak_from_this());
    net::dispatch(socket_.get_executor(),
                  beast::bind_front_handler(&http_session::read_proxy_header, shared_from_this()));
}

// A client may have sent its next request just as the host stopped, after an
// answer that still let the connection go on: for a moment, such a request is
// answered (with "Connection: close") rather than met by a closed connection.
void http_session::stop() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        auto wait = std::min<host_clock::duration>(last_call_time, self->host_.options().grace);
        self->last_call_ = host_clock::now() + wait;
        auto stage = self->owner_.now();
        if (stage == connection_owner::stage::between_requests ||
            stage == connection_owner::stage::reading_header) {
            self->deadline_.tighten(*self->last_call_);
        }
        if (self->room_until_) {
            self->on_room(self->room_generation_);  // refused unless room came
        }
    });
}

// Before the first request: a PROXY header, which only a trusted peer may send.
void http_session::read_proxy_header() {
    deadline_.arm(host_.options().header_timeout);
    host::read_proxy_header(
        socket_, buffer_, trusted_peer_,
        beast::bind_front_handler(&http_session::on_proxy_header, shared_from_this()));
}

void http_session::on_proxy_header(error_code ec, const proxy_intake_result& origin) {
    deadline_.disarm();
    if (ec || origin.refused) {
        return close(false);
    }
    if (origin.client) {
        remote_addr_ = address_text(*origin.client);
        remote_port_ = origin.client_port;
        proxied_ = true;
    }
    await_request();
}

// Between requests. A pipelined request is read at once; otherwise an idle
// connection closes without an answer when its time is up.
void http_session::await_request() {
    if (last_call_ && buffer_.size() == 0 && host_clock::now() >= *last_call_) {
        return close(false);
    }
    owner_.await_request();
    begin_request();
    if (buffer_.size() > 0) {
        return read_header();
    }
    deadline_.arm(first_request_ ? host_.options().header_timeout : host_.options().idle_timeout);
    if (last_call_) {
        deadline_.tighten(*last_call_);
    }
    socket_.async_read_some(
        buffer_.prepare(4096),
        beast::bind_front_handler(&http_session::on_first_bytes, shared_from_this()));
}

void http_session::on_first_bytes(error_code ec, std::size_t bytes) {
    deadline_.disarm();
    if (ec) {
        fail(ec, "read");
        return close(false);
    }
    buffer_.commit(bytes);
    read_header();
}

// The header is read (session_read.cpp): refused as it came, or taken in.
void http_session::on_header(error_code ec) {
    if (req_.version_refusal != 0) {
        return respond_error(req_.version_refusal);
    }
    if (ec == http::error::body_limit) {
        note_request_line();  // refused for its header alone: the line is known
    }
    if (ec) {
        return respond_read_error(ec);
    }
    note_header();
    take_in_request();
}

void http_session::take_in_request() {
    auto intake = take_in(parser_->get(), req_.fields, parser_->chunked(), host_.options().mount,
                          host_.files() != nullptr);
    if (auto* answer = std::get_if<host_answer>(&intake)) {
        return respond_error(answer->status, answer->allow);
    }
    if (auto* file = std::get_if<static_file>(&intake)) {
        return respond_static(file->path);
    }
    read_body(std::move(std::get<extension_request>(intake)));
}

// The keep-alive tail: the answer is out (or failed), and the connection waits
// for its next request or closes.
void http_session::after_answer(error_code ec) {
    if (ec) {
        fail(ec, "write");
        return close(false);
    }
    // As the answer said: one that let the connection go on was sent before the
    // host began to stop, and the client may already have sent its next request.
    if (!req_.keep_alive) {
        // Input still coming in would make the close a reset, which can destroy
        // the answer before the client reads it.
        error_code ignored;
        bool unread = body_pending() || buffer_.size() > 0 || socket_.available(ignored) > 0;
        return close(unread || req_.status >= 400);
    }
    first_request_ = false;
    await_request();
}

// A socket operation that failed for a reason other than the client leaving or
// a deadline is worth a line in the error log.
void http_session::fail(error_code ec, const char* operation) {
    if (is_client_gone(ec)) {
        return;
    }
    std::fprintf(stderr, "%s: %s %s:%u: %s\n", std::string(program_name).c_str(), operation,
                 remote_addr_.c_str(), static_cast<unsigned>(remote_port_), ec.message().c_str());
}

void http_session::close(bool linger) {
    if (!owner_.close()) {
        return;
    }
    room_timer_.cancel();
    room_until_.reset();
    req_.ticket.reset();
    deadline_.cancel();
    error_code ignored;
    if (!linger) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        return;
    }
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_.arm(linger_time);
    drain();
}

void http_session::drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(read_piece),
                            beast::bind_front_handler(&http_session::on_drain, shared_from_this()));
}

void http_session::on_drain(error_code ec, std::size_t) {
    if (!ec) {
        return drain();
    }
    deadline_.disarm();
    error_code ignored;
    socket_.close(ignored);
}

}  // namespace vexu::host
