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
    bool enabled() const { return file_ != nullptr; }
    void write(std::string_view line);

  private:
    struct file_closer {
        void operator()(std::FILE* file) const;
    };
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<std::FILE, file_closer> owned_;
};

}  // namespace vexu::host
