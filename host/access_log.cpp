/*
 * Turns one request record into a single line of blank-separated fields and hands it to the log
 * file when that is enabled. Text fields such as the request line and the referer pass through one
 * quoting helper, so a quote or line break inside them cannot end the field or the line early.
 */
#include "host/access_log.h"

namespace vexu::host {

namespace {

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    if (text.empty()) {
        out += '-';
    }
    for (char ch : text) {
        // Plain char may be signed: byte 0xe9 would turn negative, and c >> 4 would index before
        // the table. As unsigned it gives \xe9.
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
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
    // Zero body bytes are written as "-", not as 0.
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
        file_.write(format_access_entry(entry));
    }
}

}  // namespace vexu::host
