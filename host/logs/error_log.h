// One line per failed request: a busy or failed backend exchange, a full queue, a
// failing module, a request the host refused. Each line is the time and the
// request's failure words (extension_host/request_outcome.h):
//
//   2026-12-24T20:31:37.123+0000 client=10.0.0.7 request="GET /vexu.dll?name=demo HTTP/1.1"
//       status=502 server=demo backend=127.0.0.1:9000 cause=closed bytes=4 ms=12
//
// (one line; broken here). Quotes, backslashes and control characters of every
// value are escaped, so that no client text can start a line or a word of its own.
// Or the same as one JSON object a line (host/log_json.h).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "extension_host/request_outcome.h"
#include "host/logs/log_file.h"
#include "host/logs/log_format.h"

namespace vexu::host {

// "2026-12-24T20:31:37.123+0000", local time.
std::string error_log_time(std::chrono::system_clock::time_point time);

class error_log {
  public:
    // "-" standard error, "off" nothing, anything else a file opened for appending;
    // throws std::runtime_error when the file cannot be opened.
    error_log(const std::string& target, log_format format = log_format::text)
        : file_(target, stderr, "error log"), format_(format) {}
    bool enabled() const { return file_.enabled(); }
    // Writes the time and the fields as one line.
    void write(const std::vector<extension_host::log_field>& fields);
    // See log_file::reopen.
    std::string reopen() { return file_.reopen(); }
    // See log_file::count_lost_in.
    void count_lost_in(std::atomic<std::uint64_t>& counter) { file_.count_lost_in(counter); }

  private:
    log_file file_;
    log_format format_;
};

}  // namespace vexu::host
