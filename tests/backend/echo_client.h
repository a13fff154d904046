// Talking to a vexu-echo process from tests: start it, speak the protocol.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/wire.h"
#include "loopback_client.h"

extern char** environ;

namespace echo_client {

namespace vb = vexu::backend;

// A running vexu-echo; killed at the end unless Stop() ended it.
class EchoProcess {
  public:
    explicit EchoProcess(const std::vector<std::string>& extra) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        std::vector<std::string> args = {VEXU_ECHO_PATH, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_stdout = fds[0];
        m_firstLine = ReadLine();
    }
    EchoProcess(const EchoProcess&) = delete;
    EchoProcess& operator=(const EchoProcess&) = delete;
    ~EchoProcess() {
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_stdout >= 0) {
            ::close(m_stdout);
        }
    }

    const std::string& FirstLine() const { return m_firstLine; }

    // The port from "listening on 127.0.0.1:PORT"; 0 when the line is not that.
    std::uint16_t Port() const {
        const std::string prefix = "listening on 127.0.0.1:";
        if (m_firstLine.rfind(prefix, 0) != 0) {
            return 0;
        }
        return static_cast<std::uint16_t>(std::stoi(m_firstLine.substr(prefix.size())));
    }

    // Sends the signal and waits (bounded) for the exit; the exit status or -1.
    int Stop(int nSignal) {
        ::kill(m_pid, nSignal);
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exit = status;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

  private:
    std::string ReadLine() {
        std::string line;
        for (int i = 0; i < 200 && m_stdout >= 0; ++i) {
            pollfd entry{m_stdout, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) {
                continue;
            }
            char ch;
            while (::read(m_stdout, &ch, 1) == 1) {
                if (ch == '\n') {
                    return line;
                }
                line += ch;
            }
            break;
        }
        return line;
    }

    pid_t m_pid = -1;
    int m_stdout = -1;
    std::optional<int> m_exit;
    std::string m_firstLine;
};

struct Record {
    std::uint32_t code;
    std::string data;
};

struct Answer {
    std::int32_t pending = 0;
    std::vector<Record> records;
    bool complete = false;  // ended with the end record
};

inline int ConnectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when fd has something to read (data, its end or an error) within the time.
inline bool Readable(int fd, std::chrono::milliseconds within) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(within.count())) == 1;
}

// The request as the gateway sends it: the length field, then the payload.
inline std::string RequestBytes(const std::string& payload) {
    std::string request;
    vb::append_i32(request, static_cast<std::int32_t>(payload.size()));
    return request + payload;
}

// The pending count arrives within the time.
inline bool ReadsPendingCount(int fd, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    unsigned char word[4];
    return Readable(fd, within) && vb::read_exact(fd, word, 4) == vb::io_status::ok;
}

// Reads the rest of an answer; true when it ends with the end record.
inline bool ReadsCompleteAnswer(int fd) {
    std::string all = ReadToEnd(fd);
    return all.size() >= 4 && vb::load_u32(all.data() + all.size() - 4) == vb::record_end;
}

// One exchange as the gateway makes it: pending count, then the request (the
// length field as given, normally the payload's size), then records up to the end.
inline Answer Exchange(std::uint16_t port, const std::string& payload,
                       std::optional<std::int32_t> length = std::nullopt) {
    Answer answer;
    int fd = ConnectLoopback(port);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect";
        return answer;
    }
    unsigned char word[4];
    if (vb::read_exact(fd, word, 4) == vb::io_status::ok) {
        answer.pending = vb::load_i32(word);
        std::string request;
        vb::append_i32(request, length.value_or(static_cast<std::int32_t>(payload.size())));
        request += payload;
        vb::write_all(fd, request);
        for (int i = 0; i < 1000 && vb::read_exact(fd, word, 4) == vb::io_status::ok; ++i) {
            Record record{vb::load_u32(word), {}};
            if (record.code == vb::record_end) {
                answer.complete = true;
                break;
            }
            if (vb::read_exact(fd, word, 4) != vb::io_status::ok) {
                break;
            }
            record.data.resize(vb::load_u32(word));
            if (vb::read_exact(fd, record.data.data(), record.data.size()) != vb::io_status::ok) {
                break;
            }
            answer.records.push_back(std::move(record));
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace echo_client
