/*
 * Starts child programs with posix_spawn, collects their standard output and error on reader
 * threads, and turns their end into an exit status. spawn() hands back a pid and two pipe ends;
 * run_program and background_process wrap each end in a pipe_reader, and reap() polls for the
 * exit. The echo backend and the host sit on background_process and learn their port from the
 * first line the child prints, leaving it 0 when that line does not fit. Code that wants the whole
 * output waits for the exit first, because the output is complete only once the pipe has closed.
 */
#include "support/httpd_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace host_test {

namespace {

// The receiver owns both read ends; a pipe_reader takes each one over and closes it.
struct spawned {
    int pid = -1;
    int out = -1;
    int err = -1;
};

spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int out[2];
    int err[2];
    // With O_CLOEXEC the pipe ends vanish at exec, while the dup2 copies on 1 and 2 lose the flag
    // and stay open in the child.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // An inherited entry is dropped when env sets the same name. The "=" is part of the
        // comparison, so "PATH=/x" replaces PATH but leaves PATHEXT alone.
        std::string_view name(*entry, std::strcspn(*entry, "="));
        bool replaced = std::any_of(env.begin(), env.end(), [name](const std::string& e) {
            return e.compare(0, name.size() + 1, std::string(name) + "=") == 0;
        });
        if (!replaced) {
            environment.push_back(*entry);
        }
    }
    for (const auto& entry : env) {
        environment.push_back(const_cast<char*>(entry.c_str()));
    }
    environment.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the readers would never see the end of the pipe
    // after the child exits.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return {pid, out[0], err[0]};
}

// Reaps pid; the status, or -1 if it did not end before the deadline.
int reap(int pid, std::chrono::steady_clock::time_point deadline) {
    // The child is checked before the clock, so a deadline of now still makes one check without
    // sleeping, which ended() relies on. Death by SIGKILL (9) gives 137. An error from waitpid
    // gives -1 as well.
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Compares whole arguments: "--listen" followed by its value is found, "--listen=value" is not.
bool has_option(const std::vector<std::string>& args, std::string_view option) {
    return std::find(args.begin(), args.end(), option) != args.end();
}

}  // namespace

std::string httpd_path() {
    return VEXU_HTTPD_PATH;
}
std::string real_module_path() {
    return VEXU_REAL_MODULE_PATH;
}
std::string echo_path() {
    return VEXU_ECHO_PATH;
}
std::vector<std::string> echo_command() {
    return {echo_path()};
}
std::vector<std::string> echo_py_command() {
    return {VEXU_PYTHON, "-B", VEXU_ECHO_PY};
}

echo_backend::echo_backend(std::vector<std::string> command)
    : process_([&command] {
          command.insert(command.end(), {"--listen", "127.0.0.1:0"});
          return command;
      }()) {
    // "listening on 127.0.0.1:PORT"
    if (auto line = process_.out().next_line()) {
        auto colon = line->rfind(':');
        if (line->rfind("listening on ", 0) == 0 && colon != std::string::npos) {
            port_ = static_cast<std::uint16_t>(std::stoul(line->substr(colon + 1)));
        }
    }
}

// Waiting here gives the backend time to act on SIGTERM; the destructor of process_ runs next and
// kills whatever is still running.
echo_backend::~echo_backend() {
    process_.signal(SIGTERM);
    process_.wait_exit();
}

//------------------------------------------------------------------------------

pipe_reader::pipe_reader(int fd) : fd_(fd) {
    thread_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The lock is taken only after read returns, so a silent child does not keep next_line
            // or all_after_close from the mutex.
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                closed_ = true;
                changed_.notify_all();
                return;
            }
            text_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    });
}

pipe_reader::~pipe_reader() {
    // The join returns only when every write end is closed, so the child has to be gone or about
    // to go. The descriptor is closed afterwards because the thread reads from it until then.
    thread_.join();
    close(fd_);
}

std::optional<std::string> pipe_reader::next_line() {
    std::unique_lock lock(mutex_);
    bool ready = changed_.wait_for(lock, wait_bound, [this] {
        return closed_ || text_.find('\n', line_start_) != std::string::npos;
    });
    auto end = text_.find('\n', line_start_);
    // A closed pipe also ends the wait, so a newline still has to be found. A last line without LF
    // is never returned here, but it stays in text_ for all_after_close.
    if (!ready || end == std::string::npos) {
        return std::nullopt;
    }
    std::string line = text_.substr(line_start_, end - line_start_);
    line_start_ = end + 1;
    return line;
}

std::string pipe_reader::all_after_close() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait_bound, [this] { return closed_; });
    // Lines already handed out by next_line are included, since that only moves line_start_. After
    // a timeout this is whatever has arrived so far.
    return text_;
}

exit_result run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    auto child = spawn(argv, env);
    exit_result result;
    {
        pipe_reader out(child.out);
        pipe_reader err(child.err);
        result.status = reap(child.pid, std::chrono::steady_clock::now() + wait_bound);
        // The status stays -1 after the kill, which tells the caller about the timeout; the second
        // reap only collects the dead child.
        if (result.status == -1) {
            kill(child.pid, SIGKILL);
            reap(child.pid, std::chrono::steady_clock::now() + wait_bound);
        }
        result.out = out.all_after_close();
        result.err = err.all_after_close();
    }
    return result;
}

//------------------------------------------------------------------------------

background_process::background_process(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env) {
    auto child = spawn(argv, env);
    pid_ = child.pid;
    out_.emplace(child.out);
    err_.emplace(child.err);
}

background_process::~background_process() {
    // The kill has to come before the members are destroyed: the readers join their threads, which
    // end only when the child's pipe ends close.
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::steady_clock::now() + wait_bound);
    }
}

void background_process::signal(int number) {
    // Once the status is known the pid has been reaped and the system may give it to another
    // process, so nothing is sent.
    if (!status_) {
        kill(pid_, number);
    }
}

bool background_process::ended() {
    if (!status_) {
        int status = reap(pid_, std::chrono::steady_clock::now());
        if (status != -1) {
            status_ = status;
        }
    }
    return status_.has_value();
}

int background_process::wait_exit() {
    if (!status_) {
        int status = reap(pid_, std::chrono::steady_clock::now() + wait_bound);
        // A timeout is not stored, so a later call waits again; stop_cleanly uses this after its
        // SIGKILL.
        if (status == -1) {
            return -1;
        }
        status_ = status;
    }
    return *status_;
}

//------------------------------------------------------------------------------

namespace {

// The default port 0 lets the system pick a free one, which the host then reports in its first
// line.
std::vector<std::string> httpd_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{httpd_path()};
    if (!has_option(args, "--listen")) {
        argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

::testing::AssertionResult stop_cleanly(background_process& process, const std::string& name,
                                        const std::function<std::string()>& output,
                                        const std::vector<std::string>& reports) {
    process.signal(SIGTERM);
    int status = process.wait_exit();
    if (status == -1) {
        process.signal(SIGKILL);
        process.wait_exit();
        return ::testing::AssertionFailure() << name << " did not stop on SIGTERM";
    }
    std::string text = output();
    // Reports are looked for before the status, so a sanitizer's text is what the failure shows
    // even when the exit status is nonzero too.
    for (const auto& report : reports) {
        if (text.find(report) != std::string::npos) {
            return ::testing::AssertionFailure() << name << " reported \"" << report << "\":\n"
                                                 << text;
        }
    }
    if (status != 0) {
        return ::testing::AssertionFailure() << name << " exited with status " << status << ":\n"
                                             << text;
    }
    return ::testing::AssertionSuccess();
}

bool host_process::wait_for_error_line(std::string_view text) {
    // Lines that do not match are consumed and next_error_line will not return them again. The
    // time bound applies to each line separately, not to the whole search.
    while (auto line = next_error_line()) {
        if (line->find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

host_process::host_process(std::vector<std::string> args) : process_(httpd_argv(args)) {
    auto line = process_.out().next_line();
    if (!line) {
        return;
    }
    first_line_ = *line;
    // "listening on http://127.0.0.1:PORT/vexu.dll"
    const std::string prefix = "listening on http://";
    if (first_line_.compare(0, prefix.size(), prefix) != 0) {
        return;
    }
    auto slash = first_line_.find('/', prefix.size());
    auto colon = first_line_.rfind(':', slash);
    if (slash != std::string::npos && colon != std::string::npos && colon > prefix.size()) {
        port_ = static_cast<std::uint16_t>(
            std::strtoul(first_line_.substr(colon + 1, slash - colon - 1).c_str(), nullptr, 10));
    }
}

// A host still running is stopped the way an operator would; it must exit
// cleanly, which also brings out what a sanitizer found in it.
host_process::~host_process() {
    // Nothing is checked when the test has already seen the end through wait_exit or stop; judging
    // the status is then up to the test.
    if (ended_) {
        return;
    }
    if (auto stopped = stop(); !stopped) {
        ADD_FAILURE() << stopped.message();
    }
}

int host_process::wait_exit() {
    int status = process_.wait_exit();
    ended_ = ended_ || status != -1;
    return status;
}

::testing::AssertionResult host_process::stop() {
    // Set before the attempt, so the destructor does not stop the host and report a second time
    // when this one fails.
    ended_ = true;
    return stop_cleanly(process_, "vexu-httpd", [this] { return error_output(); },
                        {"Sanitizer", "runtime error"});
}

//------------------------------------------------------------------------------

int lowest_free_descriptor(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    int fd = 0;
    // symlink_status looks at the link itself; following it would miss sockets and pipes, whose
    // targets are not paths. With 0, 1, 2 and 4 open the result is 3.
    while (std::filesystem::exists(std::filesystem::symlink_status(dir + std::to_string(fd)))) {
        ++fd;
    }
    return fd;
}

served_module::served_module(const std::string& module, std::vector<std::string> extra,
                             std::string_view ini) {
    // The ini file must be in place before the host starts. As drive is declared before host, the
    // host is also stopped before the directory goes away.
    if (!ini.empty()) {
        drive.write("vexu.ini", ini);
    }
    std::vector<std::string> args{"--module", module, "--drive-c", drive.path()};
    if (!has_option(extra, "--access-log")) {
        args.insert(args.end(), {"--access-log", "off"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    host.emplace(std::move(args));
}

}  // namespace host_test
