/*
 * Turns the counters of a metrics_block into two readings: the Prometheus text format and a small
 * HTML status page. Both take the block's atomics one by one without a lock, so the numbers in one
 * reply can come from slightly different moments while requests go on. The backend slots are first
 * copied into snapshots merged by server name, and the output is written from those copies. The
 * small writers above the two entry points append to one string, and a metric's HELP and TYPE
 * lines go out before its samples. Nothing here changes the block.
 */
#include "extension_host/metrics_text.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "extension_host/process_metrics.h"
#include "program/build_details.h"
#include "program/html_escape.h"

namespace vexu::extension_host {

using program::html_escape;

namespace {

// Enough for the counters, since each is a number on its own and no other data is published
// through it. A slot's state is the exception: it guards the slot's name and is read with acquire.
constexpr auto relaxed = std::memory_order_relaxed;

// One backend's counters read out; slots that carry the same name (two processes
// may claim one each at the same moment) add up.
struct backend_snapshot {
    std::uint64_t forwarded = 0;
    std::uint64_t relayed = 0;
    std::uint64_t busy = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::int64_t in_flight = 0;
    // Starts at -1, below any real limit, so that std::max in read_backends replaces it with the
    // first limit found and leaves it alone when no slot has one.
    std::int64_t max_exchanges = no_exchange_limit;
    std::array<std::uint64_t, failure_causes.size()> failures{};
    std::array<std::uint64_t, duration_bounds_us.size() + 1> buckets{};
    std::uint64_t sum_us = 0;

    // The histogram keeps no separate count, because each observation lands in exactly one bucket;
    // the sum of the buckets is the number of exchanges.
    std::uint64_t exchanges() const {
        std::uint64_t total = 0;
        for (auto n : buckets) {
            total += n;
        }
        return total;
    }
};

// Merges by name into an ordered map, so the servers come out sorted by name whatever order their
// slots were claimed in.
std::map<std::string, backend_snapshot> read_backends(const metrics_block& metrics) {
    std::map<std::string, backend_snapshot> out;
    for (const auto& slot : metrics.backends) {
        // 2 is the named state. The acquire load pairs with the release store in find_or_claim, so
        // a slot that passes here shows its whole name with the NUL; one still being claimed is
        // left out until a later reading.
        if (slot.state.load(std::memory_order_acquire) != 2) {
            continue;
        }
        // The first slot of a name creates a snapshot of zeros, and a further slot of the same
        // name finds it again, hence the += below.
        backend_snapshot& snap = out[std::string(slot.name)];
        snap.forwarded += slot.forwarded.load(relaxed);
        snap.relayed += slot.relayed.load(relaxed);
        snap.busy += slot.busy.load(relaxed);
        snap.bytes_sent += slot.bytes_sent.load(relaxed);
        snap.bytes_received += slot.bytes_received.load(relaxed);
        snap.in_flight += slot.in_flight.load(relaxed);
        // A limit belongs to the server, not to the slot, so it is not added up. With one slot at
        // 10 and a second at -1 (no limit set) the result is 10, where a sum would give 9.
        snap.max_exchanges = std::max(snap.max_exchanges, slot.max_exchanges.load(relaxed));
        for (std::size_t i = 0; i < failure_causes.size(); ++i) {
            snap.failures[i] += slot.failures[i].load(relaxed);
        }
        for (std::size_t i = 0; i < snap.buckets.size(); ++i) {
            snap.buckets[i] += slot.exchange.buckets[i].load(relaxed);
        }
        snap.sum_us += slot.exchange.sum_us.load(relaxed);
    }
    return out;
}

// Escapes the three characters that the text format gives a meaning inside a quoted label value.
// One pass over the input keeps an added backslash from being escaped again: a"b becomes a\"b.
std::string label_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Six decimals keep every microsecond: 1500 becomes 0.001500. The largest 64-bit value needs 14
// digits before the point, so the buffer has room to spare.
std::string seconds(std::uint64_t us) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(us) / 1e6);
    return text;
}

// %g drops trailing zeros, giving the short form wanted in le: 2500 becomes 0.0025 and 30000000
// becomes 30. This text is part of the series' identity, so another format would start new series
// in whatever collects them.
std::string bound_text(std::uint64_t us) {
    char text[40];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(us) / 1e6);
    return text;
}

// To be written once per metric name, ahead of its samples. The help text goes out unescaped, so
// it must hold no line break or backslash.
void head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// labels: "" or `server="x",` (with the comma), written in front of le.
void histogram_lines(std::string& out, std::string_view name, const std::string& labels,
                     const std::array<std::uint64_t, duration_bounds_us.size() + 1>& buckets,
                     std::uint64_t sum_us) {
    // The block counts each duration in one bucket only, while the format wants each le line to
    // include all the smaller ones. Buckets of 3, 2 and 0 are written as 3, 5 and 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        cumulative += buckets[i];
        // There is one bucket more than there are bounds; the last has no upper bound and is
        // written as +Inf.
        const std::string le =
            i < duration_bounds_us.size() ? bound_text(duration_bounds_us[i]) : std::string("+Inf");
        out += std::string(name) + "_bucket{" + labels + "le=\"" + le + "\"} " +
               std::to_string(cumulative) + '\n';
    }
    std::string plain;
    // The sum and count lines carry no le, so the comma that ends labels is cut off: server="x",
    // becomes {server="x"}. Empty labels get no braces, and the check also keeps size() - 1 from
    // wrapping around.
    if (!labels.empty()) {
        plain.append("{").append(labels, 0, labels.size() - 1).append("}");
    }
    out += std::string(name) + "_sum" + plain + ' ' + seconds(sum_us) + '\n';
    // The running total has reached the +Inf bucket by now, so the count agrees with that line
    // even if the block has moved on since the buckets were read.
    out += std::string(name) + "_count" + plain + ' ' + std::to_string(cumulative) + '\n';
}

std::array<std::uint64_t, duration_bounds_us.size() + 1> read_buckets(const duration_histogram& h) {
    std::array<std::uint64_t, duration_bounds_us.size() + 1> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = h.buckets[i].load(relaxed);
    }
    return out;
}

void gauge(std::string& out, std::string_view name, std::string_view help, std::int64_t value) {
    head(out, name, "gauge", help);
    out += std::string(name) + ' ' + std::to_string(value) + '\n';
}

// A template because in_flight is signed while the counters are unsigned; the member pointer picks
// which field of each snapshot is written. With no backends only the HELP and TYPE lines appear.
template <class Value>
void per_backend(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help, const std::map<std::string, backend_snapshot>& backends,
                 Value backend_snapshot::*field) {
    head(out, name, type, help);
    for (const auto& [server, snap] : backends) {
        out += std::string(name) + "{server=\"" + label_value(server) + "\"} " +
               std::to_string(snap.*field) + '\n';
    }
}

void backend_counter(std::string& out, std::string_view name, std::string_view help,
                     const std::map<std::string, backend_snapshot>& backends,
                     std::uint64_t backend_snapshot::*field) {
    per_backend(out, name, "counter", help, backends, field);
}

void counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
    head(out, name, "counter", help);
    out += std::string(name) + ' ' + std::to_string(value) + '\n';
}

// The information is in the labels, and the value stays 1. The names in build_labels are written
// as they are and must be valid label names; only their values are escaped.
void build_info(std::string& out, const host_load& load) {
    const std::string compiler = program::compiler_name();
    head(out, "vexu_build_info", "gauge", "Always 1; the labels say which build of vexu serves.");
    out += "vexu_build_info{version=\"" VEXU_VERSION "\",compiler=\"" + label_value(compiler) + '"';
    for (const auto& [name, value] : load.build_labels) {
        out += ',' + name + "=\"" + label_value(value) + '"';
    }
    out += "} 1\n";
}

// Escapes both cells, so callers pass plain text and never markup.
void row(std::string& out, std::string_view name, std::string_view value) {
    out += "<tr><th>" + html_escape(name) + "</th><td>" + html_escape(value) + "</td></tr>\n";
}

// Microseconds to milliseconds, then divided by the count: 4500 over 3 gives 1.5 ms. With nothing
// counted a dash stands in for the division by zero.
std::string mean_ms(std::uint64_t sum_us, std::uint64_t count) {
    if (count == 0) {
        return "-";
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(sum_us) / 1e3 / count);
    return text;
}

}  // namespace

std::string metrics_text(const metrics_block& metrics, const host_load& load) {
    std::string out;
    head(out, "vexu_http_requests_total", "counter",
         "Requests answered, by status code and method.");
    for (std::size_t s = 0; s < metrics.requests.size(); ++s) {
        for (std::size_t m = 0; m < counted_methods.size(); ++m) {
            const std::uint64_t n = metrics.requests[s][m].load(relaxed);
            // Pairs never seen are left out, since 500 statuses times 8 methods would make 4000
            // lines, nearly all zero.
            if (n != 0) {
                // Row 0 stands for status 100, so the row's index plus lowest_status is the code:
                // row 104 is 204.
                out += "vexu_http_requests_total{code=\"" + std::to_string(s + lowest_status) +
                       "\",method=\"" + std::string(counted_methods[m]) + "\"} " +
                       std::to_string(n) + '\n';
            }
        }
    }
    head(out, "vexu_http_request_duration_seconds", "histogram",
         "Time from a request's first byte to the end of its answer.");
    histogram_lines(out, "vexu_http_request_duration_seconds", "",
                    read_buckets(metrics.request_duration),
                    metrics.request_duration.sum_us.load(relaxed));
    counter(out, "vexu_http_client_closed_total",
            "Requests whose client left before the answer was out (logged as 499).",
            metrics.clients_closed.load(relaxed));
    counter(out, "vexu_connections_accepted_total", "Client connections accepted.",
            metrics.connections_accepted.load(relaxed));
    gauge(out, "vexu_connections_open", "Client connections open.",
          metrics.connections_open.load(relaxed));
    gauge(out, "vexu_requests_in_flight", "Requests read and not yet answered.",
          metrics.requests_in_flight.load(relaxed));
    // A host that gives no queue depth gets no series at all, rather than a 0 that would look like
    // an empty queue.
    if (load.queue_depth) {
        gauge(out, "vexu_queue_depth", "Requests waiting for a worker.", *load.queue_depth);
    }
    if (load.workers_busy) {
        gauge(out, "vexu_workers_busy", "Workers running the module.", *load.workers_busy);
    }

    // Read once for all the backend metrics below, so that they list the same servers.
    const auto backends = read_backends(metrics);
    backend_counter(out, "vexu_backend_forwarded_total",
                    "Requests forwarded to the backend server (every exchange begun).", backends,
                    &backend_snapshot::forwarded);
    backend_counter(out, "vexu_backend_relayed_total", "Answers relayed from the backend server.",
                    backends, &backend_snapshot::relayed);
    backend_counter(out, "vexu_backend_busy_total", "Busy answers of the backend server.", backends,
                    &backend_snapshot::busy);
    backend_counter(out, "vexu_backend_sent_bytes_total",
                    "Bytes of the request messages sent to the backend server.", backends,
                    &backend_snapshot::bytes_sent);
    backend_counter(out, "vexu_backend_received_bytes_total",
                    "Bytes received from the backend server.", backends,
                    &backend_snapshot::bytes_received);
    per_backend(out, "vexu_backend_exchanges_in_flight", "gauge",
                "Exchanges with the backend server running now.", backends,
                &backend_snapshot::in_flight);
    head(out, "vexu_backend_max_exchanges", "gauge",
         "The most exchanges the backend server may have at once (maxconn), where set.");
    // Written out here instead of through per_backend, because a server without a limit must be
    // skipped; its -1 would otherwise appear as a limit.
    for (const auto& [server, snap] : backends) {
        if (snap.max_exchanges != no_exchange_limit) {
            out += "vexu_backend_max_exchanges{server=\"" + label_value(server) + "\"} " +
                   std::to_string(snap.max_exchanges) + '\n';
        }
    }
    head(out, "vexu_backend_failures_total", "counter",
         "Failed exchanges with the backend server, by cause.");
    for (const auto& [server, snap] : backends) {
        // Zeros are written too, so each cause has its series before its first failure and a later
        // rise can be seen from 0.
        for (std::size_t i = 0; i < failure_causes.size(); ++i) {
            out += "vexu_backend_failures_total{server=\"" + label_value(server) + "\",cause=\"" +
                   std::string(failure_causes[i]) + "\"} " + std::to_string(snap.failures[i]) +
                   '\n';
        }
    }
    head(out, "vexu_backend_exchange_duration_seconds", "histogram",
         "Time of one exchange with the backend server, from the connect to its end.");
    for (const auto& [server, snap] : backends) {
        // The comma at the end of the labels is required: histogram_lines puts le straight after
        // it.
        histogram_lines(out, "vexu_backend_exchange_duration_seconds",
                        "server=\"" + label_value(server) + "\",", snap.buckets, snap.sum_us);
    }
    head(out, "vexu_log_lines_lost_total", "counter",
         "Log lines that could not be written (a full disk, no descriptor left), by log.");
    for (std::size_t i = 0; i < lossy_logs.size(); ++i) {
        out += "vexu_log_lines_lost_total{log=\"" + std::string(lossy_logs[i]) + "\"} " +
               std::to_string(metrics.log_lines_lost[i].load(relaxed)) + '\n';
    }
    counter(out, "vexu_backends_untracked_total",
            "Exchanges of servers beyond the number the host keeps counters for.",
            metrics.backends_untracked.load(relaxed));

    counter(out, "vexu_reloads_total", "Reloads of the configuration asked for.",
            metrics.reloads.load(relaxed));
    counter(out, "vexu_reload_failures_total",
            "Reloads refused or failed; the configuration before them serves on.",
            metrics.reload_failures.load(relaxed));
    gauge(out, "vexu_reload_last_success_timestamp_seconds",
          "When the last reload took over, in seconds since the epoch; 0 before the first.",
          metrics.last_reload_success.load(relaxed));
    gauge(out, "vexu_config_generation",
          "The configuration serving: 0 for the one loaded at start, one more at each reload.",
          static_cast<std::int64_t>(metrics.config_generation.load(relaxed)));
    build_info(out, load);
    if (load.process) {
        out += process_metrics_text();
    }
    return out;
}

// Shows means and totals where metrics_text gives full histograms and a line per status and
// method. It takes its own reading of the block.
std::string status_page(const metrics_block& metrics, const host_load& load,
                        std::string_view host_name) {
    std::uint64_t requests = 0;
    for (const auto& by_status : metrics.requests) {
        for (const auto& n : by_status) {
            requests += n.load(relaxed);
        }
    }
    std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                      html_escape(host_name) + " status</title></head><body>\n<h1>" +
                      html_escape(host_name) + " status</h1>\n<table>\n";
    row(out, "requests answered", std::to_string(requests));
    row(out, "mean request time",
        mean_ms(metrics.request_duration.sum_us.load(relaxed), metrics.request_duration.count()));
    row(out, "connections accepted", std::to_string(metrics.connections_accepted.load(relaxed)));
    row(out, "connections open", std::to_string(metrics.connections_open.load(relaxed)));
    row(out, "requests in flight", std::to_string(metrics.requests_in_flight.load(relaxed)));
    row(out, "clients that left", std::to_string(metrics.clients_closed.load(relaxed)));
    if (load.queue_depth) {
        row(out, "queue depth", std::to_string(*load.queue_depth));
    }
    if (load.workers_busy) {
        row(out, "workers busy", std::to_string(*load.workers_busy));
    }
    out += "</table>\n";
    for (const auto& [server, snap] : read_backends(metrics)) {
        // A slot's name may hold characters such as < or &, which would otherwise be taken as
        // markup.
        out += "<h2>" + html_escape(server) + "</h2>\n<table>\n";
        row(out, "forwarded", std::to_string(snap.forwarded));
        row(out, "relayed", std::to_string(snap.relayed));
        row(out, "busy", std::to_string(snap.busy));
        row(out, "exchanges running", std::to_string(snap.in_flight));
        if (snap.max_exchanges != no_exchange_limit) {
            row(out, "maxconn", std::to_string(snap.max_exchanges));
        }
        // Unlike in metrics_text, causes that never occurred are left out to keep the table short.
        for (std::size_t i = 0; i < failure_causes.size(); ++i) {
            if (snap.failures[i] != 0) {
                row(out, "failed: " + std::string(failure_causes[i]),
                    std::to_string(snap.failures[i]));
            }
        }
        row(out, "mean exchange time", mean_ms(snap.sum_us, snap.exchanges()));
        out += "</table>\n";
    }
    out += "</body></html>\n";
    return out;
}

}  // namespace vexu::extension_host
