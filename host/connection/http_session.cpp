#include "host/connection/http_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <cstdio>

#include "extension_host/request_outcome.h"
#include "host/client/client_address.h"
#include "host/client/proxy_intake.h"
#include "host/connection/http_server.h"
#include "host/connection/listing_guard.h"
#include "host/connection/read_errors.h"
#include "host/connection/request_checks.h"

namespace vexu::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t header_limit = 16 * 1024;
// Body bytes read for the module in one go, from the connection or for a chunked body.
constexpr std::size_t read_piece = 64 * 1024;
// How long a closing connection's unread input is drained, so that the client
// sees the answer rather than a reset.
constexpr auto linger_time = std::chrono::seconds(2);
// A worker waiting for body bytes gives up a little after the connection's own
// deadline, in case the io threads have been stopped.
constexpr auto worker_wait_margin = std::chrono::seconds(5);
// How long, once the host stops, a connection between requests waits for a last one.
constexpr auto last_call_time = std::chrono::seconds(1);
// How often a call waiting in its queue place for room among the answers looks again.
constexpr auto room_poll = std::chrono::milliseconds(20);
const std::string& server_field() {
    static const std::string value = std::string(program_name) + "/" + std::string(program_version);
    return value;
}

// What a look at a socket of a running request finds: a readable socket with
// nothing to read, or one in error, has lost its client; one with bytes holds the
// client's next request.
enum class client_state { gone, sent_more, quiet };

client_state look_at_client(int fd) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        return client_state::sent_more;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return client_state::gone;
    }
    return client_state::quiet;
}

}  // namespace

std::string address_text(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

std::string http_date(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7],
                  utc.tm_mday, months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

const std::string& current_http_date() {
    thread_local std::time_t made = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != made) {
        text = http_date(now);
        made = now;
    }
    return text;
}

std::string host_without_port(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        return std::string(close == std::string_view::npos ? host.substr(1)
                                                           : host.substr(1, close - 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

//------------------------------------------------------------------------------

http_session::http_session(tcp::socket socket, http_server& server)
    : server_(server),
      open_(server.journal().metrics().connections_open),
      socket_(std::move(socket)),
      protocol_(tcp::v4()),
      deadline_(socket_),
      room_timer_(socket_.get_executor()),
      on_loop_(socket_.get_executor(), *this),
      body_rate_(server.options().body_min_rate, server.options().body_timeout),
      send_rate_(server.options().send_min_rate, server.options().send_timeout) {
    server_.journal().metrics().connections_accepted.fetch_add(1, std::memory_order_relaxed);
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
        remote_addr_ = address_text(remote.address());
        remote_port_ = remote.port();
        trusted_peer_ = is_trusted(server_.options().trusted_proxies, remote.address());
    }
    auto local = socket_.local_endpoint(ec);
    if (!ec) {
        local_addr_ = address_text(local.address());
        local_port_ = local.port();
        protocol_ = local.protocol();
    }
}

http_session::~http_session() {
    server_.remove_session(this);
}

void http_session::start() {
    server_.add_session(shared_from_this());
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
        auto wait = std::min<std::chrono::steady_clock::duration>(last_call_time,
                                                                  self->server_.options().grace);
        self->last_call_ = std::chrono::steady_clock::now() + wait;
        if (self->phase_ == phase::waiting || self->phase_ == phase::header) {
            self->deadline_.tighten(*self->last_call_);
        }
    });
}

//------------------------------------------------------------------------------
// Request intake

// Before the first request: a PROXY header, which only a trusted peer may send.
void http_session::read_proxy_header() {
    deadline_.arm(server_.options().header_timeout);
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
    start_request();
}

// A trusted peer that sent no PROXY header may name the client of each request
// in the last X-Forwarded-For hop; from other peers the field is only passed on.
void http_session::take_forwarded_client(const http::fields& fields) {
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

void http_session::start_request() {
    if (last_call_ && buffer_.size() == 0 && std::chrono::steady_clock::now() >= *last_call_) {
        return close(false);
    }
    begin_request();
    phase_ = phase::waiting;

    if (buffer_.size() > 0) {
        return read_header();  // a pipelined request is already here
    }
    // Nothing has arrived yet: an idle connection closes without an answer.
    deadline_.arm(first_request_ ? server_.options().header_timeout
                                 : server_.options().idle_timeout);
    if (last_call_) {
        deadline_.tighten(*last_call_);
    }
    socket_.async_read_some(
        buffer_.prepare(4096),
        beast::bind_front_handler(&http_session::on_first_bytes, shared_from_this()));
}

void http_session::begin_request() {
    // Nothing of the previous request may carry into this one.
    req_ = {};
    req_.log_entry.remote = remote_addr_;
    req_.client_addr = remote_addr_;
    req_.client_port = remote_port_;
    parser_.emplace();
    parser_->header_limit(header_limit);
    parser_->body_limit(server_.options().max_body);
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

void http_session::read_header() {
    phase_ = phase::header;
    begin_header();
    deadline_.arm(server_.options().header_timeout);
    if (last_call_) {
        deadline_.tighten(*last_call_);
    }
    parse_header();
}

void http_session::begin_header() {
    req_.header_bytes = 0;
    req_.log_entry.time = std::time(nullptr);
    req_.log_entry.started = std::chrono::steady_clock::now();
    req_.in_flight.emplace(server_.journal().metrics().requests_in_flight);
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
    if (unsigned refusal = request_refusal(parser_->get(), parser_->chunked())) {
        if (refusal == 204) {
            return respond_server_options();
        }
        return respond_error(refusal);
    }
    route();
}

void http_session::note_request_line() {
    auto& request = parser_->get();
    const unsigned sent = req_.sent_version != 0 ? req_.sent_version : request.version();
    req_.log_entry.method = std::string(request.method_string());
    req_.log_entry.request_line = std::string(request.method_string()) + " " +
                                  std::string(request.target()) + " HTTP/" +
                                  std::to_string(sent / 10) + "." + std::to_string(sent % 10);
}

void http_session::note_header() {
    auto& request = parser_->get();
    req_.version = request.version();
    req_.head = request.method() == http::verb::head;
    note_request_line();
    req_.log_entry.referer = std::string(request[http::field::referer]);
    req_.log_entry.user_agent = std::string(request[http::field::user_agent]);
    take_forwarded_client(request);
    req_.keep_alive = may_keep_alive(request);
    req_.chunked = parser_->chunked();
}

void http_session::route() {
    auto target = extension_host::parse_request_target(parser_->get().target());
    if (!target) {
        return respond_error(400);
    }
    std::optional<std::string> path_info;
    if (!target->escapes_root &&
        extension_host::match_mount(server_.options().mount, target->path, path_info)) {
        return handle_extension(std::move(*target), std::move(path_info));
    }
    if (server_.files() != nullptr && !target->escapes_root) {
        return handle_static(target->path);
    }
    respond_error(404);
}

void http_session::handle_extension(extension_host::request_target target,
                                    std::optional<std::string> path_info) {
    fill_request_info(std::move(target), std::move(path_info));

    phase_ = phase::body;
    body_rate_.start(std::chrono::steady_clock::now());
    auto& request = parser_->get();
    if (body_pending() && beast::iequals(request[http::field::expect], "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline_.arm(server_.options().send_timeout);
        return net::async_write(
            socket_, net::buffer(go_on.data(), go_on.size()),
            beast::bind_front_handler(&http_session::on_continue_sent, shared_from_this()));
    }
    read_ahead();
}

void http_session::fill_request_info(extension_host::request_target target,
                                     std::optional<std::string> path_info) {
    auto& request = parser_->get();
    auto& info = req_.info;
    info.method = std::string(request.method_string());
    info.query = std::move(target.query);
    info.path_info = std::move(path_info);
    info.content_type = std::string(request[http::field::content_type]);
    for (const auto& field : request) {
        info.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    info.protocol = req_.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    info.remote_addr = req_.client_addr;
    info.remote_port = req_.client_port;
    info.server_name = host_without_port(request[http::field::host]);
    if (info.server_name.empty()) {
        info.server_name = local_addr_;
    }
    info.server_port = local_port_;
    info.script_name = server_.options().mount;
    info.server_software = server_field();
    // Within max-body, which the parser holds below 4 GiB.
    info.total_bytes =
        req_.chunked ? 0 : static_cast<std::uint32_t>(parser_->content_length().value_or(0));
    if (!req_.chunked) {
        req_.preload.resize(
            std::min<std::size_t>(info.total_bytes, extension_host::read_ahead_limit));
    }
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
        return dispatch();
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

// Only with the read-ahead complete does the request take a place in the pool:
// a body that comes slowly holds no worker while it comes.
void http_session::dispatch() {
    auto place = server_.pool().try_reserve();
    if (!place) {
        return respond_error(503);
    }
    req_.ticket.emplace(std::move(*place));
    if (!server_.answers().has_room()) {
        return wait_for_room(std::chrono::steady_clock::now() + server_.options().send_timeout);
    }
    call_with_place();
}

// While the answers held fill the budget, a call waits in its queue place: the
// queue's bound stays, and no worker waits for the slow readers.
void http_session::wait_for_room(std::chrono::steady_clock::time_point until) {
    if (server_.answers().has_room()) {
        return call_with_place();
    }
    if (std::chrono::steady_clock::now() >= until || server_.stopping()) {
        req_.log_entry.host_cause = "answer-memory-full";
        return respond_error(503);
    }
    room_timer_.expires_after(room_poll);
    room_timer_.async_wait(
        beast::bind_front_handler(&http_session::on_room_timer, shared_from_this(), until));
}

void http_session::on_room_timer(std::chrono::steady_clock::time_point until, error_code ec) {
    if (ec || phase_ != phase::body) {
        return;
    }
    wait_for_room(until);
}

void http_session::call_with_place() {
    // What the module reads itself is counted from its call: the read-ahead earns
    // no time for a worker to wait.
    body_rate_.start(std::chrono::steady_clock::now());
    std::string buffered;
    if (req_.chunked) {
        req_.info.total_bytes = static_cast<std::uint32_t>(req_.whole_body.size());
        std::size_t head = std::min(req_.whole_body.size(), extension_host::read_ahead_limit);
        req_.preload.assign(req_.whole_body.begin(), req_.whole_body.begin() + head);
        buffered = req_.whole_body.substr(head);
        req_.whole_body.clear();
    }
    std::string_view body_start(reinterpret_cast<const char*>(req_.preload.data()),
                                req_.preload.size());
    if (refuses_listing(req_.info.method, req_.info.query, body_start)) {
        return respond_error(403);
    }
    if (server_.module().current()->waits_on_host()) {
        // Started in turn once fewer calls run than there are workers.
        req_.whole_body = std::move(buffered);
        auto later = [self = shared_from_this()] {
            net::post(self->socket_.get_executor(), [self] { self->call_on_loop(); });
        };
        if (server_.pool().enter_loop_call(std::move(later))) {
            call_on_loop();
        }
        return;
    }
    // A module that waits itself runs on a worker; the connection waits on its io
    // thread, and the rest of a body goes to the worker through the body bridge.
    std::shared_ptr<extension_host::body_source> rest;
    if (body_pending()) {
        rest = std::make_shared<body_bridge>(
            [weak = weak_from_this()](std::shared_ptr<body_read> read) {
                auto self = weak.lock();
                return self && self->start_module_read(std::move(read));
            },
            read_piece, server_.options().body_timeout + worker_wait_margin);
    }
    make_call(std::move(buffered), std::move(rest));
    phase_ = phase::dispatched;
    if (!body_pending()) {
        watch_client();
    }
    auto ticket = std::move(*req_.ticket);
    req_.ticket.reset();
    // Tracked work keeps the connection's io context running until it is back.
    auto work = net::prefer(socket_.get_executor(), net::execution::outstanding_work.tracked);
    server_.pool().submit(std::move(ticket), [self = shared_from_this(), call = req_.call, work] {
        self->run_extension(*call);
    });
}

// A request for the module's list of backends from a client outside --listing-from.
bool http_session::refuses_listing(std::string_view method, std::string_view query,
                                   std::string_view body_start) const {
    return !listing_allowed(server_.options().listing_from, req_.client_addr) &&
           names_listing(method, query, body_start);
}

void http_session::make_call(std::string buffered,
                             std::shared_ptr<extension_host::body_source> rest, bool on_loop) {
    req_.call = std::make_shared<extension_host::extension_call>(
        std::move(req_.info), std::move(req_.preload), std::move(buffered), std::move(rest),
        server_.options().max_response);
    req_.answer_room = std::make_shared<answer_budget::share>(server_.answers(), !on_loop);
    req_.call->set_output_room(req_.answer_room.get());
    req_.call->set_metrics(&server_.journal().metrics());
}

// On a worker.
DWORD http_session::call_module(extension_host::extension_call& call) {
    try {
        // The copy current at the call's start serves it to its end, across a reload.
        auto module = server_.module().current();
        call.note_socket_wait_asked(&module->waits_on_host_note());
        return module->http_extension_proc(call.block());
    } catch (...) {
        return HSE_STATUS_ERROR;
    }
}

void http_session::run_extension(extension_host::extension_call& call) {
    DWORD result = call_module(call);
    net::post(socket_.get_executor(), beast::bind_front_handler(&http_session::on_extension_done,
                                                                shared_from_this(), result));
}

void http_session::on_extension_done(DWORD result) {
    unwatch_client();
    auto call = std::move(req_.call);
    if (req_.body_timed_out) {
        req_.keep_alive = false;
        return respond_error(408);
    }
    respond(finish_call(result, *call));
}

// The answer for what the module did, and whether the connection carries on.
extension_host::assembled_response http_session::finish_call(DWORD result,
                                                             extension_host::extension_call& call) {
    // A body the module left unread stays on the connection; it cannot carry on.
    req_.keep_alive = req_.keep_alive && extension_host::extension_succeeded(result) &&
                      !body_pending() && !call.client_gone();
    req_.log_entry.log_parameter = call.log_parameter();
    if (!extension_host::extension_succeeded(result)) {
        req_.log_entry.host_cause = "module-error";
    }
    if (call.client_gone()) {
        req_.log_entry.host_cause = extension_host::client_closed_cause;
    }
    if (call.overflowed()) {
        req_.log_entry.host_cause = "answer-too-large";
        return extension_host::host_error_response(500);
    }
    if (call.room_refused()) {
        bool never_fits = req_.answer_room->refused() == answer_budget::refusal::too_large;
        req_.log_entry.host_cause = never_fits ? "answer-too-large" : "answer-memory-full";
        req_.answer_room.reset();
        return extension_host::host_error_response(never_fits ? 500 : 503);
    }
    auto response = extension_host::assemble_response(call.take_output());
    for (const std::string& note : response.notes) {
        std::fprintf(stderr, "vexu-httpd: the module's answer: %s\n", note.c_str());
    }
    return response;
}

void http_session::handle_static(const std::string& path) {
    auto method = parser_->get().method();
    if (method != http::verb::get && method != http::verb::head) {
        auto response = extension_host::host_error_response(405);
        response.fields.push_back({"Allow", "GET, HEAD"});
        return respond(std::move(response));
    }
    auto file = server_.files()->resolve(path);
    http::file_body::value_type body;
    error_code ec;
    if (file) {
        body.open(file->c_str(), beast::file_mode::scan, ec);
    }
    if (!file || ec) {
        return respond_error(404);
    }
    std::size_t size = static_cast<std::size_t>(body.size());
    auto content_type = content_type_for(*file);
    if (req_.head) {
        http::response<http::empty_body> response{http::status::ok, 11};
        response.set(http::field::content_type, content_type);
        response.content_length(size);
        return send(std::move(response), 0);
    }
    http::response<http::file_body> response{http::status::ok, 11};
    response.set(http::field::content_type, content_type);
    response.content_length(size);
    response.body() = std::move(body);
    send(std::move(response), size);
}

//------------------------------------------------------------------------------
// Body bytes from the connection

template <class Handler>
void http_session::read_body_some(void* data, std::size_t size, Handler&& handler) {
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    body_rate_.resume(std::chrono::steady_clock::now());
    arm_with_floor(server_.options().body_timeout, body_rate_);
    http::async_read_some(
        socket_, buffer_, *parser_,
        [self = shared_from_this(), size, handler = std::forward<Handler>(handler)](
            error_code ec, std::size_t) mutable {
            self->deadline_.disarm();
            auto& body = self->parser_->get().body();
            std::size_t got = size - body.size;
            // Time the module spends between its reads is not the client's.
            self->body_rate_.add(got);
            self->body_rate_.pause(std::chrono::steady_clock::now());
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

// On the module's thread, from the body bridge.
bool http_session::start_module_read(std::shared_ptr<body_read> read) {
    net::post(socket_.get_executor(),
              beast::bind_front_handler(&http_session::serve_module_read, shared_from_this(),
                                        std::move(read)));
    return true;
}

void http_session::serve_module_read(std::shared_ptr<body_read> read) {
    void* data = read->data.data();
    std::size_t size = read->data.size();
    read_for_module(data, size, [read](extension_host::body_source::result result) {
        read->complete(result.bytes, result.error);
    });
}

// The one reader of body bytes for a running call, on a worker or on the loop.
void http_session::read_for_module(void* data, std::size_t size,
                                   std::function<void(extension_host::body_source::result)> done) {
    if (phase_ != phase::dispatched || !req_.call) {
        return done({0, WSAECONNRESET});
    }
    if (!body_pending()) {
        return done({0, 0});
    }
    read_body_some(data, size,
                   [this, self = shared_from_this(), data, size, done = std::move(done)](
                       error_code ec, std::size_t got) mutable {
                       auto result = module_read_result(ec, got);
                       if (!result) {
                           return read_for_module(data, size, std::move(done));
                       }
                       done(*result);
                   });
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

//------------------------------------------------------------------------------
// A module call on the io thread, as a fiber (loop_call)

// The body's part past the read-ahead, if it was read whole, waits in whole_body.
void http_session::call_on_loop() {
    make_call(std::exchange(req_.whole_body, {}), body_pending() ? on_loop_.body() : nullptr, true);
    phase_ = phase::dispatched;
    if (!body_pending()) {
        watch_client();
    }
    on_loop_.start(*req_.call, [this, call = req_.call] { return call_module(*call); });
}

void http_session::call_ended(DWORD result) {
    server_.pool().leave_loop_call();
    on_extension_done(result);
}

//------------------------------------------------------------------------------
// Answers

void http_session::respond_error(unsigned status) {
    // After a request the host could not make sense of, what follows on the
    // connection cannot be trusted to start a request.
    bool request_was_sound = status == 403 || status == 404 || status == 405 || status == 503;
    req_.keep_alive = req_.keep_alive && request_was_sound && !body_pending();
    if (req_.log_entry.host_cause.empty()) {
        req_.log_entry.host_cause = extension_host::host_refusal_cause(status);
    }
    respond(extension_host::host_error_response(status));
}

// OPTIONS *: what the server as a whole offers.
void http_session::respond_server_options() {
    req_.keep_alive = may_keep_alive(parser_->get());
    extension_host::assembled_response answer;
    answer.status = 204;
    answer.reason = "No Content";
    answer.fields.push_back({"Allow", std::string(server_options_allow)});
    respond(std::move(answer));
}

void http_session::respond_read_error(error_code ec) {
    req_.keep_alive = false;
    if (auto status = read_error_status(ec)) {
        return respond_error(*status);
    }
    close(false);
}

void http_session::respond(extension_host::assembled_response assembled) {
    req_.ticket.reset();  // an unused worker place goes back at once
    auto response = make_response(std::move(assembled));
    send(std::move(response), req_.body_bytes);
}

http::response<answer_body> http_session::make_response(
    extension_host::assembled_response assembled) {
    http::response<answer_body> response;
    response.version(11);
    response.result(assembled.status);
    response.reason(assembled.reason);
    for (auto& field : assembled.fields) {
        response.insert(field.name, field.value);
    }
    req_.body_bytes = 0;
    if (extension_host::status_allows_body(assembled.status)) {
        response.content_length(assembled.body_size());
        if (!req_.head) {
            req_.body_bytes = assembled.body_size();
            response.body() = take_answer_body(assembled);
        }
    }
    return response;
}

void http_session::finish_fields(http::fields& fields) {
    fields.set(http::field::date, current_http_date());
    fields.set(http::field::server, server_field());
    // An unread body would be taken for the next request.
    if (server_.stopping() || body_pending()) {
        req_.keep_alive = false;
    }
    if (!req_.keep_alive) {
        fields.set(http::field::connection, "close");
    } else if (req_.version == 10) {
        fields.set(http::field::connection, "keep-alive");
    }
}

template <class Body>
void http_session::send(http::response<Body> response, std::size_t body_bytes) {
    phase_ = phase::sending;
    finish_fields(response.base());
    unsigned status = response.result_int();
    // The message and its serializer, which refers to it, live and go together.
    struct message_writer {
        explicit message_writer(http::response<Body> m)
            : message(std::move(m)), serializer(message) {}
        http::response<Body> message;
        http::serializer<false, Body> serializer;
    };
    auto writer = std::make_shared<message_writer>(std::move(response));
    req_.answer = writer;
    send_rate_.start(std::chrono::steady_clock::now());
    write_some(std::move(writer), status, body_bytes);
}

// The answer goes out piece by piece: each piece within the send timeout, and
// the whole at the minimum send rate once its grace has passed.
template <class Writer>
void http_session::write_some(std::shared_ptr<Writer> writer, unsigned status,
                              std::size_t body_bytes) {
    arm_with_floor(server_.options().send_timeout, send_rate_);
    auto& serializer = writer->serializer;
    http::async_write_some(
        socket_, serializer,
        beast::bind_front_handler(&http_session::on_write_some<Writer>, shared_from_this(),
                                  std::move(writer), status, body_bytes));
}

template <class Writer>
void http_session::on_write_some(std::shared_ptr<Writer> writer, unsigned status,
                                 std::size_t body_bytes, error_code ec, std::size_t bytes) {
    send_rate_.add(bytes);
    if (!ec && !writer->serializer.is_done()) {
        return write_some(std::move(writer), status, body_bytes);
    }
    on_write(status, body_bytes, ec, bytes);
}

void http_session::on_write(unsigned status, std::size_t body_bytes, error_code ec, std::size_t) {
    deadline_.disarm();
    // The answer's memory and its room in the budget go back now, not with the
    // next request.
    req_.answer.reset();
    req_.answer_room.reset();
    if (is_client_gone(ec)) {
        req_.log_entry.host_cause = extension_host::client_closed_cause;
    }
    log_request(status, ec ? 0 : body_bytes);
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
        return close(unread || status >= 400);
    }
    first_request_ = false;
    start_request();
}

void http_session::log_request(unsigned status, std::size_t body_bytes) {
    auto& entry = req_.log_entry;
    entry.status = status;
    entry.body_bytes = body_bytes;
    if (entry.time == 0) {
        entry.time = std::time(nullptr);
    }
    server_.journal().record(entry);
    req_.in_flight.reset();
}

//------------------------------------------------------------------------------
// The watch on a client whose request runs

// While the module runs and nothing more is to be read, a readable socket means
// the client closed or reset the connection, or sent its next request.
void http_session::watch_client() {
    if (watching_ || buffer_.size() > 0 || phase_ != phase::dispatched) {
        return;
    }
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       beast::bind_front_handler(&http_session::on_client_readable,
                                                 shared_from_this(), ++watch_generation_));
}

void http_session::on_client_readable(unsigned generation, error_code ec) {
    if (generation != watch_generation_) {
        return;
    }
    watching_ = false;
    if (ec || phase_ != phase::dispatched) {
        return;
    }
    switch (look_at_client(socket_.native_handle())) {
        case client_state::gone:
            if (req_.call) {
                req_.call->mark_client_gone();
            }
            break;
        case client_state::quiet:
            watch_client();  // woken for nothing
            break;
        case client_state::sent_more:
            break;
    }
}

void http_session::unwatch_client() {
    if (watching_) {
        watching_ = false;
        ++watch_generation_;
        error_code ignored;
        socket_.cancel(ignored);
    }
}

//------------------------------------------------------------------------------
// Closing

// A socket operation that failed for a reason other than the client leaving or
// a deadline is worth a line in the error log.
void http_session::fail(error_code ec, const char* operation) {
    if (is_client_gone(ec)) {
        return;
    }
    std::fprintf(stderr, "%s: %s %s:%u: %s\n", std::string(program_name).c_str(), operation,
                 remote_addr_.c_str(), static_cast<unsigned>(remote_port_), ec.message().c_str());
}

void http_session::arm_with_floor(std::chrono::steady_clock::duration pause,
                                  const rate_floor& floor) {
    deadline_.arm(pause);
    deadline_.tighten(floor.deadline());
}

void http_session::close(bool linger) {
    if (phase_ == phase::closing) {
        return;
    }
    phase_ = phase::closing;
    room_timer_.cancel();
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
