#include "extension_host/request_outcome.h"

#include <charconv>
#include <cstdio>

#include "platform/log_parameter.h"

namespace vexu::host {

namespace {

// The gateway's report of the exchange, when the module made one.
struct exchange_report {
    const std::string* server = nullptr;
    const std::string* backend = nullptr;
    const std::string* outcome = nullptr;
    const std::string* cause = nullptr;
    const std::string* pending = nullptr;
    const std::string* bytes = nullptr;
    std::chrono::microseconds elapsed{};
};

exchange_report read_report(const LogWords& words) {
    exchange_report report;
    report.server = FindLogWord(words, "server");
    report.backend = FindLogWord(words, "backend");
    report.outcome = FindLogWord(words, "outcome");
    report.cause = FindLogWord(words, "cause");
    report.pending = FindLogWord(words, "pending");
    report.bytes = FindLogWord(words, "bytes");
    if (const std::string* us = FindLogWord(words, "us")) {
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(us->data(), us->data() + us->size(), value);
        if (ec == std::errc() && end == us->data() + us->size()) {
            report.elapsed = std::chrono::microseconds(value);
        }
    }
    return report;
}

bool is(const std::string* value, std::string_view expected) {
    return value != nullptr && *value == expected;
}

std::string milliseconds(std::chrono::microseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(duration.count() / 1000));
    return text;
}

}  // namespace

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

void record_request(metrics_block& metrics, const request_outcome& outcome) {
    constexpr auto relaxed = std::memory_order_relaxed;
    if (outcome.status >= lowest_status && outcome.status <= highest_status) {
        metrics.requests[outcome.status - lowest_status][method_index(outcome.method)].fetch_add(
            1, relaxed);
    }
    metrics.request_duration.observe(outcome.duration);

    if (outcome.log_parameter.empty()) {
        return;
    }
    const LogWords words = ParseLogWords(outcome.log_parameter);
    const exchange_report report = read_report(words);
    if (report.server == nullptr || report.outcome == nullptr) {
        return;
    }
    backend_counters* backend = metrics.backend(*report.server);
    if (backend == nullptr) {
        return;
    }
    backend->forwarded.fetch_add(1, relaxed);
    backend->exchange.observe(report.elapsed);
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

std::string failure_words(const request_outcome& outcome, std::string_view client,
                          std::string_view request_line) {
    const LogWords words = ParseLogWords(outcome.log_parameter);
    const exchange_report report = read_report(words);
    const bool exchange_failed =
        report.outcome != nullptr && (is(report.outcome, "busy") || is(report.outcome, "failed"));
    if (outcome.host_cause.empty() && !exchange_failed) {
        return {};
    }
    std::string line;
    AppendLogWord(line, "client", client.empty() ? "-" : client);
    AppendLogWord(line, "request", request_line.empty() ? "-" : request_line);
    AppendLogWord(line, "status", std::to_string(outcome.status));
    if (report.server != nullptr) {
        AppendLogWord(line, "server", *report.server);
    }
    if (report.backend != nullptr) {
        AppendLogWord(line, "backend", *report.backend);
    }
    std::string_view cause = outcome.host_cause;
    if (cause.empty()) {
        cause = report.cause != nullptr      ? std::string_view(*report.cause)
                : is(report.outcome, "busy") ? std::string_view("busy")
                                             : std::string_view("other");
    }
    AppendLogWord(line, "cause", cause);
    if (report.pending != nullptr && cause == "busy") {
        AppendLogWord(line, "pending", *report.pending);
    }
    if (report.bytes != nullptr && report.server != nullptr) {
        AppendLogWord(line, "bytes", *report.bytes);
    }
    AppendLogWord(line, "ms",
                  milliseconds(report.server != nullptr ? report.elapsed : outcome.duration));
    return line;
}

}  // namespace vexu::host
