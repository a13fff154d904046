/*
 * Turns one access_entry into a log line and hands it to the log's file. access_log::write picks
 * the text or the JSON form by format_, and builds neither when the log is off. Nothing is kept
 * from one entry to the next.
 */
#include "host/logs/access_log.h"

#include "host/logs/log_json.h"
#include "platform/log_parameter.h"

namespace vexu::host {

namespace {

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    // Empty text is written as "-" inside the quotes.
    if (text.empty()) {
        out += '-';
    }
    AppendLogEscaped(out, text);
    out += '"';
}

}  // namespace

std::string format_access_entry(const access_entry& entry) {
    std::tm local{};
    localtime_r(&entry.time, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "[%d/%b/%Y:%H:%M:%S %z]", &local);

    std::string line = entry.remote.empty() ? "-" : entry.remote;
    line += " - - ";
    line += stamp;
    line += ' ';
    append_quoted(line, entry.request_line);
    line += ' ';
    line += std::to_string(entry.status);
    line += ' ';
    // A size of 0 becomes a bare -, while 2326 is written as it is.
    line += entry.body_bytes == 0 ? "-" : std::to_string(entry.body_bytes);
    line += ' ';
    append_quoted(line, entry.referer);
    line += ' ';
    append_quoted(line, entry.user_agent);
    line += ' ';
    line += std::to_string(entry.duration.count());
    line += ' ';
    append_quoted(line, entry.log_parameter);
    line += '\n';
    return line;
}

void access_log::write(const access_entry& entry) {
    if (file_.enabled()) {
        file_.write(format_ == log_format::json ? access_entry_json(entry)
                                                : format_access_entry(entry));
    }
}

}  // namespace vexu::host
