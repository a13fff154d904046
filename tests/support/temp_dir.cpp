/*
 * Makes a uniquely named directory on construction and removes its tree on destruction, with
 * helpers that write, read and wait for files inside it. The directory variant also points
 * VEXU_DRIVE_C at the path and remembers the earlier value for the destructor. That variable
 * belongs to the whole process, so objects that set it must end in the reverse order of their
 * creation for the right value to come back.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/httpd_process.h"

namespace host_test {

namespace {

// vexu-SUITE.CASE-XXXXXX under the system's temporary directory; outside a test
// (a suite's shared setup) the suite's name alone.
std::string directory_template() {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    std::string name = "vexu";
    if (const ::testing::TestInfo* test = unit.current_test_info()) {
        name += std::string("-") + test->test_suite_name() + "." + test->name();
    } else if (const ::testing::TestSuite* suite = unit.current_test_suite()) {
        name += std::string("-") + suite->name();
    }
    // A parameterised name holds '/'; the directory stays one path component,
    // and short enough for the paths the tests build inside it.
    std::replace(name.begin(), name.end(), '/', '-');
    // The cut comes before the suffix is added, because mkdtemp needs the six X characters at the
    // very end.
    name.resize(std::min<std::size_t>(name.size(), 80));
    return (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
}

std::string make_directory() {
    std::string pattern = directory_template();
    // mkdtemp replaces the X characters inside the string itself, so afterwards pattern is the
    // path of the new directory.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp(" + pattern + "): " + std::strerror(errno));
    }
    return pattern;
}

}  // namespace

temp_dir::temp_dir() : path_(make_directory()) {}

temp_dir::temp_dir(as_drive_c_t) : temp_dir() {
    if (const char* previous = std::getenv("VEXU_DRIVE_C")) {
        // The value is copied because the pointer from getenv need not survive the setenv that
        // follows.
        previous_drive_c_ = previous;
    }
    ::setenv("VEXU_DRIVE_C", path_.c_str(), 1);
    named_drive_c_ = true;
}

temp_dir::~temp_dir() {
    if (named_drive_c_) {
        if (previous_drive_c_) {
            ::setenv("VEXU_DRIVE_C", previous_drive_c_->c_str(), 1);
        } else {
            ::unsetenv("VEXU_DRIVE_C");
        }
    }
    // With an error code, a failed removal is reported there and not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void temp_dir::write(std::string_view name, std::string_view content) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffered bytes, so the check below also sees an error that appears only
    // at that point.
    out.close();
    EXPECT_FALSE(out.fail()) << "could not write " << file(name);
}

std::string temp_dir::read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> temp_dir::lines(std::string_view name) const {
    std::vector<std::string> lines;
    std::string text = read(name);
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        // For a last line without LF, end is npos and substr clamps the huge count to the rest of
        // the text. "a\nb" gives "a" and "b", "a\n" gives only "a", and an empty file gives no
        // lines.
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool temp_dir::exists(std::string_view name) const {
    return std::filesystem::exists(file(name));
}

bool temp_dir::wait_for(std::string_view name) const {
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (!exists(name)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace host_test
