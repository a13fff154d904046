/*
 * Starts a server as a child process, learns its port from the first line it prints, and talks to
 * it over one TCP connection per request. A CDriveDir has to exist first, because its path goes on
 * the command line and, with a suffix, names the file that collects standard error. The port stays
 * 0 unless start-up succeeds, so callers test it before sending anything. Exchange needs just that
 * port: it sends the request text, gathers bytes until the peer closes, and hands them to
 * ParseReply. Stop reaps the child and forgets its pid, which lets the destructor call it again
 * without effect.
 */
#include "httpd_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace fwd_test {

namespace {

// Every wait on the host or a socket is bounded by this; a safety net, not a measure.
constexpr int kWaitSeconds = 30;

// Folds just the ASCII letters, so the result does not depend on the locale. The size check comes
// first and keeps b[i] in range.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Owns one descriptor and closes it on every return path; a negative value means there is nothing
// to close. The member is public so that an owner can close early and then set it to -1.
class CFd {
  public:
    explicit CFd(int hFd = -1) : m_hFd(hFd) {}
    ~CFd() {
        if (m_hFd >= 0) {
            ::close(m_hFd);
        }
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int m_hFd;
};

// Reads the child's first line of standard output (bounded).
std::string ReadFirstLine(int hFd) {
    // Takes one byte at a time, so nothing after the newline is consumed. End of file, a read
    // error or the deadline gives an empty string, even if part of a line had arrived.
    std::string strLine;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{hFd, POLLIN, 0};
        // The short poll lets the loop look at the deadline again about every 200 ms while the
        // child is silent.
        if (::poll(&entry, 1, 200) <= 0) {
            continue;
        }
        char ch = 0;
        const ssize_t nGot = ::read(hFd, &ch, 1);
        if (nGot <= 0) {
            break;
        }
        if (ch == '\n') {
            return strLine;
        }
        strLine += ch;
    }
    return {};
}

std::optional<SHttpReply> ParseReply(const std::string& strRaw) {
    const std::size_t nHeadEnd = strRaw.find("\r\n\r\n");
    if (nHeadEnd == std::string::npos) {
        return std::nullopt;
    }
    // The extra two characters keep the CRLF of the last header line, so every line still ends in
    // '\r' once getline has removed the '\n'.
    std::istringstream head(strRaw.substr(0, nHeadEnd + 2));
    std::string strLine;
    std::getline(head, strLine);
    // 14 is the 9-character prefix, three status digits, a space and the '\r', with an empty
    // reason. "HTTP/1.1 200 OK\r" has 16 characters: the status is at 9 to 11 and the reason is
    // the 16 - 14 = 2 characters from 13.
    if (strLine.size() < 14 || strLine.compare(0, 9, "HTTP/1.1 ") != 0 || strLine.back() != '\r') {
        return std::nullopt;
    }
    SHttpReply reply;
    reply.nStatus = static_cast<unsigned>(std::atoi(strLine.substr(9, 3).c_str()));
    reply.strReason = strLine.substr(13, strLine.size() - 14);
    while (std::getline(head, strLine)) {
        if (strLine.empty() || strLine.back() != '\r') {
            return std::nullopt;
        }
        strLine.pop_back();
        const std::size_t nColon = strLine.find(':');
        if (nColon == std::string::npos) {
            return std::nullopt;
        }
        std::string strValue = strLine.substr(nColon + 1);
        while (!strValue.empty() && strValue.front() == ' ') {
            strValue.erase(0, 1);
        }
        reply.fields.emplace_back(strLine.substr(0, nColon), strValue);
    }
    reply.strBody = strRaw.substr(nHeadEnd + 4);
    const auto length = reply.Field("Content-Length");
    // Compared as text, so a missing field or a padded number such as "05" is refused too. Unlike
    // the other malformed replies, this one also records a test failure.
    if (!length || *length != std::to_string(reply.strBody.size())) {
        ADD_FAILURE() << "Content-Length does not match the body of " << reply.strBody.size()
                      << " bytes";
        return std::nullopt;
    }
    return reply;
}

}  // namespace

//------------------------------------------------------------------------------

CDriveDir::CDriveDir() {
    // mkdtemp overwrites the X characters in place, so the string must be modifiable and holds the
    // real directory name afterwards.
    std::string strTemplate = (std::filesystem::temp_directory_path() / "vexu-fwd-XXXXXX").string();
    if (::mkdtemp(strTemplate.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    m_path = strTemplate;
}

CDriveDir::~CDriveDir() {
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}

void CDriveDir::Write(const std::string& strName, std::string_view content) const {
    std::ofstream out(m_path / strName, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.good()) {
        ADD_FAILURE() << "could not write " << strName;
    }
}

std::string CDriveDir::Read(const std::string& strName) const {
    std::ifstream in(m_path / strName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<long> CDriveDir::BusyNumbers() const {
    std::istringstream log(Read("Busy.log"));
    std::vector<long> numbers;
    std::string strLine;
    while (std::getline(log, strLine)) {
        // A line that does not begin with a number counts as 0, so the result has one entry per
        // line; a missing log gives an empty vector.
        numbers.push_back(std::strtol(strLine.c_str(), nullptr, 10));
    }
    return numbers;
}

//------------------------------------------------------------------------------

CHttpdProcess::CHttpdProcess(const CDriveDir& drive, std::vector<std::string> extraArgs)
    : m_errorPath(drive.Path().string() + ".stderr") {
    std::vector<std::string> args = {VEXU_TEST_HTTPD,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--module",
                                     VEXU_TEST_MODULE,
                                     "--drive-c",
                                     drive.Path().string(),
                                     "--access-log",
                                     "off"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must stay unchanged until the spawn.
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Close-on-exec keeps both original pipe ends out of the child; the copy that dup2 makes as
    // descriptor 1 does not carry the flag and survives.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    CFd readEnd(pipeFds[0]);
    CFd writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.m_hFd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, m_errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // posix_spawn returns the error number instead of setting errno, hence strerror(nError) below.
    const int nError = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (nError != 0) {
        m_pid = -1;
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(nError);
        return;
    }
    ::close(writeEnd.m_hFd);
    // The parent must give up its write end before reading, or a child that dies silently would
    // never produce end of file and the read would last until the deadline. The -1 prevents a
    // second close.
    writeEnd.m_hFd = -1;

    m_strFirstLine = ReadFirstLine(readEnd.m_hFd);
    constexpr std::string_view kPrefix = "listening on http://127.0.0.1:";
    if (m_strFirstLine.compare(0, kPrefix.size(), kPrefix) == 0) {
        m_nPort = static_cast<std::uint16_t>(std::atoi(m_strFirstLine.c_str() + kPrefix.size()));
    }
    // With the access log off the host writes nothing more to standard output; the
    // pipe may close.
}

CHttpdProcess::~CHttpdProcess() {
    Stop();
    std::error_code error;
    std::filesystem::remove(m_errorPath, error);
}

int CHttpdProcess::Stop() {
    // Covers a child that never started, where the status is still -1, and one already stopped.
    if (m_pid < 0) {
        return m_nStatus;
    }
    ::kill(m_pid, SIGTERM);
    int nWait = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    pid_t nDone = 0;
    while ((nDone = ::waitpid(m_pid, &nWait, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (nDone == m_pid) {
        // An exit code is passed through; death by SIGTERM, signal 15, gives 128 + 15 = 143.
        m_nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : 128 + WTERMSIG(nWait);
    } else {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &nWait, 0);
        m_nStatus = -1;
    }
    m_pid = -1;
    return m_nStatus;
}

std::string CHttpdProcess::ErrorOutput() const {
    std::ifstream in(m_errorPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

//------------------------------------------------------------------------------

std::optional<std::string> SHttpReply::Field(std::string_view name) const {
    for (const auto& [strName, strValue] : fields) {
        if (EqualsIgnoringCase(strName, name)) {
            return strValue;
        }
    }
    return std::nullopt;
}

std::optional<SHttpReply> Exchange(std::uint16_t nPort, std::string_view request,
                                   const char* pszSourceAddress) {
    CFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.m_hFd < 0) {
        return std::nullopt;
    }
    // The limit applies to each send or receive call, not to the exchange as a whole.
    timeval limit{kWaitSeconds, 0};
    ::setsockopt(sock.m_hFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(sock.m_hFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (pszSourceAddress != nullptr) {
        // The port is left at zero, so the system picks the source port; binding has to come
        // before connect.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, pszSourceAddress, &source.sin_addr) != 1 ||
            ::bind(sock.m_hFd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ADD_FAILURE() << "cannot bind to " << pszSourceAddress;
            return std::nullopt;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock.m_hFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    std::size_t nSent = 0;
    // send may accept only part of the text, so the loop resumes at nSent. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test program.
    while (nSent < request.size()) {
        const ssize_t n =
            ::send(sock.m_hFd, request.data() + nSent, request.size() - nSent, MSG_NOSIGNAL);
        if (n <= 0) {
            return std::nullopt;
        }
        nSent += static_cast<std::size_t>(n);
    }
    std::string strRaw;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(sock.m_hFd, buffer, sizeof buffer, 0);
        if (n == 0) {
            break;
        }
        // An interrupted call is retried; a receive timeout ends here as nullopt, which is also
        // the outcome if the peer keeps the connection open.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        strRaw.append(buffer, static_cast<std::size_t>(n));
    }
    return ParseReply(strRaw);
}

std::string GetRequest(std::string_view target) {
    // The target is inserted unchanged, so the caller does any percent-encoding.
    return "GET " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string PostRequest(std::string_view target, std::string_view body,
                        std::string_view contentType) {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(contentType) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

}  // namespace fwd_test
