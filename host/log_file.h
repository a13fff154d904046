// Where one of the host's logs goes: a standard stream, nowhere, or a file opened
// for appending. Lines are written whole, one at a time, and flushed.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vexu::host {

class log_file {
  public:
    // "-" the standard stream given, "off" nothing, anything else a file; throws
    // std::runtime_error, naming the log (what) and the file, when it cannot be opened.
    log_file(const std::string& target, std::FILE* standard, std::string_view what);
    bool enabled() const { return enabled_; }
    void write(std::string_view line);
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
    std::string what_;
    bool enabled_ = false;
    std::mutex mutex_;  // guards file_ and owned_, which reopen() replaces
    std::FILE* file_ = nullptr;
    std::unique_ptr<std::FILE, file_closer> owned_;
};

}  // namespace vexu::host
