// vexu-protocol-load: load on a backend through its own wire protocol, without a
// gateway or an HTTP host in between. Each thread keeps one exchange going at a
// time, on a new connection each: connect, read the pending count, send the request,
// read records up to the end record, close. The report has the layout of wrk's with
// --latency, so one parser reads both.

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend/command_line.h"
#include "backend/protocol_client.h"
#include "backend/wire.h"
#include "program/help_text.h"

namespace {

using vexu::backend::option_value;
using vexu::backend::parse_command_line;
using vexu::backend::parse_long;

using clock_type = std::chrono::steady_clock;
namespace wire = vexu::backend;

// Opens one backend connection after another from a fixed number of threads until a common
// deadline, then reports latency percentiles, error counts and rates. The command line fills one
// options object, from which a single request is built before any thread starts; the workers share
// both read-only. Each worker writes only to its own tally, so counting needs no lock, and the
// tallies are merged once every thread has been joined. The percentiles cover successful exchanges
// only, while the byte count takes in failed ones too.
struct options {
    sockaddr_in backend{};
    std::string target;
    long connections = 64;
    double duration = 10;
    std::string query = "name=demo&k=v";
    std::string address = "127.0.0.1";
    long timeout = 10;
};

// The defaults shown are read from a default-constructed options, so changing an initializer there
// changes the help text with it.
std::string usage_text() {
    const options d;
    using vexu::program::with_default;
    // %g prints the duration as 10, where std::to_string on a double would give 10.000000.
    char duration[32];
    std::snprintf(duration, sizeof duration, "%g", d.duration);
    return vexu::program::help_text(
        "usage: vexu-protocol-load --connect ADDR:PORT [--connections N] [--duration SECONDS]\n"
        "                          [--query TEXT] [--address TEXT] [--timeout SECONDS]\n"
        "\n",
        {
            {"--connect ADDR:PORT", "the backend (IPv4)"},
            {"--connections N", with_default("exchanges kept going at once, one thread each",
                                             std::to_string(d.connections))},
            {"--duration SECONDS", with_default("how long to run", duration)},
            {"--query TEXT", with_default("decoded form text the request is built from", d.query)},
            {"--address TEXT", with_default("client address put into the request", d.address)},
            {"--timeout SECONDS",
             with_default("socket time limit of each operation", std::to_string(d.timeout))},
        });
}

// 0: run, 1: bad arguments, 2: help shown.
int parse_options(int argc, char** argv, options& opts) {
    // Tracked apart from opts because a zeroed backend address does not show whether --connect was
    // given.
    bool have_target = false;
    int parsed = parse_command_line(argc, argv, "vexu-protocol-load", usage_text(),
                                    [&](std::string_view arg, const char* value) {
                                        bool ok = false;
                                        if (arg == "--connect") {
                                            ok = wire::parse_endpoint(value, opts.backend);
                                            // The text as typed is kept only for the report's
                                            // first line; connections use the parsed address.
                                            opts.target = value;
                                            have_target = ok;
                                        } else if (arg == "--connections") {
                                            ok = parse_long(value, 1, 10000, opts.connections);
                                        } else if (arg == "--duration") {
                                            char* end = nullptr;
                                            opts.duration = std::strtod(value, &end);
                                            // Text without a number leaves end at value, and
                                            // trailing characters, as in 10s, leave *end non-zero;
                                            // both are refused. The range test also turns away the
                                            // nan and inf that strtod accepts, since a comparison
                                            // with nan is false. The upper limit is one day.
                                            ok = end != value && *end == '\0' &&
                                                 opts.duration > 0 && opts.duration <= 86400;
                                        } else if (arg == "--query") {
                                            opts.query = value;
                                            ok = true;
                                        } else if (arg == "--address") {
                                            opts.address = value;
                                            ok = true;
                                        } else if (arg == "--timeout") {
                                            ok = parse_long(value, 1, 3600, opts.timeout);
                                        } else {
                                            return option_value::unknown;
                                        }
                                        return ok ? option_value::good : option_value::bad;
                                    });
    if (parsed != 0) {
        return parsed;
    }
    if (!have_target) {
        std::fprintf(stderr, "vexu-protocol-load: --connect is required\n%s", usage_text().c_str());
        return 1;
    }
    return parsed;
}

// Every value but ok matches one error counter in tally, so a new value needs a counter, a case in
// run_worker and a place in the merge and the report.
enum class outcome { ok, connect_error, read_error, write_error, timeout, bad_answer };

// The results of one thread, and later the sum of all. latencies_ns holds successful exchanges
// only and can be shorter than completed once the sample limit is reached.
struct tally {
    std::vector<std::uint64_t> latencies_ns;
    std::uint64_t completed = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t connect_errors = 0;
    std::uint64_t read_errors = 0;
    std::uint64_t write_errors = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t bad_answers = 0;
};

// Bounds the memory of a long run; later exchanges are counted but not timed.
constexpr std::size_t max_samples_per_thread = std::size_t(1) << 22;

// Runs one exchange on the calling thread and reduces its detailed ending to the classes the
// report counts.
outcome exchange(const options& opts, const std::string& request, std::uint64_t& bytes_read) {
    wire::exchange_options how;
    how.operation_seconds = opts.timeout;
    how.keep_data = false;
    wire::exchange_result result = wire::run_exchange(opts.backend, request, how);
    // Added before the ending is looked at, so bytes of an exchange that later failed still count
    // as transfer.
    bytes_read += result.bytes_read;
    switch (result.end) {
        case wire::exchange_end::end_record:
            return outcome::ok;
        case wire::exchange_end::connect_failed:
            return outcome::connect_error;
        case wire::exchange_end::timed_out:
            return outcome::timeout;
        case wire::exchange_end::send_failed:
            return outcome::write_error;
        case wire::exchange_end::unknown_code:
        case wire::exchange_end::too_many:
            return outcome::bad_answer;
        // Any ending not listed above counts as a read error, including one added to exchange_end
        // later.
        default:
            return outcome::read_error;
    }
}

void run_worker(const options& opts, const std::string& request, clock_type::time_point deadline,
                tally& out) {
    out.latencies_ns.reserve(1 << 16);
    // The deadline is tested only between exchanges. One begun just before it runs to its own end
    // or time-out, so a thread can finish after the deadline.
    while (clock_type::now() < deadline) {
        auto start = clock_type::now();
        outcome result = exchange(opts, request, out.bytes_read);
        // Taken before the sample is stored, so a reallocation of the vector never shows up in a
        // measured latency.
        auto elapsed = clock_type::now() - start;
        switch (result) {
            case outcome::ok:
                ++out.completed;
                // The limit is 4,194,304 samples of 8 bytes, 32 MiB of stored values per thread.
                if (out.latencies_ns.size() < max_samples_per_thread) {
                    out.latencies_ns.push_back(static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
                }
                // Continues the while loop, skipping the pause below, so a successful exchange is
                // followed by the next one at once.
                continue;
            case outcome::connect_error:
                ++out.connect_errors;
                break;
            case outcome::read_error:
                ++out.read_errors;
                break;
            case outcome::write_error:
                ++out.write_errors;
                break;
            case outcome::timeout:
                ++out.timeouts;
                break;
            case outcome::bad_answer:
                ++out.bad_answers;
                break;
        }
        // A refused or broken exchange comes back at once; do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// wrk's unit style: 812.00us, 1.25ms, 1.02s.
std::string format_latency(double ns) {
    char text[32];
    // The unit is chosen before rounding: 999,999 ns is still below 1e6 and prints as 1000.00us.
    if (ns < 1e6) {
        std::snprintf(text, sizeof text, "%.2fus", ns / 1e3);
    } else if (ns < 1e9) {
        std::snprintf(text, sizeof text, "%.2fms", ns / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.2fs", ns / 1e9);
    }
    return text;
}

std::string format_bytes(double bytes) {
    char text[32];
    // Units are powers of 1024 and KB is the smallest, so 512 bytes print as 0.50KB.
    if (bytes < 1024.0 * 1024.0) {
        std::snprintf(text, sizeof text, "%.2fKB", bytes / 1024.0);
    } else if (bytes < 1024.0 * 1024.0 * 1024.0) {
        std::snprintf(text, sizeof text, "%.2fMB", bytes / (1024.0 * 1024.0));
    } else {
        std::snprintf(text, sizeof text, "%.2fGB", bytes / (1024.0 * 1024.0 * 1024.0));
    }
    return text;
}

// The nearest-rank percentile of sorted samples.
double percentile(const std::vector<std::uint64_t>& sorted, double fraction) {
    // With no successful exchange there is nothing to rank, and the report shows 0.00us.
    if (sorted.empty()) {
        return 0;
    }
    // The rank counts from 1: for 10 samples and 0.75, 7.5 rounds up to 8, which is index 7. The
    // clamp keeps the rank between 1 and the sample count, so subtracting 1 cannot wrap below
    // zero.
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1]);
}

}  // namespace

int main(int argc, char** argv) {
    options opts;
    int parsed = parse_options(argc, argv, opts);
    if (parsed != 0) {
        // Help that was asked for exits with 0, bad arguments with 2.
        return parsed == 2 ? 0 : 2;
    }
    // By default a write to a connection the peer has closed can end the process through SIGPIPE;
    // ignored, it comes back as an error that can be counted.
    std::signal(SIGPIPE, SIG_IGN);

    auto payload = wire::build_payload(opts.query, opts.address);
    if (!payload) {
        std::fprintf(stderr, "vexu-protocol-load: the gateway would not forward query '%s'\n",
                     opts.query.c_str());
        return 2;
    }
    // Length and payload in one write, as one segment on the wire.
    const std::string request = wire::request_bytes(*payload);

    std::printf("Running %gs test @ %s (backend protocol)\n", opts.duration, opts.target.c_str());
    std::printf("  %ld threads and %ld connections\n", opts.connections, opts.connections);
    // Shows the heading while the test runs even when stdout is a pipe or file, which is buffered
    // in full.
    std::fflush(stdout);

    // Sized once before the threads start, because each holds a reference to its element and a
    // resize would leave it dangling.
    std::vector<tally> tallies(static_cast<std::size_t>(opts.connections));
    std::vector<std::thread> workers;
    // Read before the threads are created, so starting them counts towards the run and all share
    // one deadline.
    auto start = clock_type::now();
    auto deadline = start + std::chrono::duration_cast<clock_type::duration>(
                                std::chrono::duration<double>(opts.duration));
    for (auto& t : tallies) {
        // std::thread copies its arguments, so the wrappers are needed to pass references. The
        // objects referred to must live until the joins below.
        workers.emplace_back(run_worker, std::cref(opts), std::cref(request), deadline,
                             std::ref(t));
    }
    // The tallies may be read only after these joins, which also make each thread's writes visible
    // here.
    for (auto& w : workers) {
        w.join();
    }
    // Measured after the last join, so the rates divide by the real time: if the last exchange of
    // a 10 s run ends at 10.4 s, they use 10.4.
    double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();

    tally total;
    for (auto& t : tallies) {
        total.latencies_ns.insert(total.latencies_ns.end(), t.latencies_ns.begin(),
                                  t.latencies_ns.end());
        total.completed += t.completed;
        total.bytes_read += t.bytes_read;
        total.connect_errors += t.connect_errors;
        total.read_errors += t.read_errors;
        total.write_errors += t.write_errors;
        total.timeouts += t.timeouts;
        total.bad_answers += t.bad_answers;
    }
    // percentile expects sorted input. Ranking the pooled samples gives percentiles of the whole
    // run, which averaging per-thread percentiles would not.
    std::sort(total.latencies_ns.begin(), total.latencies_ns.end());
    std::uint64_t completed = total.completed;

    std::printf("  Latency Distribution\n");
    for (double fraction : {0.50, 0.75, 0.90, 0.99}) {
        std::printf("  %3.0f%% %10s\n", fraction * 100,
                    format_latency(percentile(total.latencies_ns, fraction)).c_str());
    }
    std::printf("  %llu requests in %.2fs, %s read\n", static_cast<unsigned long long>(completed),
                elapsed, format_bytes(static_cast<double>(total.bytes_read)).c_str());
    std::uint64_t errors = total.connect_errors + total.read_errors + total.write_errors +
                           total.timeouts + total.bad_answers;
    // A run without errors prints neither line. Bad answers stand apart because there the
    // connection worked but the records did not fit the protocol.
    if (errors > 0) {
        std::printf("  Socket errors: connect %llu, read %llu, write %llu, timeout %llu\n",
                    static_cast<unsigned long long>(total.connect_errors),
                    static_cast<unsigned long long>(total.read_errors),
                    static_cast<unsigned long long>(total.write_errors),
                    static_cast<unsigned long long>(total.timeouts));
        std::printf("  Bad answers: %llu\n", static_cast<unsigned long long>(total.bad_answers));
    }
    // Counts successful exchanges only, unlike the transfer rate below.
    std::printf("Requests/sec: %10.2f\n", static_cast<double>(completed) / elapsed);
    std::printf("Transfer/sec: %10s\n",
                format_bytes(static_cast<double>(total.bytes_read) / elapsed).c_str());
    // Failed exchanges do not change the exit status; a caller has to read them from the report.
    return 0;
}
