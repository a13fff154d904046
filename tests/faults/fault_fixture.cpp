#include "fault_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace fault_test {

std::string section(std::string_view name, std::uint16_t port, int timeout, int max_pending,
                    std::string_view message) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, falsely) on "[" + string.
    std::string text = "[";
    text.append(name);
    text += "]\nserver=127.0.0.1, " + std::to_string(port);
    text += "\ntimeout=" + std::to_string(timeout);
    text += "\nmaxpending=" + std::to_string(max_pending);
    text += "\nmessage=\"";
    text.append(message);
    text += "\"\n";
    return text;
}

std::string forward_request(std::string_view query) {
    return "GET /vexu.dll?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

gateway_host::gateway_host(std::string_view ini, std::vector<std::string> extra)
    : served(host_test::real_module_path(), std::move(extra), ini) {}

std::vector<long> busy_numbers(const temp_dir& drive) {
    // The number left-aligned in 15 columns, two blanks, and the first 19
    // characters of an asctime text (weekday, month, day, time; no year).
    static const std::regex shape(
        R"(^(-?[0-9]+) *  (Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]$)");
    std::vector<long> numbers;
    std::istringstream lines(drive.read("Busy.log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        // The pattern alone would let the padding be too short: "7  Sun Jan  1 00:00:00" matches
        // it, but column 15 is then a digit of the hour, so the second test rejects the line. A
        // match is at least 22 characters long, which keeps compare(15, ...) in range.
        if (!std::regex_match(line, match, shape) ||
            (match[1].length() < 15 && line.compare(15, 2, "  ") != 0)) {
            ADD_FAILURE() << "busy log line out of shape: \"" << line << "\"";
            continue;
        }
        numbers.push_back(std::strtol(match[1].str().c_str(), nullptr, 10));
    }
    return numbers;
}

std::vector<long> one_to(long count) {
    std::vector<long> numbers;
    for (long i = 1; i <= count; ++i) {
        numbers.push_back(i);
    }
    return numbers;
}

::testing::AssertionResult is_failure_page(const std::optional<reply>& answer,
                                           std::string_view message) {
    if (!answer) {
        return ::testing::AssertionFailure() << "no answer";
    }
    const std::string start = "<html><head><title>";
    const std::string end = "</title></head><body>" + std::string(message) + "</body></html>";
    const std::string& body = answer->body;
    if (answer->status != 502) {
        return ::testing::AssertionFailure() << "status " << answer->status << ", body " << body;
    }
    if (answer->count("Content-Type") != 1 || answer->field("Content-Type") != "text/html") {
        return ::testing::AssertionFailure() << "header " << answer->raw_header;
    }
    // The title between the two parts may be anything. The size test has to come before the last
    // compare, because body.size() - end.size() would wrap around for a shorter body; it also
    // keeps the two parts from overlapping.
    if (body.compare(0, start.size(), start) != 0 || body.size() < start.size() + end.size() ||
        body.compare(body.size() - end.size(), end.size(), end) != 0) {
        return ::testing::AssertionFailure() << "not the failure page: " << body;
    }
    return ::testing::AssertionSuccess();
}

std::uint64_t resident_now(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

memory_watch::memory_watch(int pid)
    : pid_(pid), thread_([this] {
          while (!stop_) {
              largest_ = std::max<std::uint64_t>(largest_, resident_now(pid_));
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
      }) {}

memory_watch::~memory_watch() {
    stop_ = true;
    thread_.join();
}

vexu::backend::script flooded_answer(std::uint32_t length) {
    return vexu::backend::script()
        .pending(0)
        .read_request()
        .text("Content-Type: application/octet-stream\r\n")
        .send_i32(11)
        .send_i32(static_cast<std::int32_t>(length))
        .flood(length)
        .end();
}

}  // namespace fault_test
