// One configured backend server: one section of the configuration file, and the
// reader that turns the file's lines into such records.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/class_library.h"

class CConfigFile;

inline constexpr const char* kServerConfigPath = "c:\\vexu.ini";

class CServerEntry : public CObject {
  public:
    ~CServerEntry() override = default;

    std::string m_strName;
    std::string m_strAddress;
    std::string m_strMessage;
    // Defaults for a section that leaves a key out.
    std::int32_t m_nPort = 0;
    std::int32_t m_nRetry = 0;
    std::int32_t m_nMaxPending = 2147483647;
    std::int32_t m_nTimeout = 60;
    // The most exchanges with this server at once; a section without the key has
    // no limit.
    std::optional<std::int32_t> m_nMaxConn;

    // Exchanges with this server in flight now, counted only when m_nMaxConn is
    // set and the host does not count them itself. The one member that changes
    // while requests run.
    mutable std::atomic<std::int32_t> m_nExchanges{0};
};

using CServerMap = std::map<std::string, std::unique_ptr<CServerEntry>>;

// What the reader noticed about one line: something it ignored, or read otherwise
// than it was probably meant. Line 0 is the file as a whole.
enum class ConfigSeverity { kWarning, kError };

struct CConfigFinding {
    int nLine = 0;
    std::string strLine;  // the line as read
    ConfigSeverity severity = ConfigSeverity::kError;
    std::string strText;
};

// Facts about one token that only the diagnostics need.
struct CTokenNotes {
    bool bUnclosedQuote = false;
    bool bTab = false;  // a tab outside quotes: it is part of the word, not a blank
};

// The reader's functions: registry/server_config.cpp.
// Copies the next token of pszText into pszToken (256 bytes) and returns the index
// at which it stopped: the delimiter that ended the token, or the terminating NUL.
int NextConfigToken(const char* pszText, char* pszToken, CTokenNotes* pNotes = nullptr);

// The atoi rule, held at the bounds of a signed 32-bit number.
std::int32_t ConfigNumber(const char* pszText);

// Reads every line of an opened file into the map. The module's load passes no
// sink and so reports nothing; a check passes one and is told what was ignored.
void ReadServerConfig(CConfigFile& file, CServerMap& mapServers,
                      std::vector<CConfigFinding>* pFindings = nullptr);
