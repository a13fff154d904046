// A fresh directory for one test, removed with everything in it when the test is
// done: the drive directory that stands for c:, or any other scratch space. Its
// name carries the running test's name, so that a tree left behind by a crash
// says whose it was; mkdtemp makes it unique among tests run side by side.
//
//     host_test::temp_dir drive;                         // for a vexu-httpd child
//     host_test::temp_dir drive(host_test::as_drive_c);  // for the module in this process
//     drive.write("vexu.ini", "[east]\nserver 127.0.0.1 9001\n");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host_test {

// Names the directory in VEXU_DRIVE_C while it lives, and puts back what was
// there before (or nothing) when it goes.
inline constexpr struct as_drive_c_t {
} as_drive_c{};

class temp_dir {
  public:
    temp_dir();
    explicit temp_dir(as_drive_c_t);
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes the file whole; a failed write fails the running test.
    void write(std::string_view name, std::string_view content) const;
    // The file's bytes; empty when it does not exist.
    std::string read(std::string_view name) const;
    // The file's lines, without their LF.
    std::vector<std::string> lines(std::string_view name) const;
    bool exists(std::string_view name) const;
    // Waits (bounded) until the file exists.
    bool wait_for(std::string_view name) const;

  private:
    std::string path_;
    bool named_drive_c_ = false;
    std::optional<std::string> previous_drive_c_;
};

}  // namespace host_test
