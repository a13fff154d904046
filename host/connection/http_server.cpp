#include "host/connection/http_server.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "host/connection/http_session.h"
#include "host/process/service_notify.h"

namespace vexu::host {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Pause after a failed accept (out of descriptors, say) before the next one. The
// one timer that looks again: no event says a descriptor came free (the module's
// backend sockets, the logs and the reserve count too), and it runs only while
// none is, never while the host serves within its limits.
constexpr auto accept_pause = std::chrono::milliseconds(100);

// Accepts tried in one turn of the acceptor's strand before it lets a signal or
// another listener's turn run.
constexpr std::size_t accept_batch = 64;

// Whether a failed accept4() only lost that one connection (the peer left, or a
// network error on it that Linux passes on), so that the next may be taken at once.
bool lost_one_connection(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// The io threads run the module's calls too (those that wait through the host),
// so each processor the host may use gets one.
std::size_t default_io_threads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::size_t cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                            ? static_cast<std::size_t>(CPU_COUNT(&allowed))
                            : std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 1, max_default_io_threads);
}

}  // namespace

http_server::http_server(const host_options& options, reloadable_module& module, worker_pool& pool,
                         request_journal& journal, const static_files* files)
    : options_(options),
      module_(module),
      pool_(pool),
      journal_(journal),
      files_(files),
      answers_(options.max_buffered, budget_clock()),
      spread_(options.io_threads != 0 ? options.io_threads : default_io_threads()),
      strand_(net::make_strand(io_context_)),
      signals_(strand_, [this](int number) { handle_signal(number); }),
      timer_(strand_),
      reserve_(options) {
    for (const listen_address& address : options.listen) {
        listen_on(address);
    }
    for (std::size_t i = 0; i < spread_.threads(); ++i) {
        // One thread runs each, and each descriptor of it is registered and used on
        // that thread alone: a connection's socket is made there (hand_out), and so
        // is a module's (descriptor_wait). So Asio's lock around each descriptor's
        // operations is left out; the scheduler's (posts from the workers, the
        // stop) and the timers' locks stay.
        connection_contexts_.push_back(
            std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
        // The first socket of a context makes its reactor's descriptors (epoll set,
        // wake-up, timer): made now, they are not taken later from the room an
        // operator left for connections once the host said it listens.
        [[maybe_unused]] tcp::socket unopened(*connection_contexts_.back());
    }
}

// A call waiting for its turn holds its session, whose socket needs the io contexts.
http_server::~http_server() {
    pool_.drop_loop_calls();
}

void http_server::listen_on(const listen_address& address) {
    std::string shown = program::to_string(address);
    auto refuse = [&](const error_code& ec) {
        // The system's own text, without the library's source location.
        std::string reason = ec.message();
        if (!reason.empty()) {
            reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        }
        throw listen_error("cannot listen on " + shown + ": " + reason);
    };

    error_code ec;
    tcp::resolver resolver(io_context_);
    auto results = resolver.resolve(address.host, std::to_string(address.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) {
        refuse(ec);
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end()) {
            endpoints.push_back(entry.endpoint());
        }
    }
    for (const tcp::endpoint& endpoint : endpoints) {
        listener& where = listeners_.emplace_back(strand_);
        where.protocol = endpoint.protocol();
        tcp::acceptor& acceptor = where.acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor.set_option(net::socket_base::reuse_address(true), ec);
        }
        if (!ec && options_.reuse_port) {
            int on = 1;
            if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) !=
                0) {
                ec = error_code(errno, boost::system::system_category());
            }
        }
        if (!ec && endpoint.address().is_v6()) {
            // [::] takes IPv4 clients too; they appear as IPv4-mapped addresses.
            acceptor.set_option(net::ip::v6_only(false), ec);
        }
        if (!ec) {
            acceptor.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        }
        if (!ec) {
            acceptor.non_blocking(true, ec);  // accept4() says when the queue is empty
        }
        if (ec) {
            refuse(ec);
        }
    }
}

std::vector<std::string> http_server::urls() const {
    std::vector<std::string> urls;
    for (const listener& where : listeners_) {
        auto endpoint = where.acceptor.local_endpoint();
        std::string host = endpoint.address().to_string();
        if (endpoint.address().is_v6()) {
            host = "[" + host + "]";
        }
        urls.push_back("http://" + host + ":" + std::to_string(endpoint.port()) + options_.mount);
    }
    return urls;
}

void http_server::on_signal(int signal_number, std::function<void()> action) {
    signal_actions_[signal_number] = std::move(action);
}

bool http_server::run() {
    signals_.wait();
    for (listener& where : listeners_) {
        net::post(strand_, [this, &where] { accept(where); });
    }

    std::vector<std::thread> threads;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& context : connection_contexts_) {
        guards.push_back(net::make_work_guard(*context));
        threads.emplace_back([&context = *context] {
            pthread_setname_np(pthread_self(), "vexu-io");
            context.run();
        });
    }
    serving_ = true;
    io_context_.run();
    guards.clear();
    if (session_count() > 0) {
        for (auto& context : connection_contexts_) {
            context->stop();  // the deadline passed: drops the connections still open
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    serving_ = false;
    // A connection dropped at the deadline may have left its module call running.
    return pool_.wait_idle(stop_deadline_ + std::chrono::seconds(1));
}

void http_server::accept(listener& where) {
    where.acceptor.async_wait(tcp::acceptor::wait_read, [this, &where](error_code ec) {
        if (stopping_ || ec == net::error::operation_aborted) {
            return;
        }
        if (ec) {
            return accept_later(where, "accept: " + ec.message());
        }
        take_connections(where);
    });
}

void http_server::accept_when_room(listener& where) {
    if (reserve_.reached(where.acceptor.native_handle())) {
        return wait_for_descriptors(where);
    }
    take_connections(where);
}

// The reserve is looked at after each connection taken, for the next one, as
// after a pause: not again before the accept that finds the queue empty.
void http_server::take_connections(listener& where) {
    if (stopping_ || !where.acceptor.is_open()) {
        return;
    }
    const int listening = where.acceptor.native_handle();
    for (std::size_t tries = 0; tries < accept_batch; ++tries) {
        program::unique_fd client(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return accept(where);
            }
            if (lost_one_connection(error)) {
                continue;
            }
            return accept_later(
                where, "accept: " + error_code(error, boost::system::system_category()).message());
        }
        if (auto line = accept_errors_.flush()) {
            std::fprintf(stderr, "vexu-httpd: %s\n", line->c_str());
        }
        hand_out(std::move(client), where.protocol);
        if (reserve_.reached(listening)) {
            return wait_for_descriptors(where);
        }
    }
    net::post(strand_, [this, &where] { take_connections(where); });
}

void http_server::hand_out(program::unique_fd client, const tcp& protocol) {
    const std::size_t io_thread = spread_.take();
    net::io_context& context = *connection_contexts_[io_thread];
    net::post(context, [this, io_thread, protocol, &context, client = std::move(client)]() mutable {
        tcp::socket socket(context);
        error_code ec;
        socket.assign(protocol, client.get(), ec);
        if (ec) {  // its reactor cannot watch it (the system's epoll limit, say)
            spread_.leave(io_thread);
            std::fprintf(stderr, "vexu-httpd: accept: %s\n", ec.message().c_str());
            return;  // the descriptor closes with `client`
        }
        client.release();
        start_session(io_thread, std::move(socket));
    });
}

// On the connection's io thread, which registers its socket with its reactor.
void http_server::start_session(std::size_t io_thread, tcp::socket socket) {
    auto session = std::make_shared<http_session>(std::move(socket), *this);
    session->start();
    {
        std::lock_guard lock(sessions_mutex_);
        // Still there: this function holds the session.
        sessions_[session.get()].io_thread = io_thread;
    }
    // Taken just before the stop began, it missed the stop that the others got.
    if (stopping_) {
        session->stop();
    }
}

void http_server::wait_for_descriptors(listener& where) {
    accept_later(where, "accept: waiting, the last " + std::to_string(reserve_.kept()) +
                            " descriptors are kept in reserve");
}

void http_server::accept_later(listener& where, const std::string& why) {
    if (auto line = accept_errors_.admit(why, std::chrono::steady_clock::now())) {
        std::fprintf(stderr, "vexu-httpd: %s\n", line->c_str());
    }
    where.pause.expires_after(accept_pause);
    where.pause.async_wait([this, &where](const error_code& wait_ec) {
        if (!wait_ec && !stopping_) {
            accept_when_room(where);
        }
    });
}

// The first stop signal stops the host gracefully; a second one cuts the grace
// short. Other signals are ignored once the host is stopping.
void http_server::handle_signal(int signal_number) {
    if (signal_number != SIGINT && signal_number != SIGTERM) {
        if (auto action = signal_actions_.find(signal_number);
            action != signal_actions_.end() && !stopping_) {
            action->second();
        }
        return signals_.wait();
    }
    if (stopping_) {
        stop_deadline_ = host_clock::now();
        io_context_.stop();
        return;
    }
    signals_.wait();
    begin_stop();
}

void http_server::begin_stop() {
    stopping_ = true;
    notify_service("STOPPING=1");
    stop_deadline_ = host_clock::now() + options_.grace;
    error_code ignored;
    for (listener& where : listeners_) {
        where.acceptor.close(ignored);
        where.pause.cancel();
    }
    timer_.cancel();
    std::vector<std::shared_ptr<http_session>> sessions;
    {
        std::lock_guard lock(sessions_mutex_);
        for (auto& [pointer, entry] : sessions_) {
            if (auto session = entry.session.lock()) {
                sessions.push_back(std::move(session));
            }
        }
    }
    for (auto& session : sessions) {
        session->stop();
    }
    sessions.clear();
    check_stopped();
}

// Returning from run() needs the io context out of work: once every connection
// is gone (the last one to go says so), or at the deadline, when the rest is
// dropped.
void http_server::check_stopped() {
    if (session_count() == 0) {
        timer_.cancel();
        signals_.cancel();  // the last work: run() returns
        return;
    }
    timer_.expires_at(stop_deadline_);
    timer_.async_wait([this](const error_code& ec) {
        if (!ec) {
            io_context_.stop();  // drops the connections still open
        }
    });
}

void http_server::add_session(const std::shared_ptr<http_session>& session) {
    std::lock_guard lock(sessions_mutex_);
    sessions_.emplace(session.get(), open_session{session});
}

void http_server::remove_session(http_session* session) {
    std::lock_guard lock(sessions_mutex_);
    if (auto entry = sessions_.find(session); entry != sessions_.end()) {
        spread_.leave(entry->second.io_thread);
        sessions_.erase(entry);
    }
    // The strand lives while run() serves; after that, nothing waits for this.
    if (sessions_.empty() && stopping_ && serving_) {
        net::post(strand_, [this] { check_stopped(); });
    }
}

std::size_t http_server::session_count() {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.size();
}

}  // namespace vexu::host
