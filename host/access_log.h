// One line per request in the combined log format.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vexu::host {

struct access_entry {
    std::string remote;        // client address
    std::time_t time = 0;      // when the request came in
    std::string request_line;  // "GET /x HTTP/1.1", empty when none was read
    unsigned status = 0;
    std::size_t body_bytes = 0;
    std::string referer;
    std::string user_agent;
};

// remote - - [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 2326 "ref" "agent"
// Quotes, backslashes and control characters in the quoted parts are escaped.
std::string format_access_entry(const access_entry& entry);

class access_log {
  public:
    // "-" standard output, "off" nothing, anything else a file opened for appending;
    // throws std::runtime_error when the file cannot be opened.
    explicit access_log(const std::string& target);
    bool enabled() const { return enabled_; }
    void write(const access_entry& entry);
    // Opens the file again by its name, so that after a rotation (the file moved
    // away) lines go to a new file; each line goes wholly to one of the two. A file
    // that cannot be opened keeps the old one in use; the text says why, and is
    // empty on success or when there is no file to reopen.
    std::string reopen();

  private:
    struct file_closer {
        void operator()(std::FILE* file) const;
    };
    std::string target_;
    bool enabled_ = false;
    std::mutex mutex_;  // guards file_ and owned_, which reopen() replaces
    std::FILE* file_ = nullptr;
    std::unique_ptr<std::FILE, file_closer> owned_;
};

}  // namespace vexu::host
