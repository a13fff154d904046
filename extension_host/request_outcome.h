// What a host knows about one request once it is answered, and the two things
// both hosts do with it: count it in the metrics block and, for a failure, make
// the error log's line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension_host/metrics_block.h"

namespace vexu::extension_host {

struct request_outcome {
    std::string_view method;
    unsigned status = 0;
    std::chrono::microseconds duration{};
    // What the module appended to the log entry (the gateway's report).
    std::string_view log_parameter;
    // Why the host itself refused or failed the request: one of host_refusal_cause's,
    // module-error, answer-too-large, answer-memory-full or client-closed; empty
    // when it did not.
    std::string_view host_cause;
};

// A client that left before its answer was out: its own outcome, logged with the
// status 499 that nginx gives it, and never a failure of the server's.
inline constexpr std::string_view client_closed_cause = "client-closed";
inline constexpr unsigned client_closed_status = 499;

// The cause a host names for refusing a request with this status: bad-request
// (400, 417), request-timeout (408), body-too-large (413), header-too-large
// (431), queue-full (503); empty for any other status.
std::string_view host_refusal_cause(unsigned status);

// The gateway's report of its exchange in the log parameter, when the module
// made one: the first word with each key. Read once for both uses below. The
// values are views of the text read, or of the report's own copy of a quoted
// value: a report is good while the text it was read from lives.
struct exchange_report {
    using text = std::optional<std::string_view>;
    text server;
    text backend;
    text outcome;
    text cause;
    text pending;
    text bytes;         // received from the backend
    text sent;          // the request message sent to it
    text busylog_lost;  // why the busy log's line was not written
    std::chrono::microseconds elapsed{};
    // Where quoted values are kept unescaped (never longer than the text).
    std::unique_ptr<char[]> unescaped;
};

exchange_report read_report(std::string_view log_parameter);

// Counts the request, the backend exchange the module reported for it, and a busy
// log line it could not write.
void record_request(metrics_block& metrics, const request_outcome& outcome,
                    const exchange_report& report);

// One word of a log line: its key and its value, as written.
struct log_field {
    std::string_view key;
    std::string value;
};

// The fields of the error log's line when the request failed (see failure_words);
// empty otherwise.
std::vector<log_field> failure_fields(const request_outcome& outcome, const exchange_report& report,
                                      std::string_view client, std::string_view request_line);

// The words of the error log's line when the request failed (a busy or failed
// exchange, or a cause of the host's other than client-closed), without the
// time; empty otherwise.
//   client=10.0.0.7 request="GET /vexu.dll?name=demo HTTP/1.1" status=502
//   server=demo backend=127.0.0.1:9000 cause=closed bytes=4 ms=12
// and, when the busy log's line for it was lost, busylog-lost="the cause".
std::string failure_words(const request_outcome& outcome, const exchange_report& report,
                          std::string_view client, std::string_view request_line);

}  // namespace vexu::extension_host
