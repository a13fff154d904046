#include "extension_host/request_outcome.h"

#include <charconv>
#include <cstdio>
#include <functional>

#include "platform/log_parameter.h"

namespace vexu::extension_host {

namespace {

bool is(const exchange_report::text& value, std::string_view expected) {
    return value && *value == expected;
}

std::uint64_t count_of(const exchange_report::text& text) {
    std::uint64_t n = 0;
    if (text) {
        std::from_chars(text->data(), text->data() + text->size(), n);
    }
    return n;
}

// Whole milliseconds, with the rest cut off: 1999 us gives 1.
std::string milliseconds(std::chrono::microseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(duration.count() / 1000));
    return text;
}

// The words of the report kept as text, by key.
struct report_key {
    std::string_view key;
    exchange_report::text exchange_report::*field;
};
constexpr report_key report_keys[] = {
    {"server", &exchange_report::server},   {"backend", &exchange_report::backend},
    {"outcome", &exchange_report::outcome}, {"cause", &exchange_report::cause},
    {"pending", &exchange_report::pending}, {"bytes", &exchange_report::bytes},
    {"sent", &exchange_report::sent},       {"busylog-lost", &exchange_report::busylog_lost},
};

}  // namespace

exchange_report read_report(std::string_view log_parameter) {
    exchange_report report;
    bool elapsed_seen = false;
    std::size_t unescaped_size = 0;
    // A value that is not quoted is a part of the text; a quoted one is copied.
    auto keep = [&](std::string_view value) {
        const std::less_equal<const char*> before;
        if (value.empty()) {
            return std::string_view();
        }
        if (before(log_parameter.data(), value.data()) &&
            before(value.data() + value.size(), log_parameter.data() + log_parameter.size())) {
            return value;
        }
        if (!report.unescaped) {
            report.unescaped = std::make_unique_for_overwrite<char[]>(log_parameter.size());
        }
        char* at = report.unescaped.get() + unescaped_size;
        value.copy(at, value.size());
        unescaped_size += value.size();
        return std::string_view(at, value.size());
    };
    VisitLogWords(log_parameter, [&](std::string_view key, std::string_view value) {
        for (const report_key& kept : report_keys) {
            // The first byte tells the keys of a length apart, before the compare.
            if (key.size() == kept.key.size() && key[0] == kept.key[0] && key == kept.key) {
                exchange_report::text& field = report.*kept.field;
                if (!field) {
                    field = keep(value);
                }
                return true;
            }
        }
        if (key == "us" && !elapsed_seen) {
            elapsed_seen = true;
            std::int64_t us = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
            if (ec == std::errc() && end == value.data() + value.size()) {
                report.elapsed = std::chrono::microseconds(us);
            }
        }
        return true;
    });
    return report;
}

std::string_view host_refusal_cause(unsigned status) {
    switch (status) {
        case 400:
        case 417:
            return "bad-request";
        case 408:
            return "request-timeout";
        case 413:
            return "body-too-large";
        case 431:
            return "header-too-large";
        case 503:
            return "queue-full";
        default:
            return {};
    }
}

void record_request(metrics_block& metrics, const request_outcome& outcome,
                    const exchange_report& report) {
    constexpr auto relaxed = std::memory_order_relaxed;
    if (outcome.status >= lowest_status && outcome.status <= highest_status) {
        metrics.requests[outcome.status - lowest_status][method_index(outcome.method)].fetch_add(
            1, relaxed);
    }
    metrics.request_duration.observe(outcome.duration);
    if (report.busylog_lost) {
        metrics.log_lines_lost[busy_log_index].fetch_add(1, relaxed);
    }
    if (outcome.host_cause == client_closed_cause) {
        metrics.clients_closed.fetch_add(1, relaxed);
    }

    if (!report.server || !report.outcome) {
        return;
    }
    backend_counters* backend = metrics.backend(*report.server);
    if (backend == nullptr) {
        return;
    }
    backend->forwarded.fetch_add(1, relaxed);
    backend->exchange.observe(report.elapsed);
    backend->bytes_sent.fetch_add(count_of(report.sent), relaxed);
    backend->bytes_received.fetch_add(count_of(report.bytes), relaxed);
    // An answer relayed by the module can still be one the host would not send.
    if (outcome.host_cause == "answer-too-large") {
        backend->failures[cause_index(outcome.host_cause)].fetch_add(1, relaxed);
    } else if (is(report.outcome, "relayed")) {
        backend->relayed.fetch_add(1, relaxed);
    } else if (is(report.outcome, "busy")) {
        backend->busy.fetch_add(1, relaxed);
    } else {
        backend->failures[cause_index(report.cause ? *report.cause : "")].fetch_add(1, relaxed);
    }
}

std::vector<log_field> failure_fields(const request_outcome& outcome, const exchange_report& report,
                                      std::string_view client, std::string_view request_line) {
    const bool exchange_failed = is(report.outcome, "busy") || is(report.outcome, "failed");
    const bool host_failed =
        !outcome.host_cause.empty() && outcome.host_cause != client_closed_cause;
    if (!host_failed && !exchange_failed) {
        return {};
    }
    std::vector<log_field> fields;
    fields.push_back({"client", std::string(client.empty() ? "-" : client)});
    fields.push_back({"request", std::string(request_line.empty() ? "-" : request_line)});
    fields.push_back({"status", std::to_string(outcome.status)});
    if (report.server) {
        fields.push_back({"server", std::string(*report.server)});
    }
    if (report.backend) {
        fields.push_back({"backend", std::string(*report.backend)});
    }
    std::string_view cause = host_failed ? outcome.host_cause : std::string_view();
    if (cause.empty()) {
        cause = report.cause                 ? *report.cause
                : is(report.outcome, "busy") ? std::string_view("busy")
                                             : std::string_view("other");
    }
    fields.push_back({"cause", std::string(cause)});
    if (report.pending && cause == "busy") {
        fields.push_back({"pending", std::string(*report.pending)});
    }
    if (report.bytes && report.server) {
        fields.push_back({"bytes", std::string(*report.bytes)});
    }
    fields.push_back({"ms", milliseconds(report.server ? report.elapsed : outcome.duration)});
    if (report.busylog_lost) {
        fields.push_back({"busylog-lost", std::string(*report.busylog_lost)});
    }
    return fields;
}

std::string failure_words(const request_outcome& outcome, const exchange_report& report,
                          std::string_view client, std::string_view request_line) {
    std::string line;
    for (const log_field& field : failure_fields(outcome, report, client, request_line)) {
        AppendLogWord(line, field.key, field.value);
    }
    return line;
}

}  // namespace vexu::extension_host
