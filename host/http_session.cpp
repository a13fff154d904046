/*
 * Serves one client connection as a chain of asynchronous steps: take in a header, pick the
 * extension or the static files, answer, then start again on the same connection or close. The
 * steps run on the socket's executor and share phase_, parser_, buffer_ and one deadline. A module
 * call leaves that executor for a pool worker; its result and its body reads are posted back, so
 * session state is touched on the io side. Handlers hold the session by shared_ptr, which keeps it
 * alive while an operation is pending, whereas the timer and the module's body source hold it
 * weakly.
 */
#include "host/http_session.h"

#include <cctype>

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "extension_host/request_outcome.h"
#include "host/http_server.h"

namespace vexu::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Used twice: as the parser's own limit and in parse_header's count over several reads. Crossing
// it is answered with 431.
constexpr std::size_t header_limit = 16 * 1024;
// Body bytes read for the module in one go, from the connection or for a chunked body.
constexpr std::size_t read_piece = 64 * 1024;
// How long a closing connection's unread input is drained, so that the client
// sees the answer rather than a reset.
constexpr auto linger_time = std::chrono::seconds(2);
// A worker waiting for body bytes gives up a little after the connection's own
// deadline, in case the io threads have been stopped.
constexpr auto worker_wait_margin = std::chrono::seconds(5);

// Errors after which no answer is worth sending. operation_aborted is among them, and a missed
// deadline shows up as that same code, so callers test for a timeout first; otherwise a 408 would
// turn into a silent close.
bool is_client_gone(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::broken_pipe || ec == net::error::connection_aborted ||
           ec == net::error::operation_aborted || ec == net::error::bad_descriptor;
}

}  // namespace

std::string address_text(const net::ip::address& address) {
    // An IPv4 client accepted on an IPv6 socket appears as a v4-mapped address. It is written in
    // plain dotted form, so that the log and the module see one spelling for it.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// Builds the fixed-format HTTP date from its own English tables, so the result does not depend on
// the process locale. gmtime_r fills a local tm and thus suits several io threads at once.
std::string http_date(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // tm_mon counts from 0 and indexes the table directly, while tm_year counts from 1900, so 100
    // prints as 2000. The modulo keeps both table indexes in range.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7],
                  utc.tm_mday, months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// A Host value is an authority without user info: registered-name or IP-literal
// characters and an optional port. Empty is allowed.
bool valid_host_value(std::string_view host) {
    for (char c : host) {
        // isalnum is undefined for negative values other than EOF, and a plain char above 127 may
        // be negative, hence the cast.
        const auto u = static_cast<unsigned char>(c);
        const bool ok = std::isalnum(u) != 0 ||
                        std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Cuts the port off a Host value. "[::1]:8080" has its bracket closed at index 4, so substr(1, 3)
// gives "::1"; "host:80" is cut at index 4 and gives "host". Without a colon find returns npos and
// the whole text is kept, and an empty value stays empty.
std::string host_without_port(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        return std::string(close == std::string_view::npos ? host.substr(1)
                                                           : host.substr(1, close - 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

//------------------------------------------------------------------------------

// One ReadClient call handed to the io side, and its outcome.
struct http_session::body_read {
    // The buffer belongs to this object, not to the module. A read that ends after the worker has
    // given up then still writes into live memory, because the pending handler shares ownership.
    explicit body_read(std::size_t size) : data(size) {}
    std::vector<char> data;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::size_t bytes = 0;
    int error = 0;

    // Called on the io side to publish the outcome. bytes and error are set under the same lock as
    // done, so a worker that sees done also sees both; the notify comes after unlocking so that
    // the woken worker need not wait for the mutex.
    void complete(std::size_t n, int e) {
        {
            std::lock_guard lock(mutex);
            bytes = n;
            error = e;
            done = true;
        }
        done_signal.notify_one();
    }
};

// ReadClient's way to the connection: the worker posts a read to the strand and
// waits for it. It holds the session weakly, so that no cycle keeps it alive.
class http_session::connection_body : public body_source {
  public:
    connection_body(std::weak_ptr<http_session> session, std::chrono::seconds timeout)
        : session_(std::move(session)), timeout_(timeout) {}

    // Runs on the worker thread and blocks it until the io side completes the request. One call
    // gives at most read_piece bytes: a request for 200 KiB returns 64 KiB or less, and the caller
    // has to ask again for the rest.
    result read(void* buffer, std::size_t size) override {
        auto session = session_.lock();
        if (!session) {
            return {0, WSAECONNRESET};
        }
        auto request = std::make_shared<body_read>(std::min(size, read_piece));
        // The executor is copied out first, because the next statement moves the session pointer
        // into the handler. After that the waiting worker holds no reference to the session
        // through this call.
        auto executor = session->socket_.get_executor();
        net::post(executor, [session = std::move(session), request]() mutable {
            session->read_body_for_module(std::move(request));
        });
        std::unique_lock lock(request->mutex);
        // The predicate covers a completion that arrives before the wait begins as well as
        // spurious wakeups. The connection's own body deadline normally ends the read first, and
        // this longer wait is the fallback.
        if (!request->done_signal.wait_for(lock, timeout_ + worker_wait_margin,
                                           [&] { return request->done; })) {
            return {0, WSAETIMEDOUT};
        }
        std::memcpy(buffer, request->data.data(), request->bytes);
        return {request->bytes, request->error};
    }

  private:
    std::weak_ptr<http_session> session_;
    std::chrono::seconds timeout_;
};

//------------------------------------------------------------------------------

http_session::http_session(tcp::socket socket, http_server& server)
    : server_(server),
      open_(server.journal().metrics().connections_open),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()) {
    // A plain statistic that orders no other memory, so relaxed is enough.
    server_.journal().metrics().connections_accepted.fetch_add(1, std::memory_order_relaxed);
    error_code ec;
    // The peer may be gone already, in which case the lookup fails. The error_code overload keeps
    // that from throwing, and the address fields are left as they were.
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
        remote_addr_ = address_text(remote.address());
        remote_port_ = remote.port();
    }
    auto local = socket_.local_endpoint(ec);
    if (!ec) {
        local_addr_ = address_text(local.address());
        local_port_ = local.port();
    }
}

http_session::~http_session() {
    server_.remove_session(this);
}

// Needs the session to be owned by a shared_ptr already, which is why this work is not in the
// constructor. The session is registered before its first step is started.
void http_session::start() {
    server_.add_session(shared_from_this());
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->start_request(); });
}

// Closes the connection only between requests or while a header is coming in. A request further
// along runs to its answer, and finish_fields and send then see stopping() and end the connection.
// The post moves the phase check onto the socket's executor, where phase_ is changed.
void http_session::stop() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->phase_ == phase::waiting || self->phase_ == phase::header) {
            self->close(false);
        }
    });
}

//------------------------------------------------------------------------------
// Request intake

void http_session::start_request() {
    // Also reached from send after an answer, so a kept connection ends here once the server is
    // stopping.
    if (server_.stopping()) {
        return close(false);
    }
    // Everything belonging to the previous request is dropped here. buffer_ is deliberately not:
    // it may hold the start of the next request, read together with the last one.
    call_.reset();
    ticket_.reset();
    preload_.clear();
    preload_filled_ = 0;
    whole_body_.clear();
    body_timed_out_ = false;
    log_entry_ = access_entry{};
    in_flight_.reset();
    log_entry_.remote = remote_addr_;
    // A parser handles a single message, so each request gets a new one and its limits have to be
    // set again.
    parser_.emplace();
    parser_->header_limit(header_limit);
    parser_->body_limit(server_.options().max_body);
    phase_ = phase::waiting;

    if (buffer_.size() > 0) {
        return read_header();  // a pipelined request is already here
    }
    // Nothing has arrived yet: an idle connection closes without an answer.
    arm(first_request_ ? server_.options().header_timeout : server_.options().idle_timeout);
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                                self->disarm();
                                if (ec) {
                                    return self->close(false);
                                }
                                self->buffer_.commit(n);
                                self->read_header();
                            });
}

void http_session::read_header() {
    phase_ = phase::header;
    header_bytes_ = 0;
    log_entry_.time = std::time(nullptr);
    // The request counts from its first byte, not from when the connection became idle, so waiting
    // time between requests stays out of the log's timing.
    log_entry_.started = std::chrono::steady_clock::now();
    in_flight_.emplace(server_.journal().metrics().requests_in_flight);
    // One deadline for the whole header. parse_header does not arm again after a read, so a client
    // sending a few bytes at a time cannot stretch it.
    arm(server_.options().header_timeout);
    parse_header();
}

// Feeds the parser what has arrived, and reads more until the header is complete.
// The size limit is kept here over the whole header: the parser's own limit
// applies to what it is given at once.
void http_session::parse_header() {
    error_code ec;
    // put() stops at the end of the header, so body bytes stay in buffer_ for the later body
    // reads. need_more only says that the header is still incomplete and is cleared below.
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    header_bytes_ += used;
    if (ec == http::error::need_more) {
        ec = {};
    }
    // While the header is unfinished, bytes the parser has not consumed count too: 12000 consumed
    // and 5000 waiting make 17000, over 16384, and the request is refused. Once it is finished,
    // what remains in buffer_ may be body and is left out.
    if (!ec && (header_bytes_ > header_limit ||
                (!parser_->is_header_done() && header_bytes_ + buffer_.size() > header_limit))) {
        ec = http::error::header_limit;
    }
    if (ec || parser_->is_header_done()) {
        disarm();
        return on_header(ec);
    }
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code read_ec, std::size_t n) {
                                // The client closed before completing a header: there is no
                                // request to answer or log. Other read errors, a missed deadline
                                // among them, go through on_header.
                                if (read_ec == net::error::eof) {
                                    self->disarm();
                                    return self->close(false);
                                }
                                if (read_ec) {
                                    self->disarm();
                                    return self->on_header(read_ec);
                                }
                                self->buffer_.commit(n);
                                self->parse_header();
                            });
}

// Turns a finished or failed header into an answer or a handler. keep_alive_ starts as false, so
// the refusals before the request's own wish is read close the connection.
void http_session::on_header(error_code ec) {
    keep_alive_ = false;
    if (parser_->is_header_done() || ec == http::error::body_limit) {
        // Also for a request refused for its header (a body over the limit).
        auto& request = parser_->get();
        log_entry_.method = std::string(request.method_string());
        log_entry_.request_line =
            std::string(request.method_string()) + " " + std::string(request.target()) + " HTTP/" +
            std::to_string(request.version() / 10) + "." + std::to_string(request.version() % 10);
    }
    if (ec) {
        // Has to come before is_client_gone, which would also match the operation_aborted left by
        // an expired deadline.
        if (timed_out(ec)) {
            return respond_error(408);
        }
        if (ec == http::error::header_limit) {
            return respond_error(431);
        }
        if (ec == http::error::body_limit) {
            return respond_error(413);
        }
        if (is_client_gone(ec)) {
            return close(false);
        }
        return respond_error(400);
    }

    auto& request = parser_->get();
    version_ = request.version();
    head_ = request.method() == http::verb::head;
    log_entry_.referer = std::string(request[http::field::referer]);
    log_entry_.user_agent = std::string(request[http::field::user_agent]);

    // The parser takes HTTP/1.0 and HTTP/1.1 only. A transfer coding that the
    // parser does not frame as chunked ("gzip", "chunked, chunked") leaves the
    // body's length unknown: refusing it keeps both sides framing alike.
    auto hosts = request.count(http::field::host);
    const bool has_transfer_encoding = request.count(http::field::transfer_encoding) != 0;
    // HTTP/1.1 requires exactly one Host field; HTTP/1.0 may leave it out, but two are refused in
    // either version.
    if ((version_ == 11 && hosts != 1) || hosts > 1 ||
        !valid_host_value(request[http::field::host]) ||
        (has_transfer_encoding && !parser_->chunked())) {
        return respond_error(400);
    }
    keep_alive_ = request.keep_alive();
    chunked_ = parser_->chunked();
    // An HTTP/1.0 peer may not know chunked framing; what follows such a body on
    // the connection is not trusted.
    if (version_ == 10 && has_transfer_encoding) {
        keep_alive_ = false;
    }

    auto expect = request[http::field::expect];
    // "100-continue" is the one expectation supported, compared without regard to case. Since the
    // client may or may not send its body after the refusal, the connection is not kept.
    if (!expect.empty() && !beast::iequals(expect, "100-continue")) {
        keep_alive_ = false;
        return respond_error(417);
    }
    auto target = parse_request_target(request.target());
    if (!target) {
        return respond_error(400);
    }
    std::optional<std::string> path_info;
    // The mount is tried before the static files, so it wins where both could serve a path. A
    // target that climbs above the root reaches neither and ends at the 404.
    if (!target->escapes_root && match_mount(server_.options().mount, target->path, path_info)) {
        return handle_extension(std::move(*target), std::move(path_info));
    }
    if (server_.files() != nullptr && !target->escapes_root) {
        return handle_static(target->path);
    }
    respond_error(404);
}

void http_session::handle_extension(request_target target, std::optional<std::string> path_info) {
    ticket_.reset();
    // The worker place is taken before any body is read, so a full pool answers 503 without
    // receiving the body first. ticket_ holds the place during the read-ahead; dispatch hands it
    // to the pool, while respond and close give it back.
    if (auto place = server_.pool().try_reserve()) {
        ticket_.emplace(std::move(*place));
    } else {
        return respond_error(503);
    }
    auto& request = parser_->get();
    // The values are copied into strings, because info_ moves on to the call and must not depend
    // on the parser's storage.
    info_ = request_info{};
    info_.method = std::string(request.method_string());
    info_.query = std::move(target.query);
    info_.path_info = std::move(path_info);
    info_.content_type = std::string(request[http::field::content_type]);
    for (const auto& field : request) {
        // Repeated fields stay separate entries, in the order in which the parser yields them.
        info_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    info_.protocol = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
    info_.remote_addr = remote_addr_;
    info_.remote_port = remote_port_;
    info_.server_name = host_without_port(request[http::field::host]);
    // Happens with an HTTP/1.0 request without Host, or with an empty Host value, which
    // valid_host_value accepts.
    if (info_.server_name.empty()) {
        info_.server_name = local_addr_;
    }
    info_.server_port = local_port_;
    info_.script_name = server_.options().mount;
    info_.server_software = std::string(program_name) + "/" + std::string(program_version);
    // Within max-body, which the parser holds below 4 GiB.
    info_.total_bytes =
        chunked_ ? 0 : static_cast<std::uint32_t>(parser_->content_length().value_or(0));
    if (!chunked_) {
        // Sized in advance to the part that is read before the call. A longer body leaves its
        // remainder on the connection, where the module fetches it through connection_body.
        preload_.resize(std::min<std::size_t>(info_.total_bytes, read_ahead_limit));
    }

    phase_ = phase::body;
    if (body_pending() && beast::iequals(request[http::field::expect], "100-continue")) {
        // Static storage, because the write is asynchronous and reads the text after this function
        // has returned.
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        arm(server_.options().send_timeout);
        return net::async_write(socket_, net::buffer(go_on.data(), go_on.size()),
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    self->disarm();
                                    if (ec) {
                                        return self->close(false);
                                    }
                                    self->read_ahead();
                                });
    }
    read_ahead();
}

// Reads the body up to the read-ahead before the module is called; a chunked
// body, whose length is known only at its end, is read whole.
void http_session::read_ahead() {
    // Ends the loop made by the callback below: either the body is complete, or a body of known
    // length has filled its preload.
    if (!body_pending() || (!chunked_ && preload_filled_ == preload_.size())) {
        return dispatch();
    }
    void* data = nullptr;
    std::size_t size = 0;
    if (chunked_) {
        // Grows by a full piece and is trimmed after the read: with 1000 bytes received, 65536 -
        // 1000 = 64536 are cut off again. The resize may move the string, which is harmless
        // because no read is pending at this point.
        whole_body_.resize(whole_body_.size() + read_piece);
        data = whole_body_.data() + whole_body_.size() - read_piece;
        size = read_piece;
    } else {
        data = preload_.data() + preload_filled_;
        size = preload_.size() - preload_filled_;
    }
    read_body_some(data, size, [this, size](error_code ec, std::size_t got) {
        if (chunked_) {
            whole_body_.resize(whole_body_.size() - (size - got));
        } else {
            preload_filled_ += got;
        }
        if (ec) {
            // After a failed body read the position in the stream is unknown, so no further
            // request can follow on this connection.
            keep_alive_ = false;
            if (ec == beast::error::timeout) {
                return respond_error(408);
            }
            if (ec == http::error::body_limit) {
                return respond_error(413);
            }
            if (is_client_gone(ec)) {
                return close(false);
            }
            return respond_error(400);
        }
        read_ahead();
    });
}

// Hands the request to a worker. Afterwards the session waits in phase dispatched for
// on_extension_done, serving body reads or watching the client meanwhile.
void http_session::dispatch() {
    std::string buffered;
    if (chunked_) {
        info_.total_bytes = static_cast<std::uint32_t>(whole_body_.size());
        // A chunked body is already in memory: the part up to read_ahead_limit becomes the preload
        // and the remainder goes along as buffered, so such a call gets no connection source.
        std::size_t head = std::min(whole_body_.size(), read_ahead_limit);
        preload_.assign(whole_body_.begin(), whole_body_.begin() + head);
        buffered = whole_body_.substr(head);
        whole_body_.clear();
    }
    std::shared_ptr<body_source> rest;
    if (body_pending()) {
        rest = std::make_shared<connection_body>(weak_from_this(), server_.options().body_timeout);
    }
    call_ =
        std::make_shared<extension_call>(std::move(info_), std::move(preload_), std::move(buffered),
                                         std::move(rest), server_.options().max_response);
    phase_ = phase::dispatched;
    // Tracked work keeps the io threads running until the answer is posted back.
    auto work =
        net::prefer(server_.io_context().get_executor(), net::execution::outstanding_work.tracked);
    // The job owns a reference to the call, so the block given to the module stays valid while it
    // runs, whatever happens to call_.
    server_.pool().submit(std::move(*ticket_), [self = shared_from_this(), call = call_, work] {
        DWORD result = HSE_STATUS_ERROR;
        try {
            result = self->server_.module().http_extension_proc(call->block());
        } catch (...) {
            result = HSE_STATUS_ERROR;
        }
        net::post(self->socket_.get_executor(),
                  [self, result] { self->on_extension_done(result); });
    });
    ticket_.reset();
    // With body bytes still to come, a readable socket would say nothing about the client leaving.
    // The watch then starts in read_body_for_module, once the last byte has been read.
    if (!body_pending()) {
        watch_client();
    }
}

// Back on the socket's executor with the module's result. The watch ends first, because its
// cancel() hits whatever is pending on the socket and would otherwise also abort the write of the
// answer.
void http_session::on_extension_done(DWORD result) {
    unwatch_client();
    auto call = std::move(call_);
    // A body that came too slowly decides the answer: 408 is sent whatever the module returned or
    // wrote.
    if (body_timed_out_) {
        keep_alive_ = false;
        return respond_error(408);
    }
    bool succeeded = extension_succeeded(result);
    // A body the module left unread stays on the connection; it cannot carry on.
    keep_alive_ = keep_alive_ && succeeded && !body_pending() && !call->client_gone();
    log_entry_.log_parameter = call->log_parameter();
    if (!succeeded) {
        log_entry_.host_cause = "module-error";
    }
    // The output is incomplete once the limit was exceeded, so a 500 replaces it instead of
    // sending a part.
    if (call->overflowed()) {
        log_entry_.host_cause = "answer-too-large";
        return respond(host_error_response(500));
    }
    respond(assemble_response(call->take_output()));
}

void http_session::handle_static(const std::string& path) {
    auto method = parser_->get().method();
    // Other methods get a 405, and the Allow field names the two that work.
    if (method != http::verb::get && method != http::verb::head) {
        auto response = host_error_response(405);
        response.fields.push_back({"Allow", "GET, HEAD"});
        return respond(std::move(response));
    }
    auto file = server_.files()->resolve(path);
    http::file_body::value_type body;
    error_code ec;
    if (file) {
        body.open(file->c_str(), beast::file_mode::scan, ec);
    }
    // A path that does not resolve and a file that cannot be opened look the same to the client.
    if (!file || ec) {
        return respond_error(404);
    }
    std::size_t size = static_cast<std::size_t>(body.size());
    auto content_type = content_type_for(*file);
    // HEAD gets the fields of the GET answer, length included, but no body, and so 0 body bytes
    // are logged.
    if (head_) {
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
    // Lends the caller's memory to the parser for one read; it must stay valid until the handler
    // runs. The handler may capture a bare this, because the wrapper around it holds the session.
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    arm(server_.options().body_timeout);
    http::async_read_some(
        socket_, buffer_, *parser_,
        [self = shared_from_this(), size, handler = std::forward<Handler>(handler)](
            error_code ec, std::size_t) mutable {
            self->disarm();
            auto& body = self->parser_->get().body();
            // body.size has become the room left over: 65536 offered and 64036 left means 1500
            // bytes received. The pointer is then cleared, so the parser keeps no hold on the
            // caller's memory.
            std::size_t got = size - body.size;
            body.data = nullptr;
            body.size = 0;
            // need_buffer means that the offered memory is full, which is a success here.
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            // Translated while deadline_passed_ still belongs to this read; the next arm() resets
            // it. Handlers can then tell a timeout from a client that went away.
            if (self->timed_out(ec)) {
                ec = beast::error::timeout;
            }
            handler(ec, got);
        });
}

// Runs on the io side for a waiting worker, and its paths end in complete() or in another round. A
// read that arrives when no call is running is refused as a reset; at the end of the body the
// answer is 0 bytes without an error.
void http_session::read_body_for_module(std::shared_ptr<body_read> read) {
    if (phase_ != phase::dispatched || !call_) {
        return read->complete(0, WSAECONNRESET);
    }
    if (!body_pending()) {
        return read->complete(0, 0);
    }
    read_body_some(read->data.data(), read->data.size(),
                   [this, read](error_code ec, std::size_t got) {
                       if (ec) {
                           if (ec == beast::error::timeout) {
                               // Remembered for on_extension_done, which answers 408 once the
                               // module has returned. The worker only gets the error code, and no
                               // answer is sent while the module still runs.
                               body_timed_out_ = true;
                               return read->complete(0, WSAETIMEDOUT);
                           }
                           if (call_) {
                               call_->mark_client_gone();
                           }
                           return read->complete(0, WSAECONNRESET);
                       }
                       if (got == 0 && body_pending()) {
                           return read_body_for_module(read);  // framing bytes only
                       }
                       if (!body_pending()) {
                           watch_client();
                       }
                       read->complete(got, 0);
                   });
}

//------------------------------------------------------------------------------
// Answers

void http_session::respond_error(unsigned status) {
    // After a request the host could not make sense of, what follows on the
    // connection cannot be trusted to start a request.
    bool request_was_sound = status == 404 || status == 405 || status == 503;
    // A 404 for a GET can leave the connection open, while a 503 for a request with an unread body
    // closes it. The connection is never kept where keep_alive_ was already false.
    keep_alive_ = keep_alive_ && request_was_sound && !body_pending();
    log_entry_.host_cause = host_refusal_cause(status);
    respond(host_error_response(status));
}

void http_session::respond(assembled_response assembled) {
    ticket_.reset();  // an unused worker place goes back at once
    http::response<http::string_body> response;
    response.version(11);
    response.result(assembled.status);
    response.reason(assembled.reason);
    for (auto& field : assembled.fields) {
        // insert rather than set, so repeated fields such as Set-Cookie all survive.
        response.insert(field.name, field.value);
    }
    std::size_t body_bytes = 0;
    if (status_allows_body(assembled.status)) {
        // Set after the copied fields, so that the real length replaces any Content-Length among
        // them. For HEAD a body of 120 bytes is announced as 120 but not sent. Statuses without a
        // body get no length here.
        response.content_length(assembled.body.size());
        if (!head_) {
            body_bytes = assembled.body.size();
            response.body() = std::move(assembled.body);
        }
    }
    send(std::move(response), body_bytes);
}

// Makes the final decision on keep_alive_ before the header is written, so that the Connection
// field matches what send does afterwards.
void http_session::finish_fields(http::fields& fields) {
    fields.set(http::field::date, http_date(std::time(nullptr)));
    fields.set(http::field::server, std::string(program_name) + "/" + std::string(program_version));
    // An unread body would be taken for the next request.
    if (server_.stopping() || body_pending()) {
        keep_alive_ = false;
    }
    if (!keep_alive_) {
        fields.set(http::field::connection, "close");
    } else if (version_ == 10) {
        // HTTP/1.1 connections persist by default, but an HTTP/1.0 client has to be told.
        fields.set(http::field::connection, "keep-alive");
    }
}

template <class Body>
void http_session::send(http::response<Body> response, std::size_t body_bytes) {
    phase_ = phase::sending;
    finish_fields(response.base());
    unsigned status = response.result_int();
    // async_write keeps only a reference to the message, so the handler shares ownership until the
    // write is over.
    auto message = std::make_shared<http::response<Body>>(std::move(response));
    arm(server_.options().send_timeout);
    http::async_write(
        socket_, *message,
        [self = shared_from_this(), message, status, body_bytes](error_code ec, std::size_t) {
            self->disarm();
            // Logged before the next step, because start_request clears log_entry_. A failed write
            // counts as 0 body bytes, even if some went out.
            self->log_request(status, ec ? 0 : body_bytes);
            if (ec) {
                return self->close(false);
            }
            // stopping() is asked again, since the server may have begun to stop after the header
            // was composed.
            if (!self->keep_alive_ || self->server_.stopping()) {
                // Input still coming in would make the close a reset,
                // which can destroy the answer before the client reads it.
                error_code ignored;
                bool unread = self->body_pending() || self->buffer_.size() > 0 ||
                              self->socket_.available(ignored) > 0;
                return self->close(unread || status >= 400);
            }
            self->first_request_ = false;
            self->start_request();
        });
}

void http_session::log_request(unsigned status, std::size_t body_bytes) {
    log_entry_.status = status;
    log_entry_.body_bytes = body_bytes;
    // The entry has no time yet if no header was begun for it.
    if (log_entry_.time == 0) {
        log_entry_.time = std::time(nullptr);
    }
    server_.journal().record(log_entry_);
    in_flight_.reset();
}

//------------------------------------------------------------------------------
// Deadlines and the watch on a client whose request runs

void http_session::arm(std::chrono::steady_clock::duration timeout) {
    // Moves the deadline and touches the timer only if it would fire too late. With a wait due at
    // second 10, arming at second 4 for 15 seconds sets the deadline to 19; the timer still fires
    // at 10, finds it is early and waits until 19.
    deadline_ = std::chrono::steady_clock::now() + timeout;
    deadline_passed_ = false;
    if (!timer_pending_ || deadline_ < timer_expiry_) {
        wait_deadline(deadline_);
    }
}

void http_session::disarm() {
    // The pending wait is left running and finds nothing to do when it fires. deadline_passed_
    // also stays as it is, so timed_out can still be asked after disarming.
    deadline_ = std::chrono::steady_clock::time_point::max();
}

// Setting the expiry cancels a pending wait; its handler sees a newer wait and
// does nothing. The handler holds the session weakly: a wait left pending after
// the last request does not keep a closed connection alive.
void http_session::wait_deadline(std::chrono::steady_clock::time_point expiry) {
    timer_expiry_ = expiry;
    timer_pending_ = true;
    unsigned wait = ++timer_wait_;
    timer_.expires_at(expiry);
    timer_.async_wait([weak = weak_from_this(), wait](error_code ec) {
        if (auto self = weak.lock()) {
            self->on_deadline(wait, ec);
        }
    });
}

void http_session::on_deadline(unsigned wait, error_code ec) {
    if (wait != timer_wait_) {
        return;
    }
    timer_pending_ = false;
    if (ec || deadline_ == std::chrono::steady_clock::time_point::max()) {
        return;
    }
    if (std::chrono::steady_clock::now() < deadline_) {
        return wait_deadline(deadline_);  // armed again since the wait began
    }
    // Expiry does not close anything itself. It cancels the pending socket operation, whose
    // handler then sees operation_aborted and chooses the answer or the close.
    deadline_ = std::chrono::steady_clock::time_point::max();
    deadline_passed_ = true;
    error_code ignored;
    socket_.cancel(ignored);
}

bool http_session::timed_out(const error_code& ec) const {
    return ec == net::error::operation_aborted && deadline_passed_;
}

// While the module runs and nothing more is to be read, a readable socket means
// the client closed or reset the connection, or sent its next request.
void http_session::watch_client() {
    // Bytes in buffer_ are already the next request, so there is nothing to learn from the socket.
    if (watching_ || buffer_.size() > 0 || phase_ != phase::dispatched) {
        return;
    }
    watching_ = true;
    unsigned generation = ++watch_generation_;
    socket_.async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), generation](error_code ec) {
            // A cancelled wait may already have been queued as successful. If watch 3 is ended,
            // the generation becomes 4, and the late handler leaves without touching newer state.
            if (generation != self->watch_generation_) {
                return;
            }
            self->watching_ = false;
            if (ec || self->phase_ != phase::dispatched) {
                return;
            }
            char byte;
            // MSG_PEEK leaves the byte in place, as it may begin the next request. 0 means that
            // the client has closed its side, and a hard error means that the connection is lost;
            // both mark the call.
            ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                if (self->call_) {
                    self->call_->mark_client_gone();
                }
            } else if (n < 0) {
                // A false alarm, so the wait is renewed. When a byte was there the watch simply
                // ends: the socket would stay readable and a new wait would fire at once, over and
                // over.
                self->watch_client();
            }
        });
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

void http_session::close(bool linger) {
    // Makes a second close harmless, for instance when stop() and a failing handler both ask for
    // one.
    if (phase_ == phase::closing) {
        return;
    }
    phase_ = phase::closing;
    ticket_.reset();
    disarm();
    timer_.cancel();
    // The cancelled wait's handler has not run yet. Clearing the flag here makes the arm() below
    // start a new wait instead of relying on the old one.
    timer_pending_ = false;
    error_code ignored;
    if (!linger) {
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        return;
    }
    // Only the sending side is shut, so the client receives the whole answer followed by the end
    // of the stream. The deadline is armed once for the entire drain, so a client that keeps
    // sending gets no more than linger_time.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(linger_time);
    drain();
}

void http_session::drain() {
    buffer_.clear();
    // The bytes are never committed to buffer_, so each round overwrites or drops them. The loop
    // ends when the client closes, on an error, or when the deadline cancels the read.
    socket_.async_read_some(buffer_.prepare(read_piece),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                                if (!ec) {
                                    return self->drain();
                                }
                                self->disarm();
                                error_code ignored;
                                self->socket_.close(ignored);
                            });
}

}  // namespace vexu::host
