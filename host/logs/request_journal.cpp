/*
 * Settles an entry's final duration, status and size, then passes it to the access log, the
 * metrics and the error log in that order. The corrections come first so that all three agree.
 */
#include "host/logs/request_journal.h"

#include "extension_host/request_outcome.h"

namespace vexu::host {

void request_journal::record(access_entry entry) {
    // A default start means no time was taken; the duration then stays as the caller set it.
    if (entry.started != std::chrono::steady_clock::time_point{}) {
        entry.duration = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - entry.started);
    }
    // Whatever the host tried to send after the client left did not reach it.
    if (entry.host_cause == extension_host::client_closed_cause) {
        entry.status = extension_host::client_closed_status;
        entry.body_bytes = 0;
    }
    access_.write(entry);
    const extension_host::request_outcome outcome{entry.method, entry.status, entry.duration,
                                                  entry.log_parameter, entry.host_cause};
    const extension_host::exchange_report report =
        extension_host::read_report(outcome.log_parameter);
    // Counted before the error log is looked at, so metrics do not depend on that log being on.
    extension_host::record_request(metrics_, outcome, report);
    if (errors_.enabled()) {
        auto fields =
            extension_host::failure_fields(outcome, report, entry.remote, entry.request_line);
        if (!fields.empty()) {
            errors_.write(fields);
        }
    }
}

}  // namespace vexu::host
