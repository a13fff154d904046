// Runs a real Apache httpd with mod_vexu for the tests: a configuration of its
// own in a scratch directory (loopback port, pid file, logs, runtime directory,
// the event MPM, a drive directory), started in the foreground and stopped by
// its pid. A stop fails when the error log shows a crashed child or a sanitizer
// report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/httpd_process.h"

namespace apache_test {

std::string apache_binary();
std::string mod_vexu_path();
std::string test_module_path(std::string_view name);  // "echo" -> .../vexu_test_echo.so

struct apache_setup {
    std::string extension = host_test::real_module_path();  // VexuExtension; empty: none
    std::optional<std::string> ini;  // the drive directory's vexu.ini, if any
    bool drive_directive = true;     // VexuDriveC names the drive directory
    std::string directives;          // further lines, after the binding's own
    std::string mounts = "VexuMount /vexu.dll\n";
    std::vector<std::string> env;  // "NAME=value" for the server's environment
};

class apache_server {
  public:
    explicit apache_server(apache_setup setup = {});
    // A server still running is stopped as by stop(); a failure unless that succeeds.
    ~apache_server();
    apache_server(const apache_server&) = delete;
    apache_server& operator=(const apache_server&) = delete;

    // The server answers on its port (it may also have exited at once: see exited()).
    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    const host_test::temp_dir& dir() const { return dir_; }
    std::string drive() const { return dir_.file("drive"); }
    std::string drive_file(std::string_view name) const;
    std::string error_log() const { return dir_.read("error.log"); }
    // Lines "PID STATUS URL" of every request answered so far.
    std::string access_log() const { return dir_.read("access.log"); }
    // The process ended by itself; its exit status, or nullopt while it runs.
    std::optional<int> exit_status();
    // Standard error of the server (before its error log opens).
    std::string early_errors();

    // A graceful restart (SIGUSR1); waits until the new generation runs and its
    // error log has one more line with `awaited` (by default: it loaded the
    // extension).
    ::testing::AssertionResult graceful_restart(std::string_view awaited = "vexu: loaded");
    ::testing::AssertionResult stop();

  private:
    void write_config(std::uint16_t port) const;
    bool start_once();

    apache_setup setup_;
    host_test::temp_dir dir_;
    std::optional<host_test::background_process> process_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

using host_test::echo_backend;

// Runs `apache2 -t` on the configuration the setup gives.
host_test::exit_result check_config(const apache_setup& setup);

// The environment a sanitizer build needs to run apache2 with our modules.
std::vector<std::string> sanitizer_environment();

// Apache tests do not run under ThreadSanitizer: it cannot follow the server's
// own threads, which are not built with it.
bool under_thread_sanitizer();

}  // namespace apache_test
