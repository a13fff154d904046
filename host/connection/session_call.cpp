// The module call: from the request's place in the queue and its wait for room
// among the answers, to the call on the io thread or on a worker, to the answer
// made of what the module did. On the io loop, but for call_module and what the
// body bridge runs, which are the module's thread's.
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cerrno>
#include <cstdio>

#include "extension_host/request_outcome.h"
#include "host/connection/listing_guard.h"
#include "host/connection/session_parts.h"

namespace vexu::host {

using namespace session_parts;

namespace {

// A worker waiting for body bytes gives up a little after the connection's own
// deadline, in case the io threads have been stopped.
constexpr auto worker_wait_margin = std::chrono::seconds(5);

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

void http_session::fill_request_info(extension_request request) {
    auto& header = parser_->get();
    auto& info = req_.info;
    info.method.assign(header.method_string());
    info.query = std::move(request.target.query);
    info.path_info = std::move(request.path_info);
    // info is fresh: its strings are empty and its protocol HTTP/1.1.
    if (!req_.fields.content_type.empty()) {
        info.content_type.assign(req_.fields.content_type);
    }
    info.headers.reserve(static_cast<std::size_t>(std::distance(header.begin(), header.end())));
    for (const auto& field : header) {
        info.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    if (req_.version == 10) {
        info.protocol = "HTTP/1.0";
    }
    info.remote_addr = req_.client_addr;
    info.remote_port = req_.client_port;
    info.server_name = host_without_port(req_.fields.host);
    if (info.server_name.empty()) {
        info.server_name = local_addr_;
    }
    info.server_port = local_port_;
    info.script_name = host_.options().mount;
    info.server_software = server_field();
    // Within max-body, which the parser holds below 4 GiB.
    info.total_bytes =
        req_.chunked ? 0 : static_cast<std::uint32_t>(parser_->content_length().value_or(0));
    if (!req_.chunked) {
        req_.preload.resize(
            std::min<std::size_t>(info.total_bytes, extension_host::read_ahead_limit));
    }
}

// Only with the read-ahead complete does the request take a place in the pool:
// a body that comes slowly holds no worker while it comes.
void http_session::take_place() {
    auto place = host_.pool().try_reserve();
    if (!place) {
        return respond_error(503);
    }
    req_.ticket.emplace(std::move(*place));
    owner_.wait_for_turn();
    if (!host_.answers().has_room()) {
        return wait_for_room(host_clock::now() + host_.options().send_timeout);
    }
    call_with_place();
}

// While the answers held fill the budget, a call waits in its queue place until
// the budget says room came back, the limit passes or the host stops: the
// queue's bound stays, and no worker waits for the slow readers. The budget
// holds the wake weakly; the timer holds the connection.
void http_session::wait_for_room(host_clock::time_point until) {
    room_until_ = until;
    unsigned wait = ++room_generation_;
    room_timer_.expires_at(until);
    room_timer_.async_wait([self = shared_from_this(), wait](error_code ec) {
        if (!ec) {
            self->on_room(wait);
        }
    });
    ask_for_room(wait);
}

// The wake may come on the thread that gave room back: it only posts.
void http_session::ask_for_room(unsigned wait) {
    host_.answers().when_room([weak = weak_from_this(), wait] {
        if (auto self = weak.lock()) {
            auto executor = self->socket_.get_executor();
            net::post(executor, [self = std::move(self), wait] { self->on_room(wait); });
        }
    });
}

void http_session::on_room(unsigned wait) {
    if (!room_until_ || wait != room_generation_) {
        return;  // a wait that ended before
    }
    bool room = host_.answers().has_room();
    if (!room && host_clock::now() < *room_until_ && !host_.stopping()) {
        return ask_for_room(wait);  // another call took the room first
    }
    room_until_.reset();
    room_timer_.cancel();
    if (!room) {
        req_.log_entry.host_cause = "answer-memory-full";
        return respond_error(503);
    }
    call_with_place();
}

void http_session::call_with_place() {
    // What the module reads itself is counted from its call: the read-ahead earns
    // no time for a worker to wait.
    body_rate_.start(host_clock::now());
    std::string buffered;
    if (req_.chunked) {
        req_.info.total_bytes = static_cast<std::uint32_t>(req_.whole_body.size());
        std::size_t head = std::min(req_.whole_body.size(), extension_host::read_ahead_limit);
        req_.preload.assign(req_.whole_body.begin(), req_.whole_body.begin() + head);
        buffered = req_.whole_body.substr(head);
        req_.whole_body.clear();
    }
    if (refuses_listing()) {
        return respond_error(403);
    }
    auto module = host_.module().current();
    if (!module->waits_on_host()) {
        return call_on_worker(std::move(buffered));
    }
    // Started in turn once fewer calls run than there are workers; one that
    // starts now is served by the copy just looked at, one that waits by the
    // copy current when its turn comes.
    req_.whole_body = std::move(buffered);
    auto later = [self = shared_from_this()] {
        net::post(self->socket_.get_executor(), [self] { self->call_on_loop(); });
    };
    if (host_.pool().enter_loop_call(std::move(later))) {
        req_.module = std::move(module);
        call_on_loop();
    }
}

// A request for the module's list of backends from a client outside --listing-from.
bool http_session::refuses_listing() const {
    std::string_view body_start(reinterpret_cast<const char*>(req_.preload.data()),
                                req_.preload.size());
    return !listing_allowed(host_.options().listing_from, req_.client_addr) &&
           names_listing(req_.info.method, req_.info.query, body_start);
}

void http_session::make_call(std::string buffered,
                             std::shared_ptr<extension_host::body_source> rest, bool on_loop) {
    req_.call = std::make_shared<extension_host::extension_call>(
        std::move(req_.info), std::move(req_.preload), std::move(buffered), std::move(rest),
        host_.options().max_response);
    // A call on the loop never waits for room: it would hold up the whole thread.
    const auto wait_limit =
        on_loop ? answer_budget::duration::zero() : host_.options().send_timeout;
    req_.answer_room = std::make_shared<answer_budget::share>(host_.answers(), wait_limit);
    req_.call->set_output_room(req_.answer_room.get());
    req_.call->set_metrics(&host_.journal().metrics());
}

// Its turn has come. The body's part past the read-ahead, if it was read whole,
// waits in whole_body.
void http_session::call_on_loop() {
    if (!owner_.call_on_fiber()) {
        host_.pool().leave_loop_call();  // closed meanwhile: the turn passes on
        return;
    }
    make_call(std::exchange(req_.whole_body, {}), body_pending() ? on_loop_.body() : nullptr, true);
    if (!body_pending()) {
        watch_client();
    }
    if (!req_.module) {
        req_.module = host_.module().current();
    }
    on_loop_.start(req_.call, [this](extension_host::extension_call& call) {
        return call_module(std::exchange(req_.module, {}), call);
    });
}

void http_session::call_ended(DWORD result) {
    host_.pool().leave_loop_call();
    on_extension_done(result);
}

// A module that waits itself runs on a worker; the connection waits on its io
// thread, and the rest of a body goes to the worker through the body bridge.
void http_session::call_on_worker(std::string buffered) {
    owner_.call_on_worker();
    std::shared_ptr<extension_host::body_source> rest;
    if (body_pending()) {
        rest = std::make_shared<body_bridge>(
            // On the worker.
            [weak = weak_from_this()](std::shared_ptr<body_read> read) {
                auto self = weak.lock();
                if (!self) {
                    return false;
                }
                auto executor = self->socket_.get_executor();
                net::post(executor, beast::bind_front_handler(&http_session::serve_module_read,
                                                              std::move(self), std::move(read)));
                return true;
            },
            read_piece, host_.options().body_timeout + worker_wait_margin, &host_.pool());
    }
    make_call(std::move(buffered), std::move(rest), false);
    if (!body_pending()) {
        watch_client();
    }
    auto ticket = std::move(*req_.ticket);
    req_.ticket.reset();
    // Tracked work keeps the connection's io context running until it is back.
    auto work = net::prefer(socket_.get_executor(), net::execution::outstanding_work.tracked);
    host_.pool().submit(std::move(ticket), [self = shared_from_this(), call = req_.call, work] {
        // The copy current at the call's start serves it to its end, across a reload.
        DWORD result = call_module(self->host_.module().current(), *call);
        net::post(work, beast::bind_front_handler(&http_session::on_extension_done, self, result));
    });
}

void http_session::serve_module_read(std::shared_ptr<body_read> read) {
    void* data = read->data.data();
    std::size_t size = read->data.size();
    if (owner_.in_call() && req_.call && body_pending() && nothing_to_read_now()) {
        read->waits_for_client();
    }
    read_for_module(data, size, [read](extension_host::body_source::result result) {
        read->complete(result.bytes, result.error);
    });
}

// On the module's thread: a worker, or the call's fiber.
DWORD http_session::call_module(std::shared_ptr<extension_host::extension_module> module,
                                extension_host::extension_call& call) {
    try {
        call.note_socket_wait_asked(&module->waits_on_host_note());
        return module->http_extension_proc(call.block());
    } catch (...) {
        return HSE_STATUS_ERROR;
    }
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
    req_.log_entry.log_parameter = call.take_log_parameter();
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

// While the module runs and nothing more is to be read, a readable socket means
// the client closed or reset the connection, or sent its next request.
void http_session::watch_client() {
    if (watching_ || buffer_.size() > 0 || !owner_.in_call()) {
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
    if (ec || !owner_.in_call()) {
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

}  // namespace vexu::host
