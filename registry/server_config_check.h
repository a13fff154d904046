// The configuration check: reads DIR/vexu.ini with the module's own reader and
// says what it ignored, without creating the file or writing Busy.log. The hosts
// link it from the module's static layer, so the module exports nothing more.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry/server_config.h"

// Who will append to Busy.log, when that is not this process (a web server that
// starts as root and serves as another user).
struct CBusyLogWriter {
    uid_t uid;
    gid_t gid;
};

// Members: registry/server_config_check.cpp.
struct CConfigReport {
    std::string strIniPath;  // DIR/vexu.ini
    std::size_t nServers = 0;
    bool bMissing = false;                 // there is no vexu.ini
    bool bHeld = false;                    // another process held its lock until the wait gave up
    CServerMap servers;                    // as the module would load them
    std::vector<CConfigFinding> findings;  // file-wide ones (line 0) first

    int Errors() const;
    int Warnings() const;
};

// How a check waits while another process (an editor, a loader) holds the lock of
// vexu.ini: called after each attempt that found it held, it waits a while and
// says whether to try again. Without one the check does not wait.
using CLockWait = std::function<bool()>;

CConfigReport CheckServerConfig(const std::string& strDriveDirectory,
                                const std::optional<CBusyLogWriter>& writer = std::nullopt,
                                const CLockWait& wait = {});

// "vexu.ini:3: maxpendig=8: error: unknown key ..."; a file-wide finding has no
// line number and no line text.
std::string FormatFinding(const CConfigFinding& finding);
// "vexu.ini: 2 servers, 1 error, 0 warnings"
std::string FormatSummary(const CConfigReport& report);
// The servers read, by name, with their maxconn where they set one: what a
// host's counters need of them.
std::vector<std::pair<std::string, std::optional<std::int32_t>>> ServerLimits(
    const CConfigReport& report);
// "vexu: 2 servers from DIR/vexu.ini; 1 error, 0 warnings", the line a host logs
// at start and reload; howToSee is added when there are findings.
std::string FormatStartLine(const CConfigReport& report, const std::string& strHowToSee);
// The servers as loaded, in the file's syntax with every key written out: a
// section header, then server, timeout, retry, maxpending, maxconn (when set)
// and message lines, a blank line after each section.
std::string FormatServers(const CConfigReport& report);
