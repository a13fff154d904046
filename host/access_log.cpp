#include "host/access_log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexu::host {

namespace {

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    if (text.empty()) {
        out += '-';
    }
    for (char ch : text) {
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
    line += entry.body_bytes == 0 ? "-" : std::to_string(entry.body_bytes);
    line += ' ';
    append_quoted(line, entry.referer);
    line += ' ';
    append_quoted(line, entry.user_agent);
    line += '\n';
    return line;
}

void access_log::file_closer::operator()(std::FILE* file) const {
    std::fclose(file);
}

access_log::access_log(const std::string& target) : target_(target) {
    if (target == "off") {
        return;
    }
    if (target == "-") {
        file_ = stdout;
        enabled_ = true;
        return;
    }
    owned_.reset(std::fopen(target.c_str(), "a"));
    if (!owned_) {
        throw std::runtime_error("access log " + target + ": " + std::strerror(errno));
    }
    file_ = owned_.get();
    enabled_ = true;
}

void access_log::write(const access_entry& entry) {
    if (!enabled_) {
        return;
    }
    std::string line = format_access_entry(entry);
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

std::string access_log::reopen() {
    if (!owned_) {  // standard output or off; owned_ changes only here
        return {};
    }
    std::unique_ptr<std::FILE, file_closer> fresh(std::fopen(target_.c_str(), "a"));
    if (!fresh) {
        return "access log " + target_ + ": cannot reopen: " + std::strerror(errno);
    }
    std::lock_guard lock(mutex_);
    std::swap(owned_, fresh);
    file_ = owned_.get();
    return {};  // the old file closes here, after its last line
}

}  // namespace vexu::host
