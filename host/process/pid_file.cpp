/*
 * Writes the process id under a temporary name and renames it into place on construction, and on
 * destruction removes the file if the id in it is still this process's own.
 */
#include "host/process/pid_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vexu::host {

namespace {

std::string own_id() {
    return std::to_string(::getpid());
}

}  // namespace

pid_file::pid_file(std::string path) : path_(std::move(path)) {
    if (path_.empty()) {
        return;
    }
    std::string temporary = path_ + ".tmp" + own_id();
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        throw std::runtime_error("pid file " + path_ + ": cannot write " + temporary + ": " +
                                 std::strerror(errno));
    }
    std::string text = own_id() + "\n";
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first so that it runs even after a failed write. It also flushes the buffer, so
    // a full disk may show up only here.
    written = std::fclose(file) == 0 && written;
    if (!written || std::rename(temporary.c_str(), path_.c_str()) != 0) {
        // Saved before std::remove, which may change errno.
        int error = errno;
        std::remove(temporary.c_str());
        throw std::runtime_error("pid file " + path_ + ": cannot write: " + std::strerror(error));
    }
}

pid_file::~pid_file() {
    if (path_.empty()) {
        return;
    }
    // Another process may have taken the file over since; leave its id alone.
    std::ifstream in(path_);
    std::string id;
    if (in >> id && id == own_id()) {
        std::remove(path_.c_str());
    }
}

}  // namespace vexu::host
