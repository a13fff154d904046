// Raw HTTP/1.1 over loopback sockets for the tests that run vexu-httpd: requests
// written byte for byte, answers read with Beast's response parser.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host_test {

struct reply {
    unsigned status = 0;
    std::string reason;
    unsigned version = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool keep_alive = false;
    std::string raw_header;  // status line and fields as sent

    // The value of a field ("" when absent) and how many times it occurs.
    std::string field(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    // "key=value" lines of the echo module's body, as a map.
    std::map<std::string, std::string> echo() const;
};

class connection {
  public:
    // Connects to host:port, from the address source when one is given.
    explicit connection(std::uint16_t port, const std::string& host = "127.0.0.1",
                        const std::string& source = {});
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Bytes are waiting (already read or on the socket); does not block.
    bool has_input() const;
    // False when the peer has gone.
    bool send(std::string_view bytes);
    // One answer; nullopt when the connection ended or stalled first.
    std::optional<reply> read_reply(bool head = false);
    // True when the peer closes the connection before sending anything more.
    bool wait_closed();
    // Closes with a reset instead of an orderly close.
    void reset();
    // Closes in order and waits (bounded) until the peer's socket has taken the
    // close: it reads at its end from then on. False if that is never seen.
    bool close_and_wait_seen();
    // Ends both directions but keeps the descriptor: a send blocked on another
    // thread returns.
    void shut_down();

  private:
    bool fill();  // reads more bytes into pending_; false at the end
    int fd_ = -1;
    std::string pending_;
};

// Waits (bounded) until at least count of the connections have input, and returns
// the indexes of those that have.
std::vector<std::size_t> wait_for_input(const std::vector<connection*>& connections,
                                        std::size_t count);

// Waits (bounded) until connections to port are refused; false if they never are.
bool wait_until_refused(std::uint16_t port);

// A GET of target with "Connection: close".
std::optional<reply> get(std::uint16_t port, std::string_view target);
// A request with the given method, target, extra header lines and body.
std::string request_text(std::string_view method, std::string_view target,
                         std::string_view extra_headers = {}, std::string_view body = {});

// Sends one whole request (its "Connection: close" is the caller's) from the
// loopback address source (127.0.0.1 when empty) and reads the one answer the
// host sends before it closes. nullopt when the exchange fails; an answer that
// is not HTTP/1.1 framed by its Content-Length, or that the host follows with
// more bytes, is also a test failure.
std::optional<reply> exchange(std::uint16_t port, std::string_view request,
                              const std::string& source = {});

// A loopback port where nothing listens: bound but never listening, and held
// while the object lives, so that no one else can take the port meanwhile and a
// connection attempt meets a reset.
class refusing_port {
  public:
    refusing_port();
    ~refusing_port();
    refusing_port(const refusing_port&) = delete;
    refusing_port& operator=(const refusing_port&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace host_test
