// The host's counters in one block of plain atomics with a fixed layout, so that
// it works the same in ordinary memory (vexu-httpd) and in memory shared by
// several processes (Apache's children): every update is one atomic add, no lock
// is taken, and nothing in it points anywhere.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexu::extension_host {

// Processes that share the block see each other's adds only if no lock hides
// inside the atomics.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Upper bounds of the duration histograms' buckets, in microseconds; one more
// bucket holds everything above the last. Exchanges over loopback take a few
// tenths of a millisecond, hence the buckets below one.
inline constexpr std::array<std::uint64_t, 17> duration_bounds_us = {
    100,     250,     500,     1'000,     2'500,     5'000,     10'000,     25'000,    50'000,
    100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000, 30'000'000};

struct duration_histogram {
    std::array<std::atomic<std::uint64_t>, duration_bounds_us.size() + 1> buckets{};
    std::atomic<std::uint64_t> sum_us{0};

    void observe(std::chrono::microseconds duration);
    std::uint64_t count() const;
};

// Methods counted by name; every other method is counted as "other".
inline constexpr std::array<std::string_view, 8> counted_methods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "other"};
std::size_t method_index(std::string_view method);

// Causes of a backend failure, as the gateway and the host name them; the last
// takes any other name.
inline constexpr std::array<std::string_view, 10> failure_causes = {
    "connect-refused", "connect-timeout", "connect-failed",   "no-pending-count", "timeout",
    "closed",          "bad-record",      "answer-too-large", "socket",           "other"};
std::size_t cause_index(std::string_view cause);

inline constexpr std::size_t backend_name_room = 64;  // with the NUL
inline constexpr std::int64_t no_exchange_limit = -1;
inline constexpr std::size_t backend_slot_count = 64;

// The name a server's slot carries, and so its label in /metrics: the section
// name up to a NUL when it fits the room and is valid UTF-8. Any other name keeps
// its characters that fit, cut between two of them (a byte that is no character
// becomes "?"), then "~" and eight hex digits of a hash of the whole name: the
// label stays UTF-8, and two names alike in their first bytes stay apart.
class slot_name {
  public:
    explicit slot_name(std::string_view name);
    std::string_view text() const { return text_; }

  private:
    std::string text_;
};

// The counters of one backend server, under its section name.
struct backend_counters {
    // 0 free, 1 being claimed, 2 named.
    std::atomic<std::uint32_t> state{0};
    char name[backend_name_room] = {};
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> relayed{0};
    std::atomic<std::uint64_t> busy{0};
    std::array<std::atomic<std::uint64_t>, failure_causes.size()> failures{};
    duration_histogram exchange;
    // Bytes of the request messages sent to the server, and of its answers.
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    // Exchanges running now, and the most the configuration allows at once
    // (maxconn); no_exchange_limit when it sets none.
    std::atomic<std::int64_t> in_flight{0};
    std::atomic<std::int64_t> max_exchanges{no_exchange_limit};
};

// The logs whose lines can be lost (a full disk, no descriptor left): the host's
// access and error logs, and the module's busy log.
inline constexpr std::array<std::string_view, 3> lossy_logs = {"access", "error", "busy"};
inline constexpr std::size_t access_log_index = 0;
inline constexpr std::size_t error_log_index = 1;
inline constexpr std::size_t busy_log_index = 2;

inline constexpr unsigned lowest_status = 100;
inline constexpr unsigned highest_status = 599;

struct metrics_block {
    // Requests answered, by status and method.
    std::array<std::array<std::atomic<std::uint64_t>, counted_methods.size()>,
               highest_status - lowest_status + 1>
        requests{};
    duration_histogram request_duration;
    std::atomic<std::uint64_t> connections_accepted{0};
    std::atomic<std::int64_t> connections_open{0};
    std::atomic<std::int64_t> requests_in_flight{0};
    // Lines that could not be written, by lossy_logs.
    std::array<std::atomic<std::uint64_t>, lossy_logs.size()> log_lines_lost{};
    // Requests whose client left before the answer was out (client-closed).
    std::atomic<std::uint64_t> clients_closed{0};
    // Reloads of the configuration asked for, those refused or failed, the time
    // of the last one that took over (seconds since the epoch; 0 for none), and
    // the configuration's generation (0 for the one loaded at start).
    std::atomic<std::uint64_t> reloads{0};
    std::atomic<std::uint64_t> reload_failures{0};
    std::atomic<std::int64_t> last_reload_success{0};
    std::atomic<std::uint64_t> config_generation{0};
    // Reports for a server that found every slot taken.
    std::atomic<std::uint64_t> backends_untracked{0};
    std::array<backend_counters, backend_slot_count> backends{};

    // The slot of a server, claimed on first use, under its slot_name; null when
    // all are taken.
    backend_counters* backend(std::string_view name);

    // Names the configured servers, so that each has its series from the start,
    // and sets their exchange limits (maxconn, where one is set).
    void name_servers(
        const std::vector<std::pair<std::string, std::optional<std::int32_t>>>& servers);

    // A reload's outcome: took_over, and then the new generation and its time.
    void count_reload(bool took_over, std::uint64_t generation, std::int64_t unix_seconds);

  private:
    // backend() without counting a miss: naming a server is no exchange.
    backend_counters* find_or_claim(std::string_view name);
};

// One more of a count while it lives: a connection open, a request in flight.
class gauge_hold {
  public:
    explicit gauge_hold(std::atomic<std::int64_t>& gauge) : gauge_(&gauge) {
        gauge_->fetch_add(1, std::memory_order_relaxed);
    }
    gauge_hold(gauge_hold&& other) noexcept : gauge_(other.gauge_) { other.gauge_ = nullptr; }
    gauge_hold& operator=(gauge_hold&& other) noexcept {
        if (this != &other) {
            release();
            gauge_ = other.gauge_;
            other.gauge_ = nullptr;
        }
        return *this;
    }
    ~gauge_hold() { release(); }

  private:
    void release() {
        if (gauge_ != nullptr) {
            gauge_->fetch_sub(1, std::memory_order_relaxed);
            gauge_ = nullptr;
        }
    }

    std::atomic<std::int64_t>* gauge_;
};

}  // namespace vexu::extension_host
