/*
 * Serves HTTP/1.1 from one thread: accept() hands a new socket to a connection, which reads a
 * request, has answer_status_request() build the reply, writes it, then reads again or closes. A
 * connection lives through the shared_ptr in its pending handler; the listener's list holds plain
 * pointers to those waiting. The count and the list, by which accept() decides whether to go on,
 * have no lock, so they must stay on that thread while it runs.
 */
#include "host/status/status_listener.h"

#include <pthread.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>

namespace vexu::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// A scrape is small and quick; a connection that dawdles is dropped.
constexpr auto exchange_time = std::chrono::seconds(10);
constexpr std::size_t request_limit = 16 * 1024;
constexpr auto accept_pause = std::chrono::milliseconds(100);

}  // namespace

// The path is judged before the method: a POST to an unknown path gets 404, one to /status gets
// 405.
status_answer answer_status_request(std::string_view method, std::string_view target,
                                    const status_listener::sources& from) {
    // Without a '?' find() gives npos and the whole target stays; "/metrics?x=1" becomes
    // "/metrics".
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/metrics" && path != "/status" && path != "/healthz") {
        return {404, "text/plain; charset=utf-8", "not found\n"};
    }
    if (method != "GET" && method != "HEAD") {
        return {405, "text/plain; charset=utf-8", "only GET and HEAD\n"};
    }
    if (path == "/healthz") {
        return from.accepting() ? status_answer{200, "text/plain; charset=utf-8", "ok\n"}
                                : status_answer{503, "text/plain; charset=utf-8", "stopping\n"};
    }
    const extension_host::host_load load = from.load ? from.load() : extension_host::host_load{};
    if (path == "/metrics") {
        return {200, "text/plain; version=0.0.4; charset=utf-8",
                extension_host::metrics_text(from.metrics, load)};
    }
    return {200, "text/html; charset=utf-8",
            extension_host::status_page(from.metrics, load, std::string(program_name))};
}

//------------------------------------------------------------------------------

// One client of the status listener: requests read and answered in turn.
class status_listener::connection : public std::enable_shared_from_this<connection> {
  public:
    connection(tcp::socket socket, status_listener& listener)
        : stream_(std::move(socket)), listener_(listener) {}
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection() { close(); }

    // Apart from the constructor because shared_from_this() works only once make_shared has its
    // pointer.
    void start() { read(); }

    // Closes the socket at once; the handlers still pending end with an error.
    void close() {
        // A connection that gave way comes here again from its failed read and from the
        // destructor; without the flag open_ would drop three times for one client.
        if (closed_) {
            return;
        }
        closed_ = true;
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        listener_.closed(*this);
    }

    // Where it stands in the listener's list while it waits for a request.
    std::optional<std::list<connection*>::iterator> place;

  private:
    void read() {
        listener_.waiting_for_request(*this);
        // A parser takes one message, so each request gets a new one; buffer_ stays, as it may
        // already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(request_limit);
        parser_->body_limit(request_limit);
        // One deadline covers the wait, the reading and the write of the answer, until the next
        // read() sets a new one.
        stream_.expires_after(exchange_time);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&connection::on_read, shared_from_this()));
    }

    void on_read(error_code ec, std::size_t) {
        // Comes before the error check so that the connection leaves the list either way; until
        // the next read() it cannot be picked to give way.
        listener_.request_came(*this);
        if (ec) {
            return close();
        }
        const auto& request = parser_->get();
        status_answer answer =
            answer_status_request(request.method_string(), request.target(), listener_.from_);
        // Kept in a member because async_write() only refers to it, and on_write() still asks it
        // about keep-alive.
        response_.emplace();
        response_->version(11);
        response_->result(answer.status);
        response_->set(http::field::server,
                       std::string(program_name) + "/" + std::string(program_version));
        response_->set(http::field::content_type, answer.content_type);
        response_->set(http::field::cache_control, "no-store");
        if (answer.status == 405) {
            response_->set(http::field::allow, "GET, HEAD");
        }
        response_->keep_alive(request.keep_alive());
        // Set before the body is moved out, so HEAD reports the length GET would have: 3 for
        // "ok\n", with no body sent.
        response_->content_length(answer.body.size());
        if (request.method() != http::verb::head) {
            response_->body() = std::move(answer.body);
        }
        http::async_write(stream_, *response_,
                          beast::bind_front_handler(&connection::on_write, shared_from_this()));
    }

    void on_write(error_code ec, std::size_t) {
        if (ec || !response_->keep_alive()) {
            return close();
        }
        read();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    status_listener& listener_;
    bool closed_ = false;
};

//------------------------------------------------------------------------------

status_listener::status_listener(const listen_address& address, sources from)
    : from_(std::move(from)), acceptor_(io_context_), pause_(io_context_) {
    tcp::endpoint endpoint(net::ip::make_address(address.host), address.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    if (endpoint.address().is_v6()) {
        acceptor_.set_option(net::ip::v6_only(false));
    }
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Queued before the thread starts, as run() returns at once when it has no work.
    accept();
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "vexu-status");
        io_context_.run();
    });
}

// Handlers left unfinished by stop() are destroyed with the io context, after acceptor_ has gone,
// and their connections still call closed(); ending_ keeps that from starting an accept on the
// dead acceptor.
status_listener::~status_listener() {
    io_context_.stop();
    thread_.join();
    ending_ = true;  // the connections dropped now need no room
}

void status_listener::waiting_for_request(connection& waiting) {
    waiting.place = waiting_.insert(waiting_.end(), &waiting);
    resume_accepting();
}

void status_listener::request_came(connection& waiting) {
    if (waiting.place) {
        waiting_.erase(*waiting.place);
        waiting.place.reset();
    }
}

void status_listener::closed(connection& done) {
    request_came(done);
    --open_;
    resume_accepting();
}

// The flag is set only when accept() returned without starting, so testing and clearing it here
// keeps one accept going at a time.
void status_listener::resume_accepting() {
    if (waiting_for_room_ && !ending_) {
        waiting_for_room_ = false;
        accept();
    }
}

std::string status_listener::url() const {
    auto endpoint = acceptor_.local_endpoint();
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6()) {
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

void status_listener::accept() {
    if (open_ >= status_connection_limit && waiting_.empty()) {
        waiting_for_room_ = true;  // every one is answering
        return;
    }
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) {
            return;
        }
        if (ec) {
            // An error such as running out of descriptors could come back at once; the pause holds
            // retries to about ten a second.
            pause_.expires_after(accept_pause);
            pause_.async_wait([this](error_code wait_ec) {
                if (!wait_ec) {
                    accept();
                }
            });
            return;
        }
        if (open_ >= status_connection_limit && !waiting_.empty()) {
            // Lowers open_ and takes the front out of the list at once, while the object lives on
            // until its aborted read returns.
            waiting_.front()->close();  // gives way to the newcomer
        }
        ++open_;
        std::make_shared<connection>(std::move(socket), *this)->start();
        accept();
    });
}

}  // namespace vexu::host
