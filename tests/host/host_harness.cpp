/*
 * Starts programs as child processes, collects what they print, and talks HTTP to the host over
 * plain sockets. spawn hands out a pid and two pipe ends; a pipe_reader drains each pipe on its
 * own thread while reap waits for the exit. host_process builds on these and learns its port from
 * the first line the host prints, and served_module adds a temporary drive that is filled before
 * the host starts. A connection keeps bytes it has received but not yet used in pending_, so
 * replies can be read one after another. Waits for an exit, a line or socket input end at
 * wait_bound.
 */
#include "host_harness.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace host_test {

namespace http = boost::beast::http;

namespace {

// Clamped at 0 because poll takes a negative timeout as "wait without limit", which would turn a
// passed deadline into a hang.
int poll_milliseconds(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The receiver owns what is in here: the pid must be reaped and both read ends closed, which
// pipe_reader does for its descriptor.
struct spawned {
    int pid = -1;
    int out = -1;
    int err = -1;
};

// argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH.
spawned spawn(const std::vector<std::string>& argv) {
    int out[2];
    int err[2];
    // Without close-on-exec, other children would inherit these write ends and hold the pipe open
    // after this child has ended.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so 1 and 2 stay open in the
    // child while the original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // A child that reads its input gets end of file at once instead of the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go, or the readers would never see end of file.
    close(out[1]);
    close(err[1]);
    // posix_spawn returns the error number itself, so strerror gets rc and not errno.
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return {pid, out[0], err[0]};
}

// Reaps pid; the status, or -1 if it did not end before the deadline.
int reap(int pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Death by a signal is told as 128 plus its number, as shells do: SIGKILL, 9, gives
            // 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // A waitpid error gives -1 as well. After a timeout the child is still running and
        // unreaped, so the caller has to kill it and reap again.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

std::string httpd_path() {
    return VEXU_HTTPD_PATH;
}
std::string real_module_path() {
    return VEXU_REAL_MODULE_PATH;
}
// "echo" gives the module directory followed by /vexu_test_echo.so.
std::string test_module_path(std::string_view name) {
    return std::string(VEXU_TEST_MODULE_DIR) + "/vexu_test_" + std::string(name) + ".so";
}

//------------------------------------------------------------------------------

temp_dir::temp_dir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vexu-host-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // With an error code remove_all reports failure without throwing, as a destructor needs.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Binary mode keeps the line ends as given. An existing file is replaced.
void temp_dir::write(std::string_view name, std::string_view content) const {
    std::ofstream(file(name), std::ios::binary) << content;
}

// A missing file reads as an empty string; exists() tells the two apart.
std::string temp_dir::read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool temp_dir::exists(std::string_view name) const {
    return std::filesystem::exists(file(name));
}

// Waits for the name to appear only; the content may still be on its way.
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

//------------------------------------------------------------------------------

pipe_reader::pipe_reader(int fd) : fd_(fd) {
    // Reads on without waiting for a consumer, so the child cannot block on a full pipe. The lock
    // is taken after read returns, which lets consumers look at the text while the thread waits
    // for more.
    thread_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(mutex_);
            // End of file and a read error both count as closed, and waiters are woken in either
            // case.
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

// The join ends only when no process holds the write end any more, so the child must have been
// stopped before. The descriptor is closed after the thread has finished using it.
pipe_reader::~pipe_reader() {
    thread_.join();
    close(fd_);
}

// Hands out complete lines only. After "a\nb" and a close, the first call gives "a" and the second
// nothing, while "b" can still be had from all_after_close().
std::optional<std::string> pipe_reader::next_line() {
    std::unique_lock lock(mutex_);
    bool ready = changed_.wait_for(lock, wait_bound, [this] {
        return closed_ || text_.find('\n', line_start_) != std::string::npos;
    });
    auto end = text_.find('\n', line_start_);
    if (!ready || end == std::string::npos) {
        return std::nullopt;
    }
    std::string line = text_.substr(line_start_, end - line_start_);
    line_start_ = end + 1;
    return line;
}

// Returns the text from the very beginning, including lines next_line() gave out. If the bound
// passes first, it is what has arrived so far.
std::string pipe_reader::all_after_close() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait_bound, [this] { return closed_; });
    return text_;
}

exit_result run_program(const std::vector<std::string>& argv) {
    auto child = spawn(argv);
    exit_result result;
    {
        // The readers must run before the wait: a child with more output than the pipe holds would
        // otherwise never get to exit.
        pipe_reader out(child.out);
        pipe_reader err(child.err);
        result.status = reap(child.pid, std::chrono::steady_clock::now() + wait_bound);
        if (result.status == -1) {
            // The second reap only clears away the killed child; result.status stays -1 to show
            // the timeout.
            kill(child.pid, SIGKILL);
            reap(child.pid, std::chrono::steady_clock::now() + wait_bound);
        }
        result.out = out.all_after_close();
        result.err = err.all_after_close();
    }
    return result;
}

//------------------------------------------------------------------------------

host_process::host_process(std::vector<std::string> args) {
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide. A
    // caller's own --listen turns this default off.
    std::vector<std::string> argv{httpd_path()};
    bool has_listen = false;
    for (const auto& arg : args) {
        has_listen = has_listen || arg == "--listen";
    }
    if (!has_listen) {
        argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = spawn(argv);
    pid_ = child.pid;
    out_.emplace(child.out);
    err_.emplace(child.err);
    auto line = out_->next_line();
    // A host that prints no line in time does not throw here; the port stays unset and the
    // destructor still stops the process.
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
    // Once wait_exit() has reaped the child its pid may belong to another process, so it must not
    // be signalled again.
    if (status_ || pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    int status = reap(pid_, std::chrono::steady_clock::now() + wait_bound);
    if (status == -1) {
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::steady_clock::now() + wait_bound);
        ADD_FAILURE() << "vexu-httpd did not stop on SIGTERM";
    } else if (status != 0) {
        // Death by a signal lands here too, since reap turns it into 128 or more.
        ADD_FAILURE() << "vexu-httpd exited with status " << status << ":\n"
                      << err_->all_after_close();
    }
}

void host_process::signal(int number) {
    if (!status_) {
        kill(pid_, number);
    }
}

// A child can be reaped once only, so its status is kept for later calls. On a timeout nothing is
// kept, and a later call or the destructor tries again.
int host_process::wait_exit() {
    if (!status_) {
        int status = reap(pid_, std::chrono::steady_clock::now() + wait_bound);
        if (status == -1) {
            return -1;
        }
        status_ = status;
    }
    return *status_;
}

//------------------------------------------------------------------------------

std::string reply::field(std::string_view name) const {
    // The first match wins, whatever its case. An absent field and an empty one both give an empty
    // string; count() tells them apart.
    for (const auto& [key, value] : fields) {
        if (boost::beast::iequals(key, name)) {
            return value;
        }
    }
    return {};
}

std::size_t reply::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& field : fields) {
        n += boost::beast::iequals(field.first, name) ? 1 : 0;
    }
    return n;
}

// Splits at the first equals sign, so "k=v=w" gives k the value "v=w". A line starting with "var "
// goes whole under the key "var", even with an equals sign in it. emplace keeps the first of equal
// keys, and other lines are dropped.
std::map<std::string, std::string> reply::echo() const {
    std::map<std::string, std::string> values;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos && line.compare(0, 4, "var ") != 0) {
            values.emplace(line.substr(0, eq), line.substr(eq + 1));
        } else if (line.compare(0, 4, "var ") == 0) {
            values.emplace("var", line.substr(4));
        }
    }
    return values;
}

connection::connection(std::uint16_t port, const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only numeric addresses are taken, so no name lookup can slow or upset a test. Any failure
    // leaves fd_ at -1.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return;
    }
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd_);
        fd_ = -1;
    }
    freeaddrinfo(found);
    if (fd_ >= 0) {
        // Sends small pieces at once instead of holding them back to be joined, which matters when
        // a test sends a request in parts.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

connection::~connection() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool connection::send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

// Does one receive at most. True means that pending_ grew; false covers a timeout, a close and an
// error alike.
bool connection::fill() {
    if (fd_ < 0) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    pollfd watched{fd_, POLLIN, 0};
    int ready = 0;
    do {
        // The time left is worked out anew on each try, so interruptions do not stretch the wait.
        ready = poll(&watched, 1, poll_milliseconds(deadline));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return false;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Takes just one reply out of pending_; bytes behind it stay for the next call. Pass head for the
// answer to a HEAD request, which may state a length but has no body to wait for.
std::optional<reply> connection::read_reply(bool head) {
    http::response_parser<http::string_body> parser;
    // Beast's default limits would reject large replies. The header may take 1 << 20 bytes, which
    // is 1048576.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1 << 20);
    parser.skip(head);
    std::string consumed;
    for (;;) {
        boost::beast::error_code ec;
        std::size_t used = 0;
        if (!pending_.empty()) {
            used = parser.put(boost::asio::buffer(pending_), ec);
            consumed.append(pending_, 0, used);
            pending_.erase(0, used);
        }
        if (parser.is_done()) {
            break;
        }
        if (ec && ec != http::error::need_more) {
            return std::nullopt;
        }
        // More input is fetched only when the parser could use nothing of what is there, because
        // one put may stop after the header with body bytes left over.
        if (used == 0 && !fill()) {
            // A body without a stated length ends with the connection, and put_eof completes it. A
            // reply cut short of its length gives an error here.
            parser.put_eof(ec);
            if (ec || !parser.is_done()) {
                return std::nullopt;
            }
            break;
        }
    }
    auto& message = parser.get();
    reply result;
    result.status = message.result_int();
    result.reason = std::string(message.reason());
    result.version = message.version();
    for (const auto& field : message) {
        result.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    result.body = message.body();
    result.keep_alive = message.keep_alive();
    // The raw header ends before the empty line, without the last field's line end.
    auto header_end = consumed.find("\r\n\r\n");
    result.raw_header = consumed.substr(0, header_end);
    return result;
}

// Any byte that arrives before the close makes this false, so expected replies must be read first.
bool connection::wait_closed() {
    while (fill()) {
        if (!pending_.empty()) {
            return false;
        }
    }
    // fill() failed: closed (or reset), or the bound passed.
    pollfd watched{fd_, POLLIN, 0};
    if (poll(&watched, 1, 0) <= 0) {
        return false;  // still open after the bound
    }
    char byte;
    // End of file gives 0 and a reset gives -1; both count as closed. Peeking leaves the input in
    // place.
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Does not wait or consume anything. A close by the peer counts as input too, because poll reports
// it as readable.
bool connection::has_input() const {
    if (!pending_.empty()) {
        return true;
    }
    pollfd watched{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&watched, 1, 0) > 0;
}

// Returns positions in connections. There may be more than count of them, or fewer once the bound
// has passed.
std::vector<std::size_t> wait_for_input(const std::vector<connection*>& connections,
                                        std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    for (;;) {
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (connections[i]->has_input()) {
                ready.push_back(i);
            }
        }
        if (ready.size() >= count || std::chrono::steady_clock::now() >= deadline) {
            return ready;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool wait_until_refused(std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each probe that gets through is a real connection to the host, closed again at the end
        // of the round.
        connection probe(port);
        if (!probe.connected()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void connection::reset() {
    if (fd_ >= 0) {
        // Lingering for zero seconds makes close send a reset instead of an orderly end. fd_ is
        // then cleared so the destructor does not close it twice.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd_);
        fd_ = -1;
    }
}

served_module::served_module(const std::string& module, std::vector<std::string> extra,
                             std::string_view ini) {
    // The file has to be there before the host starts; an empty ini writes none at all.
    if (!ini.empty()) {
        drive.write("vexu.ini", ini);
    }
    std::vector<std::string> args{"--module", module, "--drive-c", drive.path()};
    bool has_log = false;
    for (const auto& arg : extra) {
        has_log = has_log || arg == "--access-log";
    }
    if (!has_log) {
        args.insert(args.end(), {"--access-log", "off"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    host.emplace(std::move(args));
}

// Each line in extra_headers must bring its own CRLF, as the text is pasted in unchanged. A POST
// states its length even when the body is empty, as "Content-Length: 0".
std::string request_text(std::string_view method, std::string_view target,
                         std::string_view extra_headers, std::string_view body) {
    std::string text = std::string(method) + " " + std::string(target) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers);
    if (!body.empty() || method == "POST") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
}

std::optional<reply> get(std::uint16_t port, std::string_view target) {
    connection c(port);
    if (!c.send(request_text("GET", target, "Connection: close\r\n"))) {
        return std::nullopt;
    }
    return c.read_reply();
}

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 1469598103934665603ULL;
    // Taken as unsigned so that a byte of 0xff enters as 255 and is not sign-extended. The product
    // wraps at 64 bits.
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return hash;
}

// Pads with zeros to 16 digits: 255 gives "00000000000000ff".
std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace host_test
