#include "backend/event_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "program/unique_fd.h"

namespace vexu::backend {

namespace {

using clock = std::chrono::steady_clock;
using vexu::program::unique_fd;

// How long accepting rests after a failure that would repeat at once (out of
// descriptors or memory), so that running connections can end.
constexpr std::chrono::milliseconds accept_backoff{50};
constexpr std::size_t events_per_wait = 64;
constexpr std::size_t receive_buffer_size = 64 * 1024;

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

unique_fd listen_on(const sockaddr_in& endpoint) {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        throw_errno("socket");
    }
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set once here for every connection, which inherits it: each send is a whole
    // message part the peer waits for, so none is held back to join later bytes.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        throw_errno("bind");
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        throw_errno("listen");
    }
    return fd;
}

}  // namespace

//------------------------------------------------------------------------------

// One event thread's share: its epoll set (which holds the shared listening
// socket while it accepts), a wake-up descriptor, and the connections it
// accepted, which it alone touches.
class event_server::worker {
  public:
    explicit worker(event_server& server);
    // Until the server stops; closes its connections on the way out.
    void run();
    // Makes run() look at the server's state again (stopping, a slot freed).
    void wake();

  private:
    enum class phase { greeting, reading, answering };

    struct connection {
        unique_fd fd;
        phase step = phase::greeting;
        std::string out;
        std::size_t sent = 0;
        request_reader reader;
        clock::time_point deadline;
        bool wants_output = false;  // registered for EPOLLOUT rather than EPOLLIN
        std::list<connection>::iterator self;
    };
    using connection_list = std::list<connection>;

    void on_listener();
    void on_wake();
    void on_connection(connection& conn);
    void start_exchange(unique_fd fd);
    // Sends what is left of conn.out; then reads the request or, after the
    // answer, closes.
    void flush(connection& conn);
    void receive(connection& conn);
    void watch(connection& conn, bool output);
    void touch(connection& conn);
    void close(connection& conn);

    void pause_listening();
    void resume_listening();
    // Drops the connections idle past their deadline and ends a finished back-off;
    // the epoll_wait timeout until the next of those, -1 for none.
    int expire();

    event_server& server_;
    int listener_;  // the server's
    unique_fd epoll_;
    unique_fd wake_;
    bool listening_ = false;
    bool backing_off_ = false;
    clock::time_point backoff_end_;
    connection_list connections_;  // earliest deadline first
    std::vector<char> buffer_;
};

event_server::worker::worker(event_server& server)
    : server_(server),
      listener_(server.listener_.get()),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      buffer_(receive_buffer_size) {
    if (epoll_.get() < 0) {
        throw_errno("epoll_create1");
    }
    if (wake_.get() < 0) {
        throw_errno("eventfd");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &wake_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
        throw_errno("epoll_ctl");
    }
    resume_listening();
}

void event_server::worker::wake() {
    std::uint64_t one = 1;
    // A full counter already wakes the thread.
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

void event_server::worker::run() {
    std::array<epoll_event, events_per_wait> events;
    while (!server_.stopping_.load()) {
        int count =
            ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), expire());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "event_server: epoll_wait: %s\n", std::strerror(errno));
            break;
        }
        // A handler closes only its own connection, so the later entries of this
        // batch stay valid.
        for (int i = 0; i < count; ++i) {
            void* owner = events[static_cast<std::size_t>(i)].data.ptr;
            if (owner == &listener_) {
                on_listener();
            } else if (owner == &wake_) {
                on_wake();
            } else {
                on_connection(*static_cast<connection*>(owner));
            }
        }
    }
    while (!connections_.empty()) {
        close(connections_.front());
    }
}

void event_server::worker::on_wake() {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(wake_.get(), &count, sizeof count);
    if (!listening_ && !backing_off_ && !server_.stopping_.load()) {
        resume_listening();
    }
}

void event_server::worker::on_listener() {
    for (;;) {
        if (!server_.take_slot()) {
            // At the bound: the rest wait in the listen queue until a connection
            // ends somewhere and release_slot() wakes this thread.
            pause_listening();
            return;
        }
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            server_.release_slot();
            if (would_block(error)) {
                return;
            }
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            // Out of descriptors or memory (or anything else that would fail again
            // at once): rest instead of spinning on a listener that stays ready.
            pause_listening();
            backing_off_ = true;
            backoff_end_ = clock::now() + accept_backoff;
            return;
        }
        start_exchange(unique_fd(fd));
    }
}

void event_server::worker::start_exchange(unique_fd fd) {
    // The answer follows the request at once and carries its acknowledgement:
    // without this, a new connection acknowledges the request in a packet of its own.
    // Per connection: the listener's setting does not reach what it accepts.
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    connection& conn = connections_.emplace_back();
    conn.self = std::prev(connections_.end());
    conn.fd = std::move(fd);
    conn.out = server_.greeting_;
    conn.deadline = clock::now() + server_.config_.idle;

    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &conn;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn.fd.get(), &event) != 0) {
        close(conn);
        return;
    }
    // The pending count goes out at once: the socket is new, so it takes it.
    flush(conn);
}

void event_server::worker::on_connection(connection& conn) {
    if (conn.step == phase::reading) {
        receive(conn);
    } else {
        flush(conn);
    }
}

void event_server::worker::flush(connection& conn) {
    // The answer's last bytes wait for the close that follows them, so that they
    // and the end of the connection leave in one packet; the close sends them.
    const int flags = MSG_NOSIGNAL | (conn.step == phase::answering ? MSG_MORE : 0);
    while (conn.sent < conn.out.size()) {
        ssize_t sent =
            ::send(conn.fd.get(), conn.out.data() + conn.sent, conn.out.size() - conn.sent, flags);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (would_block(errno)) {
                watch(conn, true);
            } else {
                // The gateway left (after a pending count it found too high, say).
                close(conn);
            }
            return;
        }
        conn.sent += static_cast<std::size_t>(sent);
        touch(conn);
    }
    if (conn.step == phase::answering) {
        close(conn);
        return;
    }
    conn.step = phase::reading;
    conn.out.clear();
    conn.sent = 0;
    watch(conn, false);
}

void event_server::worker::receive(connection& conn) {
    while (conn.reader.current() == request_reader::state::reading) {
        ssize_t got = ::recv(conn.fd.get(), buffer_.data(), buffer_.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0 || !would_block(errno)) {
                close(conn);
            }
            return;
        }
        // The gateway sends nothing after the request; bytes past it are dropped.
        conn.reader.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
        touch(conn);
    }
    if (conn.reader.current() == request_reader::state::refused) {
        conn.out = server_.answer_(io_status::refused, {});
    } else {
        conn.out = server_.answer_(io_status::ok, conn.reader.payload());
    }
    conn.reader = request_reader();
    conn.sent = 0;
    conn.step = phase::answering;
    flush(conn);
}

void event_server::worker::watch(connection& conn, bool output) {
    if (conn.wants_output == output) {
        return;
    }
    epoll_event event{};
    event.events = output ? EPOLLOUT : EPOLLIN;
    event.data.ptr = &conn;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, conn.fd.get(), &event) != 0) {
        close(conn);
        return;
    }
    conn.wants_output = output;
}

void event_server::worker::touch(connection& conn) {
    conn.deadline = clock::now() + server_.config_.idle;
    connections_.splice(connections_.end(), connections_, conn.self);
}

void event_server::worker::close(connection& conn) {
    // Closing the descriptor takes it out of the epoll set as well.
    connections_.erase(conn.self);
    server_.release_slot();
}

void event_server::worker::pause_listening() {
    if (listening_) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_, nullptr);
        listening_ = false;
    }
}

void event_server::worker::resume_listening() {
    if (listening_) {
        return;
    }
    // Exclusive: a new connection wakes one waiting thread, not all of them.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &listener_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_, &event) != 0) {
        throw_errno("epoll_ctl");
    }
    listening_ = true;
}

int event_server::worker::expire() {
    const clock::time_point now = clock::now();
    while (!connections_.empty() && connections_.front().deadline <= now) {
        close(connections_.front());
    }
    if (backing_off_ && backoff_end_ <= now) {
        backing_off_ = false;
        resume_listening();
    }
    std::optional<clock::time_point> next;
    if (!connections_.empty()) {
        next = connections_.front().deadline;
    }
    if (backing_off_) {
        next = next ? std::min(*next, backoff_end_) : backoff_end_;
    }
    if (!next) {
        return -1;
    }
    // Rounded up, so that the wait never ends just before the deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, wait.count()));
}

//------------------------------------------------------------------------------

// Half the processors it may run on: the echo shares them with its gateway. An
// event thread that finds nothing to do sleeps, and the next connection wakes it;
// a wake on another processor that went idle costs tens of microseconds on a
// virtual machine, so threads that stay busy (and find several events per wait)
// serve more exchanges per processor than one thread per processor would.
std::size_t event_server::default_threads() {
    std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        processors = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max<std::size_t>(1, processors / 2);
}

event_server::event_server(settings config, answerer answer)
    : config_(std::move(config)), answer_(std::move(answer)) {
    append_i32(greeting_, config_.pending);
    config_.max_connections = std::max<std::size_t>(1, config_.max_connections);
    const std::size_t threads = config_.threads == 0 ? default_threads() : config_.threads;

    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(config_.port);
    if (::inet_pton(AF_INET, config_.address.c_str(), &endpoint.sin_addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + config_.address);
    }
    listener_ = listen_on(endpoint);
    socklen_t size = sizeof endpoint;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&endpoint), &size) != 0) {
        throw_errno("getsockname");
    }
    port_ = ntohs(endpoint.sin_port);
    for (std::size_t i = 0; i < threads; ++i) {
        workers_.push_back(std::make_unique<worker>(*this));
    }
}

event_server::~event_server() {
    stop();
}

void event_server::start() {
    if (!threads_.empty() || stopping_.load()) {
        return;
    }
    for (const std::unique_ptr<worker>& each : workers_) {
        threads_.emplace_back([&w = *each] { w.run(); });
    }
}

void event_server::stop() {
    stopping_ = true;
    for (const std::unique_ptr<worker>& each : workers_) {
        each->wake();
    }
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

bool event_server::take_slot() {
    if (live_.fetch_add(1) < config_.max_connections) {
        return true;
    }
    release_slot();
    return false;
}

void event_server::release_slot() {
    // Only the step down from the bound can find threads that stopped accepting.
    if (live_.fetch_sub(1) == config_.max_connections) {
        for (const std::unique_ptr<worker>& each : workers_) {
            each->wake();
        }
    }
}

}  // namespace vexu::backend
