// Reading a request: its header, fed to the parser as it arrives, then body
// bytes, for the read-ahead before the call and for the module's ReadClient
// calls during it, whichever thread the module runs on. On the io loop.
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>

#include "host/client/client_address.h"
#include "host/connection/read_errors.h"
#include "host/connection/request_checks.h"
#include "host/connection/session_parts.h"

namespace vexu::host {

using namespace session_parts;

namespace {

constexpr std::size_t header_limit = 16 * 1024;

}  // namespace

// A trusted peer that sent no PROXY header may name the client of each request
// in the last X-Forwarded-For hop; from other peers the field is only passed on.
void http_session::take_forwarded_client(const request_fields& fields) {
    if (!trusted_peer_ || proxied_) {
        return;
    }
    std::vector<std::string_view> values;
    auto [first, last] = fields.equal_range("X-Forwarded-For");
    for (auto field = first; field != last; ++field) {
        values.push_back(field->value());
    }
    if (auto hop = last_forwarded_hop(values)) {
        req_.client_addr = address_text(*hop);
        req_.client_port = 0;  // not forwarded
        req_.log_entry.remote = req_.client_addr;
    }
}

void http_session::begin_request() {
    // Nothing of the previous request may carry into this one.
    request_slot_.emplace();
    req_.log_entry.remote = remote_addr_;
    req_.client_addr = remote_addr_;
    req_.client_port = remote_port_;
    parser_.reset();  // its fields give their room in the arena back
    header_arena_.reset();
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(arena_allocator<char>(&header_arena_)));
    parser_->header_limit(header_limit);
    parser_->body_limit(host_.options().max_body);
}

void http_session::read_header() {
    owner_.read_header();
    begin_header();
    deadline_.arm(host_.options().header_timeout);
    if (last_call_) {
        deadline_.tighten(*last_call_);
    }
    parse_header();
}

void http_session::begin_header() {
    req_.header_bytes = 0;
    req_.log_entry.time = std::time(nullptr);
    req_.log_entry.started = std::chrono::steady_clock::now();  // for the log only
    req_.in_flight.emplace(host_.journal().metrics().requests_in_flight);
}

// Feeds the parser what has arrived, and reads more until the header is complete.
// The size limit is kept here over the whole header: the parser's own limit
// applies to what it is given at once.
void http_session::parse_header() {
    error_code ec = parse_buffered_header();
    if (ec || parser_->is_header_done()) {
        deadline_.disarm();
        return on_header(ec);
    }
    socket_.async_read_some(
        buffer_.prepare(4096),
        beast::bind_front_handler(&http_session::on_header_bytes, shared_from_this()));
}

error_code http_session::parse_buffered_header() {
    error_code ec;
    if (req_.header_bytes == 0) {  // the parser has taken nothing of this request yet
        auto data = buffer_.data();
        auto version = check_request_version(static_cast<char*>(data.data()), data.size());
        if (version.refusal != 0) {
            req_.version_refusal = version.refusal;
            return http::error::bad_version;
        }
        req_.sent_version = version.sent != 0 ? version.sent : req_.sent_version;
    }
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    req_.header_bytes += used;
    if (ec == http::error::need_more) {
        ec = {};
    }
    if (!ec &&
        (req_.header_bytes > header_limit ||
         (!parser_->is_header_done() && req_.header_bytes + buffer_.size() > header_limit))) {
        ec = http::error::header_limit;
    }
    return ec;
}

void http_session::on_header_bytes(error_code ec, std::size_t bytes) {
    if (ec) {
        deadline_.disarm();
        if (ec == net::error::eof) {
            return close(false);  // gone before a whole header: nothing to answer
        }
        return on_header(deadline_.timed_out(ec) ? beast::error::timeout : ec);
    }
    buffer_.commit(bytes);
    parse_header();
}

void http_session::note_request_line() {
    auto& request = parser_->get();
    // Both digits of a version the parser read, or one the host serves as HTTP/1.1.
    const unsigned sent = req_.sent_version != 0 ? req_.sent_version : request.version();
    const char version[] = {static_cast<char>('0' + sent / 10 % 10), '.',
                            static_cast<char>('0' + sent % 10)};
    const std::string_view method = request.method_string();
    const std::string_view target = request.target();
    req_.log_entry.method.assign(method);
    auto& line = req_.log_entry.request_line;
    line.reserve(method.size() + target.size() + 10);
    line.assign(method).append(" ").append(target).append(" HTTP/").append(version, sizeof version);
}

void http_session::note_header() {
    auto& request = parser_->get();
    req_.fields = find_host_fields(request);
    req_.version = request.version();
    req_.head = request.method() == http::verb::head;
    note_request_line();
    // The entry's strings are fresh: a field that did not come costs nothing.
    if (!req_.fields.referer.empty()) {
        req_.log_entry.referer.assign(req_.fields.referer);
    }
    if (!req_.fields.user_agent.empty()) {
        req_.log_entry.user_agent.assign(req_.fields.user_agent);
    }
    take_forwarded_client(request);
    req_.keep_alive = may_keep_alive(request, req_.fields);
    req_.chunked = parser_->chunked();
}

// An extension request: its 100 Continue if the client waits for one, then
// the read-ahead of its body, before it takes a place in the queue.
void http_session::read_body(extension_request request) {
    fill_request_info(std::move(request));
    owner_.read_body();
    body_rate_.start(host_clock::now());
    if (body_pending() && beast::iequals(req_.fields.expect, "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline_.arm(host_.options().send_timeout);
        return net::async_write(
            socket_, net::buffer(go_on.data(), go_on.size()),
            beast::bind_front_handler(&http_session::on_continue_sent, shared_from_this()));
    }
    read_ahead();
}

void http_session::on_continue_sent(error_code ec, std::size_t) {
    deadline_.disarm();
    if (ec) {
        fail(ec, "write 100-continue");
        return close(false);
    }
    read_ahead();
}

// Reads the body up to the read-ahead before the module is called; a chunked
// body, whose length is known only at its end, is read whole.
void http_session::read_ahead() {
    if (!body_pending() || (!req_.chunked && req_.preload_filled == req_.preload.size())) {
        return take_place();
    }
    void* data = nullptr;
    std::size_t size = 0;
    if (req_.chunked) {
        req_.whole_body.resize(req_.whole_body.size() + read_piece);
        data = req_.whole_body.data() + req_.whole_body.size() - read_piece;
        size = read_piece;
    } else {
        data = req_.preload.data() + req_.preload_filled;
        size = req_.preload.size() - req_.preload_filled;
    }
    read_body_some(
        data, size,
        beast::bind_front_handler(&http_session::on_read_ahead, shared_from_this(), size));
}

void http_session::on_read_ahead(std::size_t asked, error_code ec, std::size_t got) {
    if (req_.chunked) {
        req_.whole_body.resize(req_.whole_body.size() - (asked - got));
    } else {
        req_.preload_filled += got;
    }
    if (ec) {
        return respond_read_error(ec);
    }
    read_ahead();
}

template <class Handler>
void http_session::read_body_some(void* data, std::size_t size, Handler&& handler) {
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    body_rate_.resume(host_clock::now());
    arm_with_floor(host_.options().body_timeout, body_rate_);
    http::async_read_some(
        socket_, buffer_, *parser_,
        [self = shared_from_this(), size, handler = std::forward<Handler>(handler)](
            error_code ec, std::size_t) mutable {
            self->deadline_.disarm();
            auto& body = self->parser_->get().body();
            std::size_t got = size - body.size;
            // Time the module spends between its reads is not the client's.
            self->body_rate_.add(got);
            self->body_rate_.pause(host_clock::now());
            body.data = nullptr;
            body.size = 0;
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (self->deadline_.timed_out(ec)) {
                ec = beast::error::timeout;
            }
            handler(ec, got);
        });
}

// The one reader of body bytes for a running call, on a worker or on the loop.
// A call on the loop that has to wait for the client gives back its turn
// meanwhile, so that slow bodies cannot hold every turn, and takes one again,
// in order, before it goes on.
void http_session::read_for_module(void* data, std::size_t size,
                                   std::function<void(extension_host::body_source::result)> done) {
    if (!owner_.in_call() || !req_.call) {
        return done({0, WSAECONNRESET});
    }
    if (!body_pending()) {
        return done({0, 0});
    }
    if (owner_.now() == connection_owner::stage::call_on_fiber && !turn_given_back_ &&
        nothing_to_read_now()) {
        turn_given_back_ = true;
        host_.pool().leave_loop_call();
    }
    read_body_some(data, size,
                   [this, self = shared_from_this(), data, size, done = std::move(done)](
                       error_code ec, std::size_t got) mutable {
                       auto result = module_read_result(ec, got);
                       if (!result) {
                           return read_for_module(data, size, std::move(done));
                       }
                       if (!turn_given_back_) {
                           return done(*result);
                       }
                       retake_turn([done = std::move(done), result = *result] { done(result); });
                   });
}

bool http_session::nothing_to_read_now() {
    error_code ignored;
    return buffer_.size() == 0 && socket_.available(ignored) == 0;
}

void http_session::retake_turn(std::function<void()> go_on) {
    // On the thread of the call that ends and passes its turn on.
    auto later = [self = shared_from_this(), go_on]() {
        auto executor = self->socket_.get_executor();
        net::post(executor, [self, go_on] {
            self->turn_given_back_ = false;
            go_on();
        });
    };
    if (host_.pool().enter_loop_call(std::move(later))) {
        turn_given_back_ = false;
        go_on();
    }
}

std::optional<extension_host::body_source::result> http_session::module_read_result(
    error_code ec, std::size_t got) {
    if (ec) {
        if (read_error_status(ec) == 408u) {
            req_.body_timed_out = true;
            return extension_host::body_source::result{0, WSAETIMEDOUT};
        }
        if (req_.call) {
            req_.call->mark_client_gone();
        }
        return extension_host::body_source::result{0, WSAECONNRESET};
    }
    if (got == 0 && body_pending()) {
        return std::nullopt;  // framing bytes only
    }
    if (!body_pending()) {
        watch_client();
    }
    return extension_host::body_source::result{got, 0};
}

void http_session::arm_with_floor(host_clock::duration pause, const rate_floor& floor) {
    deadline_.arm(pause);
    deadline_.tighten(floor.deadline());
}

}  // namespace vexu::host
