/*
 * Runs a real apache2 in a scratch directory for the tests, under a configuration generated from
 * an apache_setup. The constructor prepares the directories, writes the ini file if there is one
 * and calls start_once, which writes httpd.conf, starts the process in the foreground and waits
 * for it to serve. Starting and restarting are both judged by polling the process and its error
 * log until a time limit. check_config uses the same configuration text but only has apache2 test
 * it.
 */
#include "apache_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/http_client.h"

namespace apache_test {

namespace {

using host_test::wait_bound;

// Binds to port 0 so that the kernel picks a free port, then reads it back. The socket is closed
// again, so the port is not reserved; a result of 0 means that a step failed.
std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++count;
    }
    return count;
}

// The scratch directory and the drive directory must be reachable by the user
// the children run as.
void open_up(const host_test::temp_dir& dir) {
    chmod(dir.path().c_str(), 0755);
    mkdir(dir.file("drive").c_str(), 0777);
    // The umask may have taken write permission from mkdir's mode; chmod is not subject to it.
    chmod(dir.file("drive").c_str(), 0777);
    mkdir(dir.file("run").c_str(), 0755);
    mkdir(dir.file("htdocs").c_str(), 0755);
}

std::string config_text(const apache_setup& setup, const host_test::temp_dir& dir,
                        std::uint16_t port) {
    const std::string modules = VEXU_HTTPD_MODULE_DIR;
    std::string text;
    text += "ServerRoot " + dir.path() + "\n";
    text += "Listen 127.0.0.1:" + std::to_string(port) + "\n";
    text += "ServerName 127.0.0.1\n";
    text += "PidFile " + dir.file("httpd.pid") + "\n";
    text += "ErrorLog " + dir.file("error.log") + "\n";
    text += "DefaultRuntimeDir " + dir.file("run") + "\n";
    text += "DocumentRoot " + dir.file("htdocs") + "\n";
    // log_config is built into apache2.
    for (const char* name : {"mpm_event", "authz_core", "mime"}) {
        text += "LoadModule " + std::string(name) + "_module " + modules + "/mod_" + name + ".so\n";
    }
    // Has to stand before the module's own directives, which httpd does not know until the module
    // is loaded.
    text += "LoadModule vexu_module " + mod_vexu_path() + "\n";
    text += "TypesConfig /etc/mime.types\n";
    // %P is the process that served the request, %>s the final status.
    text += "LogFormat \"%P %>s %U%q\" pids\n";
    text += "CustomLog " + dir.file("access.log") + " pids\n";
    // Started as root, httpd switches its children to this user; otherwise they keep the user who
    // runs the test.
    if (geteuid() == 0) {
        text += "User www-data\nGroup www-data\n";
    }
    text += "StartServers 2\n";
    if (!setup.extension.empty()) {
        text += "VexuExtension " + setup.extension + "\n";
    }
    if (setup.drive_directive) {
        text += "VexuDriveC " + dir.file("drive") + "\n";
    }
    text += setup.mounts;
    text += setup.directives;
    return text;
}

std::vector<std::string> environment(const apache_setup& setup) {
    auto env = sanitizer_environment();
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    return env;
}

}  // namespace

std::string apache_binary() {
    return "/usr/sbin/apache2";
}

std::string mod_vexu_path() {
    return VEXU_MOD_VEXU_PATH;
}

std::string test_module_path(std::string_view name) {
    return std::string(VEXU_TEST_MODULE_DIR) + "/vexu_test_" + std::string(name) + ".so";
}

std::vector<std::string> sanitizer_environment() {
    // A module built with a sanitizer needs the runtime in the process from the start, hence the
    // preload into apache2.
    std::string preload = VEXU_SANITIZER_PRELOAD;
    if (preload.empty()) {
        return {};
    }
    return {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=detect_leaks=0"};
}

bool under_thread_sanitizer() {
    return std::string_view(VEXU_TEST_SANITIZE) == "thread";
}

apache_server::apache_server(apache_setup setup) : setup_(std::move(setup)) {
    open_up(dir_);
    if (setup_.ini) {
        dir_.write("drive/vexu.ini", *setup_.ini);
    }
    // Another program may take the port between the probe and the server's bind.
    // It says so on standard error: the error log is not open yet.
    for (int attempt = 0; attempt < 5 && !start_once(); ++attempt) {
        // Tries again only when the server has ended and named a taken port. A server that still
        // runs after the wait, or ended for another reason, leaves the loop at once.
        if (!process_ || !exit_status() ||
            (error_log() + early_errors()).find("Address already in use") == std::string::npos) {
            break;
        }
    }
}

apache_server::~apache_server() {
    // Skipped after an explicit stop, whose result the caller has, or when the server has already
    // ended. A destructor can return nothing, so a failure is recorded with the test framework.
    if (process_ && !stopped_ && !exit_status()) {
        if (auto result = stop(); !result) {
            ADD_FAILURE() << result.message();
        }
    }
}

bool apache_server::start_once() {
    std::uint16_t port = free_port();
    dir_.write("httpd.conf", config_text(setup_, dir_, port));
    // Emptied so that lines of an earlier attempt are not taken for this one's.
    dir_.write("error.log", "");
    process_.emplace(std::vector<std::string>{apache_binary(), "-D", "FOREGROUND", "-f",
                                              dir_.file("httpd.conf")},
                     environment(setup_));
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_->ended()) {
            return false;
        }
        // Answering alone is not enough: the extension is loaded just before the
        // children start.
        if (error_log().find("resuming normal operations") != std::string::npos &&
            host_test::connection(port).connected()) {
            port_ = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string apache_server::drive_file(std::string_view name) const {
    return dir_.read("drive/" + std::string(name));
}

std::optional<int> apache_server::exit_status() {
    // Asked only after the process has ended, so a running server gives no value instead of a
    // wait.
    if (process_ && process_->ended()) {
        return process_->wait_exit();
    }
    return std::nullopt;
}

std::string apache_server::early_errors() {
    if (!process_) {
        return {};
    }
    return process_->err().all_after_close();
}

::testing::AssertionResult apache_server::graceful_restart(std::string_view awaited) {
    // The log already holds lines of the earlier start, so the counts before the signal are the
    // base: with one resuming line there, the loop waits for a second.
    std::string before = error_log();
    std::size_t loads = count_of(before, awaited);
    std::size_t resumed = count_of(before, "resuming normal operations");
    process_->signal(SIGUSR1);
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string log = error_log();
        if (count_of(log, awaited) > loads &&
            count_of(log, "resuming normal operations") > resumed) {
            return ::testing::AssertionSuccess();
        }
        if (process_->ended()) {
            return ::testing::AssertionFailure() << "apache2 ended on a graceful restart:\n" << log;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "no new generation after SIGUSR1:\n" << error_log();
}

::testing::AssertionResult apache_server::stop() {
    if (!process_) {
        return ::testing::AssertionFailure() << "apache2 was never started";
    }
    // Set before the attempt, so the destructor does not stop the server a second time even if
    // this fails.
    stopped_ = true;
    // The log is passed as a function, so it can be read after the shutdown has added to it.
    return host_test::stop_cleanly(*process_, "apache2",
                                   [this] { return error_log() + early_errors(); },
                                   {"exit signal", "Sanitizer", "runtime error:"});
}

host_test::exit_result check_config(const apache_setup& setup) {
    host_test::temp_dir dir;
    open_up(dir);
    if (setup.ini) {
        dir.write("drive/vexu.ini", *setup.ini);
    }
    // The port only fills the Listen line: -t checks the configuration and exits without serving.
    dir.write("httpd.conf", config_text(setup, dir, free_port()));
    return host_test::run_program({apache_binary(), "-t", "-f", dir.file("httpd.conf")},
                                  environment(setup));
}

}  // namespace apache_test
