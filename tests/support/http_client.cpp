/*
 * A blocking HTTP client on plain sockets for tests, whose waits for input end after wait_bound. A
 * connection owns one descriptor, with fd_ below zero when there is none, and keeps received but
 * unparsed bytes in pending_. fill() appends to that buffer and read_reply() takes from it only
 * what belongs to one reply, so the start of a following reply survives for the next call. get()
 * and exchange() use a fresh connection for each request, while wait_for_input() watches several
 * without consuming anything.
 */
#include "support/http_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"
#include "support/httpd_process.h"

namespace host_test {

namespace http = boost::beast::http;

namespace {

// A deadline already passed gives 0, because poll() takes a negative timeout as no limit at all.
int poll_milliseconds(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The numeric address text as a socket address of the given family.
bool numeric_address(const std::string& text, const char* port, int family,
                     sockaddr_storage& address, socklen_t& size) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // Both flags rule out name and service lookups, so a host such as "localhost" is refused here
    // and no resolver can delay a test.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), port, &hints, &found) != 0) {
        return false;
    }
    // The result list is freed two lines on, so the address has to be copied out first;
    // sockaddr_storage has room for either family.
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    size = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

}  // namespace

//------------------------------------------------------------------------------

std::string reply::field(std::string_view name) const {
    // The first match wins, without regard to case. An absent field and one with an empty value
    // both give an empty string; count() tells them apart.
    for (const auto& [key, value] : fields) {
        if (boost::beast::iequals(key, name)) {
            return value;
        }
    }
    return {};
}

std::size_t reply::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& field : fields) {
        n += boost::beast::iequals(field.first, name) ? 1 : 0;
    }
    return n;
}

// Reads a body of name=value lines. A line starting with "var " is kept whole under the key "var",
// so "var A=1" gives var the value "A=1" and is not split at its equals sign. Other lines without
// one are dropped, and of several lines with one key the first stays, since emplace does not
// overwrite.
std::map<std::string, std::string> reply::echo() const {
    std::map<std::string, std::string> values;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos && line.compare(0, 4, "var ") != 0) {
            values.emplace(line.substr(0, eq), line.substr(eq + 1));
        } else if (line.compare(0, 4, "var ") == 0) {
            values.emplace("var", line.substr(4));
        }
    }
    return values;
}

namespace {

// The kernel's state of the socket whose local port is local and whose peer's
// port is remote, as /proc/net/tcp{,6} shows it (1: established, 8: close-wait);
// -1 when there is none.
int tcp_state(std::uint16_t local, std::uint16_t remote) {
    // The tables write the port as hexadecimal digits after the last colon: "0100007F:1F90" gives
    // 0x1F90, which is 8080.
    auto port_of = [](const std::string& address) {
        auto colon = address.rfind(':');
        return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
    };
    // Both tables are searched because an IPv4 connection accepted by an IPv6 socket is listed in
    // the second.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state;
            if (fields >> slot >> local_address >> remote_address >> state &&
                port_of(local_address) == local && port_of(remote_address) == remote) {
                return std::stoi(state, nullptr, 16);
            }
        }
    }
    return -1;
}

// Returns 0 on failure. No established connection has that port, so close_and_wait_seen() then
// finds no peer and reports false.
std::uint16_t port_of(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    auto* as_sockaddr = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? getpeername(fd, as_sockaddr, &size) : getsockname(fd, as_sockaddr, &size)) != 0) {
        return 0;
    }
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

//------------------------------------------------------------------------------

connection::connection(std::uint16_t port, const std::string& host, const std::string& source) {
    sockaddr_storage peer{};
    socklen_t peer_size = 0;
    // The host's text decides the family, and the source below must be of the same one: an IPv4
    // source with an IPv6 host leaves no connection.
    if (!numeric_address(host, std::to_string(port).c_str(), AF_UNSPEC, peer, peer_size)) {
        return;
    }
    fd_ = socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && !source.empty()) {
        sockaddr_storage local{};
        socklen_t local_size = 0;
        // Port "0" fixes only the source address and lets the kernel pick a free port.
        if (!numeric_address(source, "0", peer.ss_family, local, local_size) ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), local_size) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), peer_size) != 0) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) {
        int one = 1;
        // Without this, small writes could be held back until earlier ones are acknowledged, which
        // would blur the timing of a request sent in pieces.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

connection::~connection() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Repeats until the kernel has taken all bytes, since one send() may take only some. Without a
// connection the result is false even for empty input, which is why get() need not ask whether it
// is connected.
bool connection::send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; the default SIGPIPE would end
        // the whole test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

// Waits for input and appends one read to pending_. False stands for a timeout, a close and an
// error alike, so a caller that must know which has to look again, as wait_closed() does.
bool connection::fill() {
    if (fd_ < 0) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    pollfd watched{fd_, POLLIN, 0};
    int ready = 0;
    do {
        // The time left is worked out anew after each interruption, so signals cannot stretch the
        // wait.
        ready = poll(&watched, 1, poll_milliseconds(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return false;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<reply> connection::read_reply(bool head) {
    http::response_parser<http::string_body> parser;
    // Beast's default limit would turn a very large body into a parse error.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1 << 20);
    // The answer to a HEAD request may announce a Content-Length whose bytes never come; with head
    // set, the parser is done after the header.
    parser.skip(head);
    std::string consumed;
    for (;;) {
        boost::beast::error_code ec;
        std::size_t used = 0;
        if (!pending_.empty()) {
            used = parser.put(boost::asio::buffer(pending_), ec);
            // The bytes are kept as they arrived because the parser stores fields in its own form,
            // and raw_header is cut from this copy.
            consumed.append(pending_, 0, used);
            pending_.erase(0, used);
        }
        if (parser.is_done()) {
            break;
        }
        if (ec && ec != http::error::need_more) {
            return std::nullopt;
        }
        // More input is read only when the parser used nothing. It may stop after the header with
        // body bytes still pending, and waiting then could block although the reply is already
        // here.
        if (used == 0 && !fill()) {
            if (consumed.empty()) {
                return std::nullopt;  // closed before a byte of an answer
            }
            // A body without a stated length ends with the connection, and this call completes it.
            // For a body shorter than its Content-Length it sets an error.
            parser.put_eof(ec);
            if (ec || !parser.is_done()) {
                return std::nullopt;
            }
            break;
        }
    }
    auto& message = parser.get();
    reply result;
    result.status = message.result_int();
    result.reason = std::string(message.reason());
    result.version = message.version();
    // Repeated fields are copied one by one, so count() sees each of them.
    for (const auto& field : message) {
        result.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    result.body = message.body();
    result.keep_alive = message.keep_alive();
    auto header_end = consumed.find("\r\n\r\n");
    result.raw_header = consumed.substr(0, header_end);
    return result;
}

bool connection::wait_closed() {
    while (fill()) {
        if (!pending_.empty()) {
            return false;
        }
    }
    // fill() failed: closed (or reset), or the bound passed.
    pollfd watched{fd_, POLLIN, 0};
    if (poll(&watched, 1, 0) <= 0) {
        return false;  // still open after the bound
    }
    char byte;
    // Distinguishes a close from data: the peek gives 0 after an orderly close and -1 after a
    // reset, while a waiting byte gives 1 and so false.
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// A close by the peer counts as input too, because poll() reports the socket readable. Bytes in
// pending_ are checked first, as the kernel no longer knows of them.
bool connection::has_input() const {
    if (!pending_.empty()) {
        return true;
    }
    pollfd watched{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&watched, 1, 0) > 0;
}

void connection::reset() {
    if (fd_ >= 0) {
        // Lingering switched on with a time of zero makes close() drop unsent data and send a
        // reset instead of an orderly end.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd_);
        fd_ = -1;
    }
}

// Closes this end and waits until the kernel shows that the peer's socket has noticed. It reads
// the peer's entry in the local socket tables, so the peer must run on the same machine.
bool connection::close_and_wait_seen() {
    constexpr int established = 1;
    constexpr int close_wait = 8;
    constexpr int last_ack = 9;
    if (fd_ < 0) {
        return false;
    }
    // Both ports have to be read before the close, since the descriptor is needed to ask for them.
    const std::uint16_t mine = port_of(fd_, false);
    const std::uint16_t theirs = port_of(fd_, true);
    // The peer's end must be seen before the close, so that "gone" cannot be a
    // socket this never found.
    const bool found = tcp_state(theirs, mine) == established;
    close(fd_);
    fd_ = -1;
    return found && eventually(
                        [&] {
                            int state = tcp_state(theirs, mine);
                            // The peer has the close once its socket is in close_wait. If its
                            // owner closes quickly, a poll every few milliseconds may first see
                            // last_ack or no socket at all, so these count as well.
                            return state == close_wait || state == last_ack || state == -1;
                        },
                        "the peer's socket taking the close");
}

void connection::shut_down() {
    // fd_ stays open and owned, so a thread blocked in a read on it wakes up and the number cannot
    // be reused under it; the destructor closes it.
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
}

//------------------------------------------------------------------------------

std::vector<std::size_t> wait_for_input(const std::vector<connection*>& connections,
                                        std::size_t count) {
    // Returns indexes into connections. At the deadline there may be fewer than count, so callers
    // must check the size.
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    for (;;) {
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (connections[i]->has_input()) {
                ready.push_back(i);
            }
        }
        if (ready.size() >= count || std::chrono::steady_clock::now() >= deadline) {
            return ready;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool wait_until_refused(std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // The probe is destroyed in each round, so a port that still accepts does not gather open
        // connections.
        connection probe(port);
        if (!probe.connected()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string request_text(std::string_view method, std::string_view target,
                         std::string_view extra_headers, std::string_view body) {
    // Each line in extra_headers must bring its own CRLF, as the one in get() does, or it would
    // run into what follows.
    std::string text = std::string(method) + " " + std::string(target) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers);
    // A POST states its length even when empty, giving "Content-Length: 0"; other methods do so
    // only with a body.
    if (!body.empty() || method == "POST") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
}

std::optional<reply> get(std::uint16_t port, std::string_view target) {
    connection c(port);
    if (!c.send(request_text("GET", target, "Connection: close\r\n"))) {
        return std::nullopt;
    }
    return c.read_reply();
}

// The request must make the server close the connection, for instance with "Connection: close".
// One left open is recorded as a failure once the wait runs out.
std::optional<reply> exchange(std::uint16_t port, std::string_view request,
                              const std::string& source) {
    connection c(port, "127.0.0.1", source);
    if (!c.connected()) {
        // A refused connection is left to the caller as an empty result. With a source given it is
        // also recorded as a failure, since that address may not exist on the machine.
        if (!source.empty()) {
            ADD_FAILURE() << "cannot connect from " << source;
        }
        return std::nullopt;
    }
    if (!c.send(request)) {
        return std::nullopt;
    }
    auto answer = c.read_reply();
    if (!answer) {
        return std::nullopt;
    }
    // Version 11 is HTTP/1.1, and demanding a count of exactly 1 also catches a doubled
    // Content-Length.
    if (answer->version != 11 || answer->count("Content-Length") != 1) {
        ADD_FAILURE() << "not an HTTP/1.1 answer framed by Content-Length:\n" << answer->raw_header;
        return std::nullopt;
    }
    // Fails too when further bytes follow the body, so an answer longer than its stated length is
    // noticed.
    if (!c.wait_closed()) {
        ADD_FAILURE() << "the host did not close right after the " << answer->body.size()
                      << " body bytes of its answer";
        return std::nullopt;
    }
    return answer;
}

//------------------------------------------------------------------------------

refusing_port::refusing_port() {
    // The socket is bound but never listens, so connections to its port are refused, while the
    // binding keeps the kernel from handing the port to another socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in address is still zero, so bind() picks a free one and getsockname() writes it
    // back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // The destructor does not run when a constructor throws, so the descriptor is closed just
        // before this.
        throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

refusing_port::~refusing_port() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace host_test
