// One line per request in the combined log format, with two fields after it: the
// request's time in microseconds and the module's log parameter; or the same
// fields as one JSON object a line (host/log_json.h).
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "host/logs/log_file.h"
#include "host/logs/log_format.h"

namespace vexu::host {

struct access_entry {
    std::string remote;        // client address
    std::time_t time = 0;      // when the request came in
    std::string request_line;  // "GET /x HTTP/1.1", empty when none was read
    unsigned status = 0;
    std::size_t body_bytes = 0;
    std::string referer;
    std::string user_agent;
    // From the request's first byte to the end of its answer.
    std::chrono::microseconds duration{};
    // What the module appended to the request's log entry.
    std::string log_parameter;
    // For the error log and the counters, not written here.
    std::string method;
    std::string_view host_cause;                      // a static text, see request_outcome
    std::chrono::steady_clock::time_point started{};  // the request's first byte
};

// remote - - [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 2326 "ref" "agent" 1534
//     "server=demo backend=127.0.0.1:9000 outcome=relayed bytes=58 us=912"
// (one line). Quotes, backslashes and control characters in the quoted parts are
// escaped.
std::string format_access_entry(const access_entry& entry);

class access_log {
  public:
    // "-" standard output, "off" nothing, anything else a file opened for appending;
    // throws std::runtime_error when the file cannot be opened.
    access_log(const std::string& target, log_format format = log_format::text)
        : file_(target, stdout, "access log"), format_(format) {}
    bool enabled() const { return file_.enabled(); }
    void write(const access_entry& entry);
    // See log_file::reopen.
    std::string reopen() { return file_.reopen(); }
    // See log_file::count_lost_in.
    void count_lost_in(std::atomic<std::uint64_t>& counter) { file_.count_lost_in(counter); }

  private:
    log_file file_;
    log_format format_;
};

}  // namespace vexu::host
