// Shared pieces of the fault tests: vexu-httpd serving the real module with a
// drive directory of its own, the busy log as numbers, the gateway's failure
// page, and the host's memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/scripted_backend.h"
#include "support/http_client.h"
#include "support/httpd_process.h"

namespace fault_test {

using host_test::connection;
using host_test::refusing_port;
using host_test::reply;
using host_test::served_module;
using host_test::temp_dir;

// One server section of vexu.ini; the message is written quoted.
std::string section(std::string_view name, std::uint16_t port, int timeout, int max_pending,
                    std::string_view message);

// A GET of /vexu.dll?QUERY on a keep-alive connection.
std::string forward_request(std::string_view query);

// The real module behind vexu-httpd, with vexu.ini in a fresh drive directory.
struct gateway_host {
    explicit gateway_host(std::string_view ini, std::vector<std::string> extra = {});
    std::uint16_t port() const { return served.port(); }
    const temp_dir& drive() const { return served.drive; }
    served_module served;
};

// The numbers of the lines of DRIVE/Busy.log in file order; a line that does not
// have the log's shape ("%-15d  %.19s") is reported as a test failure.
std::vector<long> busy_numbers(const temp_dir& drive);

// 1, 2, ..., count.
std::vector<long> one_to(long count);

// The gateway's transport failure answer: status 502 and the HTML page alone, with
// its one Content-Type and the server's message as its text, whatever part of the
// backend's answer came before the failure. A failure describes what differs.
::testing::AssertionResult is_failure_page(const std::optional<reply>& answer,
                                           std::string_view message);

// The resident size of a process now, in bytes (0 when it has gone).
std::uint64_t resident_now(int pid);

// The largest resident size of a process while the watch lives.
class memory_watch {
  public:
    explicit memory_watch(int pid);
    ~memory_watch();
    memory_watch(const memory_watch&) = delete;
    memory_watch& operator=(const memory_watch&) = delete;
    std::uint64_t largest() const { return largest_; }

  private:
    int pid_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> largest_{0};
    std::thread thread_;
};

// A backend's answer: its header text, then one binary record of `length` NUL
// bytes sent as fast as the gateway takes them.
vexu::backend::script flooded_answer(std::uint32_t length);

}  // namespace fault_test
