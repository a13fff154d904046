// --pid-file: the host's process id in a file for scripts and service managers,
// written once the host listens and removed when it exits.
#pragma once

#include <string>

namespace vexu::host {

class pid_file {
  public:
    // Writes the id through a temporary file renamed into place, so that a reader
    // never sees a half-written number; throws std::runtime_error on failure. An
    // empty path does nothing.
    explicit pid_file(std::string path);
    pid_file(const pid_file&) = delete;
    pid_file& operator=(const pid_file&) = delete;
    // Removes the file if it still holds this process's id.
    ~pid_file();

  private:
    std::string path_;
};

}  // namespace vexu::host
