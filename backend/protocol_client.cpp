/*
 * Runs one blocking exchange with a backend over a new TCP connection: connect, read the four-byte
 * pending count, send the request, then read records until an end record, a fault or a limit.
 * run_exchange drives the sequence, and exchange_io below it turns partial reads, partial writes,
 * interruptions and time limits into a single step value. ended() then translates that step into
 * an exchange_end according to where in the exchange it happened. Failures are returned in the
 * result, along with whatever was read before them.
 */
#include "backend/protocol_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "backend/wire.h"
#include "program/address_port.h"

namespace vexu::backend {

namespace {

using clock_type = std::chrono::steady_clock;

// A record keeps at most this much of its data; the rest is only counted.
constexpr std::size_t max_kept = 16 * 1024 * 1024;
// Bounds the record loop against an answer that never ends, even one made of empty records that
// the data limit would not stop.
constexpr std::size_t max_records = std::size_t(1) << 24;

// Owns the descriptor and closes it on every return path of run_exchange. Not copyable, since two
// owners would close the same number twice, the second time perhaps hitting a descriptor opened
// since.
class socket_fd {
  public:
    socket_fd() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    socket_fd(const socket_fd&) = delete;
    socket_fd& operator=(const socket_fd&) = delete;
    ~socket_fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// The outcome of one transfer, without regard to where in the exchange it took place; ended() adds
// that.
enum class step { ok, closed, timed_out, failed };

// Must run directly after the failing call, before anything else can change errno. EAGAIN counts
// as a timeout here because the socket is a blocking one: recv and send report it when SO_RCVTIMEO
// or SO_SNDTIMEO runs out.
step from_errno() {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) {
        return step::timed_out;
    }
    return errno == ECONNRESET || errno == EPIPE ? step::closed : step::failed;
}

// Moves whole blocks over a socket it doesn't own. It keeps a reference to the options, so they
// have to outlive it, as they do in run_exchange.
class exchange_io {
  public:
    exchange_io(int fd, const exchange_options& options) : fd_(fd), options_(options) {}

    // Reads up to size bytes into data until all came; got says how many did.
    step read(void* data, std::size_t size, std::size_t& got) {
        auto* bytes = static_cast<char*>(data);
        got = 0;
        while (got < size) {
            if (step waited = wait(POLLIN); waited != step::ok) {
                return waited;
            }
            ssize_t n = ::recv(fd_, bytes + got, size - got, 0);
            // The size asked for is above zero here, so 0 can only mean that the peer ended its
            // side. The bytes that came earlier stay counted in got.
            if (n == 0) {
                return step::closed;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return from_errno();
            }
            got += static_cast<std::size_t>(n);
        }
        return step::ok;
    }

    // Returns ok only once all of data was handed to the kernel; send may take just a part, and
    // remove_prefix leaves the rest for the next round. Empty data succeeds without touching the
    // socket.
    step write(std::string_view data) {
        while (!data.empty()) {
            if (step waited = wait(POLLOUT); waited != step::ok) {
                return waited;
            }
            // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which ends the
            // process by default; with it, send fails with EPIPE and from_errno() reports closed.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return from_errno();
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return step::ok;
    }

  private:
    // With a deadline, waits for the socket until then; without one the socket's
    // own time limits apply.
    step wait(short events) {
        if (!options_.deadline) {
            return step::ok;
        }
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options_.deadline -
                                                                              clock_type::now());
            // The cast drops fractions, so less than a whole millisecond left already counts as
            // timed out.
            if (left.count() <= 0) {
                return step::timed_out;
            }
            pollfd entry{fd_, events, 0};
            // Waits in slices of at most a second, which keeps a distant deadline within poll's
            // int argument. With 2500 ms left it polls for 1000, 1000 and about 500, working out
            // the remainder anew each time.
            int ready =
                ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            // Also true when poll reports an error or hang-up; the recv or send that follows then
            // finds out which.
            if (ready > 0) {
                return step::ok;
            }
            if (ready < 0 && errno != EINTR) {
                return step::failed;
            }
        }
    }

    int fd_;
    const exchange_options& options_;
};

// Only for a step other than ok, which would come out as failed. on_close names what a closed
// connection means at the caller's point in the exchange; timeouts and other errors read the same
// everywhere.
exchange_end ended(step s, exchange_end on_close) {
    switch (s) {
        case step::closed:
            return on_close;
        case step::timed_out:
            return exchange_end::timed_out;
        default:
            return exchange_end::failed;
    }
}

}  // namespace

// The texts are string literals, so the pointer stays valid. There is no default case, which lets
// a compiler warn when a new exchange_end has no text; "?" is left for values outside the
// enumeration.
const char* describe(exchange_end end) {
    switch (end) {
        case exchange_end::end_record:
            return "ended with the end record";
        case exchange_end::unknown_code:
            return "ended with an unknown record code";
        case exchange_end::connect_failed:
            return "no connection";
        case exchange_end::no_pending:
            return "closed before sending the whole pending count";
        case exchange_end::busy_close:
            return "left after the pending count";
        case exchange_end::send_failed:
            return "did not take the request";
        case exchange_end::closed:
            return "closed without the end record";
        case exchange_end::short_record:
            return "closed inside a record (short record)";
        case exchange_end::timed_out:
            return "did not answer within the deadline";
        case exchange_end::failed:
            return "socket error";
        case exchange_end::too_many:
            return "sent more than 2^24 records";
    }
    return "?";
}

exchange_result run_exchange(const sockaddr_in& backend, std::string_view request,
                             const exchange_options& options) {
    exchange_result result;
    socket_fd sock;
    if (sock.get() < 0) {
        // The result starts out as connect_failed, so it is already right here.
        return result;
    }
    // At least one second, because a zero timeval would mean no limit at all. Both limits are set
    // before the connect, since the send limit also bounds that call on Linux, where running out
    // shows as EINPROGRESS.
    const timeval limit{std::max(options.operation_seconds, 1L), 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&backend), sizeof backend) != 0) {
        result.end = errno == EINPROGRESS || errno == EAGAIN ? exchange_end::timed_out
                                                             : exchange_end::connect_failed;
        return result;
    }
    // The request follows the pending count at once and carries its acknowledgement,
    // as the gateway's does. Only now: before the connect it would hold back the
    // handshake's last acknowledgement too.
    int off = 0;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    exchange_io io(sock.get(), options);

    unsigned char word[4];
    std::size_t got = 0;
    if (step s = io.read(word, 4, got); s != step::ok) {
        // Part of the word may have come, say 2 of its 4 bytes; they count in bytes_read, but
        // pending stays unset.
        result.bytes_read += got;
        result.end = ended(s, exchange_end::no_pending);
        return result;
    }
    result.bytes_read += 4;
    result.pending = load_i32(word);
    if (options.leave_after_pending) {
        result.end = exchange_end::busy_close;
        return result;
    }
    if (step s = io.write(request); s != step::ok) {
        result.end = ended(s, exchange_end::send_failed);
        return result;
    }

    // At least one byte: with an empty buffer each read would ask for nothing and succeed, and
    // remaining would never fall.
    std::vector<char> buffer(std::max<std::size_t>(options.piece, 1));
    for (std::size_t count = 0;; ++count) {
        if (count == max_records) {
            result.end = exchange_end::too_many;
            return result;
        }
        if (step s = io.read(word, 4, got); s != step::ok) {
            result.bytes_read += got;
            // Between records, a close after 0 bytes is closed; after 1 to 3 bytes of the code it
            // is short_record. A timeout stays timed_out in both cases.
            result.end = ended(s, got == 0 ? exchange_end::closed : exchange_end::short_record);
            return result;
        }
        result.bytes_read += 4;
        answer_record record{load_u32(word), 0, {}};
        if (record.code == record_end) {
            result.end = exchange_end::end_record;
            return result;
        }
        if (record.code != record_text && record.code != record_binary) {
            // The gateway reads one more word after such a code and stops.
            result.unknown = record.code;
            step s = io.read(word, 4, got);
            result.bytes_read += got;
            // The word's value is ignored; only its arrival matters. result.unknown is set even if
            // the connection ends before the word is complete.
            result.end =
                s == step::ok ? exchange_end::unknown_code : ended(s, exchange_end::short_record);
            return result;
        }
        if (step s = io.read(word, 4, got); s != step::ok) {
            result.bytes_read += got;
            result.end = ended(s, exchange_end::short_record);
            return result;
        }
        result.bytes_read += 4;
        record.length = load_u32(word);
        std::uint64_t remaining = record.length;
        // A length of 150000 with the default piece of 65536 takes reads of 65536, 65536 and 18928
        // bytes. A length of 0 skips the loop and still makes a record.
        while (remaining > 0) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
            step s = io.read(buffer.data(), want, got);
            result.bytes_read += got;
            if (options.keep_data && record.data.size() < max_kept) {
                // Runs before the step is checked, so the bytes of a broken-off read are kept too.
                // Past max_kept the data is still read, to reach the next record, but no longer
                // stored.
                record.data.append(buffer.data(), std::min(got, max_kept - record.data.size()));
            }
            if (s != step::ok) {
                result.end = ended(s, exchange_end::short_record);
                if (options.keep_data) {
                    // The cut record is kept as well: its data is then shorter than its length.
                    result.records.push_back(std::move(record));
                }
                return result;
            }
            remaining -= got;
            if (options.pause.count() > 0) {
                std::this_thread::sleep_for(options.pause);
            }
        }
        if (options.keep_data) {
            result.records.push_back(std::move(record));
        }
    }
}

// The length counts the payload alone, not its own four bytes: "abc" gives 7 bytes with a length
// of 3.
std::string request_bytes(std::string_view payload) {
    std::string out;
    out.reserve(4 + payload.size());
    append_i32(out, static_cast<std::int32_t>(payload.size()));
    out.append(payload);
    return out;
}

bool parse_endpoint(const std::string& text, sockaddr_in& out) {
    auto address = program::parse_address_port(text);
    // Port 0 parses, since a listener may ask for it, but nothing can be reached there. out is
    // untouched on this path; use it only after a true result.
    if (!address || address->port == 0) {
        return false;
    }
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(address->port);
    return ::inet_pton(AF_INET, address->host.c_str(), &out.sin_addr) == 1;
}

}  // namespace vexu::backend
