// Runs the real host (vexu-httpd with vexu.so) as a child process on a free loopback
// port, with a drive directory of its own, and talks HTTP/1.1 to it over sockets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fwd_test {

// A scratch directory that stands for drive c:, removed with its contents.
class CDriveDir {
  public:
    CDriveDir();
    ~CDriveDir();
    CDriveDir(const CDriveDir&) = delete;
    CDriveDir& operator=(const CDriveDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    void Write(const std::string& strName, std::string_view content) const;
    // The file's bytes; empty when it does not exist.
    std::string Read(const std::string& strName) const;
    // The numbers at the start of each line of Busy.log, in file order.
    std::vector<long> BusyNumbers() const;

  private:
    std::filesystem::path m_path;
};

// vexu-httpd serving the module built beside these tests, on 127.0.0.1 port 0.
class CHttpdProcess {
  public:
    CHttpdProcess(const CDriveDir& drive, std::vector<std::string> extraArgs = {});
    ~CHttpdProcess();
    CHttpdProcess(const CHttpdProcess&) = delete;
    CHttpdProcess& operator=(const CHttpdProcess&) = delete;

    bool Started() const { return m_nPort != 0; }
    std::uint16_t Port() const { return m_nPort; }
    const std::string& FirstLine() const { return m_strFirstLine; }
    // Stops the host with SIGTERM and waits (bounded) for it: its exit status,
    // 128 + signal, or -1 when it had to be killed.
    int Stop();
    // What the host wrote to its standard error so far.
    std::string ErrorOutput() const;

  private:
    pid_t m_pid = -1;
    int m_nStatus = -1;
    std::uint16_t m_nPort = 0;
    std::string m_strFirstLine;
    std::filesystem::path m_errorPath;
};

struct SHttpReply {
    unsigned nStatus = 0;
    std::string strReason;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string strBody;

    // The value of the first field of that name (any case); nullopt when absent.
    std::optional<std::string> Field(std::string_view name) const;
};

// Sends one request (the whole text, "Connection: close" is the caller's) from the
// given loopback source address and reads the reply up to the host's close. nullopt
// when the exchange fails or the reply is not well formed (its Content-Length must
// match the body).
std::optional<SHttpReply> Exchange(std::uint16_t nPort, std::string_view request,
                                   const char* pszSourceAddress = nullptr);

std::string GetRequest(std::string_view target);
std::string PostRequest(std::string_view target, std::string_view body,
                        std::string_view contentType = "application/x-www-form-urlencoded");

}  // namespace fwd_test
