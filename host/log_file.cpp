/*
 * Appends log lines to a stream picked at construction, and lets reopen() swap the file while
 * other threads write, with one mutex between the two.
 */
#include "host/log_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexu::host {

void log_file::file_closer::operator()(std::FILE* file) const {
    std::fclose(file);
}

log_file::log_file(const std::string& target, std::FILE* standard, std::string_view what)
    : target_(target), what_(what) {
    if (target == "off") {
        return;
    }
    enabled_ = true;
    if (target == "-") {
        // Borrowed: owned_ stays empty, so the stream is not closed here and reopen() leaves it
        // alone.
        file_ = standard;
        return;
    }
    owned_.reset(std::fopen(target.c_str(), "a"));
    if (!owned_) {
        throw std::runtime_error(what_ + " " + target + ": " + std::strerror(errno));
    }
    file_ = owned_.get();
}

void log_file::write(std::string_view line) {
    if (!enabled_) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

std::string log_file::reopen() {
    if (!owned_) {  // a standard stream or off; owned_ changes only here
        return {};
    }
    // Opened before the lock, so writers do not wait for the file system.
    std::unique_ptr<std::FILE, file_closer> fresh(std::fopen(target_.c_str(), "a"));
    if (!fresh) {
        return what_ + " " + target_ + ": cannot reopen: " + std::strerror(errno);
    }
    std::lock_guard lock(mutex_);
    // fresh now holds the old file; declared before the lock, it is destroyed after the mutex is
    // released.
    std::swap(owned_, fresh);
    file_ = owned_.get();
    return {};  // the old file closes here, after its last line
}

}  // namespace vexu::host
