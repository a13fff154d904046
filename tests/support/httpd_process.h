// Runs build/vexu-httpd as a child process on a free loopback port: a drive
// directory of its own, the "listening on" line read for the port, and a stop
// with SIGTERM that must end in exit status 0 without sanitizer reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace host_test {

// The tests and the host are built alike: true in the AddressSanitizer build,
// where resident memory says little and the sanitizers' runtime needs
// descriptors of its own.
inline bool built_with_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Every wait on the host is bounded by this; it is a safety net, not a measure.
inline constexpr auto wait_bound = std::chrono::seconds(20);

std::string httpd_path();
std::string real_module_path();
std::string echo_path();
// The demo echo backends: build/vexu-echo, and examples/backends/echo.py run by
// Python; each a command line to start it with.
std::vector<std::string> echo_command();
std::vector<std::string> echo_py_command();

// Collects what a child writes to one pipe, line by line, on its own thread, so
// that the child never blocks on a full pipe.
class pipe_reader {
  public:
    explicit pipe_reader(int fd);
    ~pipe_reader();
    pipe_reader(const pipe_reader&) = delete;
    pipe_reader& operator=(const pipe_reader&) = delete;
    // The next whole line (without its LF); nullopt at the end or after the bound.
    std::optional<std::string> next_line();
    // Everything read so far, once the pipe has closed (bounded wait).
    std::string all_after_close();

  private:
    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::size_t line_start_ = 0;
    bool closed_ = false;
    std::thread thread_;
};

struct exit_result {
    int status = -1;  // exit status; 128 + signal; -1 when it did not end in time
    std::string out;
    std::string err;
};

// Runs a program to its end (bounded), with its output captured; env holds
// "NAME=value" entries set beside the test's own environment.
exit_result run_program(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {});

// Any program run in the background with its output collected; one still
// running at the end is killed.
class background_process {
  public:
    explicit background_process(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {});
    ~background_process();
    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;

    int pid() const { return pid_; }
    pipe_reader& out() { return *out_; }
    pipe_reader& err() { return *err_; }
    void signal(int number);
    // Whether it has ended, without waiting.
    bool ended();
    // The exit status (128 + signal) once it has ended; -1 if it did not end in time.
    int wait_exit();

  private:
    int pid_ = -1;
    std::optional<int> status_;
    std::optional<pipe_reader> out_;
    std::optional<pipe_reader> err_;
};

// Sends SIGTERM to a program and waits for its end: success when it exits with 0
// and what output() returns then holds none of the reports. A program that does
// not end in time is killed.
::testing::AssertionResult stop_cleanly(background_process& process, const std::string& name,
                                        const std::function<std::string()>& output,
                                        const std::vector<std::string>& reports);

class host_process {
  public:
    // Starts vexu-httpd with --listen 127.0.0.1:0 (unless args hold a --listen)
    // and the given arguments, and reads its "listening on" line.
    explicit host_process(std::vector<std::string> args);
    // A host still running is stopped as by stop(); a failure unless that succeeds.
    ~host_process();
    host_process(const host_process&) = delete;
    host_process& operator=(const host_process&) = delete;

    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    const std::string& first_line() const { return first_line_; }
    // The next line of standard output after the first (the access log).
    std::optional<std::string> next_line() { return process_.out().next_line(); }

    void signal(int number) { process_.signal(number); }
    int pid() const { return process_.pid(); }
    // The next line of the error output, waiting (bounded) for it.
    std::optional<std::string> next_error_line() { return process_.err().next_line(); }
    // Waits (bounded) for an error-output line that holds text; false if none came.
    bool wait_for_error_line(std::string_view text);
    // The exit status once the host has ended; -1 if it did not end in time.
    int wait_exit();
    std::string error_output() { return process_.err().all_after_close(); }

    // stop_cleanly with the sanitizers' reports in the error output.
    ::testing::AssertionResult stop();

  private:
    background_process process_;
    bool ended_ = false;  // its end has been seen
    std::uint16_t port_ = 0;
    std::string first_line_;
};

// The descriptor the process pid gets next: the lowest number it has not open.
int lowest_free_descriptor(int pid);

// An echo backend (echo_command() or echo_py_command()) on a free loopback port,
// stopped with SIGTERM at the end.
class echo_backend {
  public:
    explicit echo_backend(std::vector<std::string> command = echo_command());
    ~echo_backend();
    echo_backend(const echo_backend&) = delete;
    echo_backend& operator=(const echo_backend&) = delete;
    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

  private:
    background_process process_;
    std::uint16_t port_ = 0;
};

// A host serving one module, with a fresh drive directory (holding vexu.ini when
// ini is given) and --access-log off unless extra says otherwise.
class served_module {
  public:
    served_module(const std::string& module, std::vector<std::string> extra = {},
                  std::string_view ini = {});
    temp_dir drive;
    std::optional<host_process> host;
    std::uint16_t port() const { return host->port(); }
};

}  // namespace host_test
