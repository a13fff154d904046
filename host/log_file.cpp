#include "host/log_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexu::host {

void log_file::file_closer::operator()(std::FILE* file) const {
    std::fclose(file);
}

log_file::log_file(const std::string& target, std::FILE* standard, std::string_view what) {
    if (target == "off") {
        return;
    }
    if (target == "-") {
        file_ = standard;
        return;
    }
    owned_.reset(std::fopen(target.c_str(), "a"));
    if (!owned_) {
        throw std::runtime_error(std::string(what) + " " + target + ": " + std::strerror(errno));
    }
    file_ = owned_.get();
}

void log_file::write(std::string_view line) {
    if (file_ == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

}  // namespace vexu::host
