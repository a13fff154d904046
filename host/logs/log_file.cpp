/*
 * Opens, writes and reopens the file or stream behind a log. Each write holds mutex_ while
 * write_whole puts the line out; a failure is counted at once but reported through failures_,
 * which limits how often. reopen swaps the descriptor under the same mutex.
 */
#include "host/logs/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexu::host {

namespace {

// Failures of one log are reported at most this often.
constexpr auto report_interval = std::chrono::seconds(1);

// O_APPEND makes each write start at the file's current end, also after a part line was cut off.
// O_CLOEXEC keeps the descriptor out of programs started by exec.
int open_for_appending(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

log_file::log_file(const std::string& target, std::FILE* standard, std::string_view what)
    : target_(target), what_(what), failures_(report_interval) {
    if (target == "off") {
        return;
    }
    enabled_ = true;
    if (target == "-") {
        standard_ = standard;
        return;
    }
    owned_.reset(open_for_appending(target));
    if (owned_.get() < 0) {
        throw std::runtime_error(what_ + " " + target + ": " + std::strerror(errno));
    }
}

int log_file::write_whole(std::string_view line) {
    int fd = owned_.get();
    if (standard_ != nullptr) {
        std::fflush(standard_);  // what the program printed there comes first
        fd = ::fileno(standard_);
    }
    // The end of a file before the line, to take back a part written.
    struct stat info {};
    // -1 stands for a target with no length to return to, such as a pipe or a terminal.
    const off_t before = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
    std::size_t done = 0;
    int error = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it and the line counts as
            // failed.
            error = written < 0 ? errno : EIO;
            break;
        }
        // The system may take less than it was given: after 60 of 100 bytes, the next round writes
        // the other 40.
        done += static_cast<std::size_t>(written);
    }
    if (error != 0 && done > 0 && before >= 0) {
        // The next line must not run into this one's start.
        while (::ftruncate(fd, before) != 0 && errno == EINTR) {
        }
    }
    return error;
}

void log_file::report(const std::string& message) {
    std::fprintf(stderr, "vexu-httpd: %s\n", message.c_str());
    std::fflush(stderr);
}

void log_file::write(std::string_view line) {
    if (!enabled_) {
        return;
    }
    std::lock_guard lock(mutex_);
    const int error = write_whole(line);
    const std::string name = what_ + " " + (standard_ != nullptr ? "(standard stream)" : target_);
    if (error == 0) {
        // The first line that succeeds after failures reports the full loss, including the lines
        // whose reports were held back.
        if (lost_since_written_ > 0) {
            report(name + ": written again, " + std::to_string(lost_since_written_) +
                   " lines lost");
            lost_since_written_ = 0;
            // The result is dropped on purpose. When reports were held back, this also lets the
            // next failure be reported at once.
            failures_.flush();  // said above
        }
        return;
    }
    ++lost_since_written_;
    if (lost_counter_ != nullptr) {
        lost_counter_->fetch_add(1, std::memory_order_relaxed);
    }
    if (auto message = failures_.admit(name + ": cannot write a line: " + std::strerror(error),
                                       throttled_log::clock::now())) {
        report(*message);
    }
}

std::string log_file::reopen() {
    if (owned_.get() < 0) {  // a standard stream or off
        return {};
    }
    // Opened before the lock is taken, so that writers do not wait for the open.
    program::unique_fd fresh(open_for_appending(target_));
    if (fresh.get() < 0) {
        return what_ + " " + target_ + ": cannot reopen: " + std::strerror(errno);
    }
    std::lock_guard lock(mutex_);
    std::swap(owned_, fresh);
    return {};  // the old file closes here, after its last line
}

}  // namespace vexu::host
