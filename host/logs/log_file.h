// Where one of the host's logs goes: a standard stream, nowhere, or a file opened
// for appending. Lines are written one at a time, each whole or not at all: a line
// the file takes only in part (a full disk) is taken back out. A line that cannot
// be written is counted, and the failure is reported on standard error with its
// cause, at most once a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "host/logs/throttled_log.h"
#include "program/unique_fd.h"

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
    // Lines not written are also added to counter from now on (the metrics).
    void count_lost_in(std::atomic<std::uint64_t>& counter) { lost_counter_ = &counter; }

  private:
    // 0, or the error number of the write that failed.
    int write_whole(std::string_view line);
    void report(const std::string& message);

    std::string target_;
    std::string what_;
    bool enabled_ = false;
    std::FILE* standard_ = nullptr;  // for "-"
    std::mutex mutex_;               // guards what follows
    program::unique_fd owned_;
    throttled_log failures_;
    std::uint64_t lost_since_written_ = 0;
    std::atomic<std::uint64_t>* lost_counter_ = nullptr;
};

}  // namespace vexu::host
