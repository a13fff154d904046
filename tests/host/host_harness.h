// Test harness for the host: runs build/vexu-httpd as a child process on a free
// loopback port and talks HTTP to it over raw sockets, reading answers with
// Beast's response parser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace host_test {

// Every wait on the host is bounded by this; it is a safety net, not a measure.
inline constexpr auto wait_bound = std::chrono::seconds(20);

std::string httpd_path();
std::string real_module_path();
// "echo", "header", "silent", "error", "slow", "refusing", "incomplete".
std::string test_module_path(std::string_view name);

// A scratch directory, removed with everything in it.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    void write(std::string_view name, std::string_view content) const;
    std::string read(std::string_view name) const;
    bool exists(std::string_view name) const;
    // Waits (bounded) until the file exists.
    bool wait_for(std::string_view name) const;

  private:
    std::string path_;
};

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

// Runs a program to its end (bounded), with its output captured.
exit_result run_program(const std::vector<std::string>& argv);

class host_process {
  public:
    // Starts vexu-httpd with --listen 127.0.0.1:0 (unless args hold a --listen)
    // and the given arguments, and reads its "listening on" line.
    explicit host_process(std::vector<std::string> args);
    // Stops a host still running with SIGTERM; a failure unless it exits with 0.
    ~host_process();
    host_process(const host_process&) = delete;
    host_process& operator=(const host_process&) = delete;

    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    const std::string& first_line() const { return first_line_; }
    // The next line of standard output after the first (the access log).
    std::optional<std::string> next_line() { return out_->next_line(); }

    void signal(int number);
    // The exit status once the host has ended; -1 if it did not end in time.
    int wait_exit();
    std::string error_output() { return err_->all_after_close(); }

  private:
    int pid_ = -1;
    std::optional<int> status_;
    std::uint16_t port_ = 0;
    std::string first_line_;
    std::optional<pipe_reader> out_;
    std::optional<pipe_reader> err_;
};

struct reply {
    unsigned status = 0;
    std::string reason;
    unsigned version = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool keep_alive = false;
    std::string raw_header;  // status line and fields as sent

    // The value of a field ("" when absent) and how many times it occurs.
    std::string field(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    // "key=value" lines of the echo module's body, as a map.
    std::map<std::string, std::string> echo() const;
};

class connection {
  public:
    explicit connection(std::uint16_t port, const std::string& host = "127.0.0.1");
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Bytes are waiting (already read or on the socket); does not block.
    bool has_input() const;
    // False when the peer has gone.
    bool send(std::string_view bytes);
    // One answer; nullopt when the connection ended or stalled first.
    std::optional<reply> read_reply(bool head = false);
    // True when the peer closes the connection before sending anything more.
    bool wait_closed();
    // Closes with a reset instead of an orderly close.
    void reset();

  private:
    bool fill();  // reads more bytes into pending_; false at the end
    int fd_ = -1;
    std::string pending_;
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

// Waits (bounded) until at least count of the connections have input, and returns
// the indexes of those that have.
std::vector<std::size_t> wait_for_input(const std::vector<connection*>& connections,
                                        std::size_t count);

// Waits (bounded) until connections to port are refused; false if they never are.
bool wait_until_refused(std::uint16_t port);

// A GET of target with "Connection: close".
std::optional<reply> get(std::uint16_t port, std::string_view target);
// A request with the given method, target, extra header lines and body.
std::string request_text(std::string_view method, std::string_view target,
                         std::string_view extra_headers = {}, std::string_view body = {});

std::uint64_t fnv1a(std::string_view bytes);
std::string hex(std::uint64_t value);

}  // namespace host_test
