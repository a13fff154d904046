/*
 * Checks a drive directory's configuration and words the result for people. CheckServerConfig
 * first probes whether Busy.log could be written, then opens the configuration file, waiting out a
 * lock if the caller allows it, and hands it to ReadServerConfig along with the report's servers
 * and findings. When the file cannot be opened it returns early, with findings but no servers.
 * ServerLimits and the Format functions only read a finished report, so they can be called in any
 * order.
 */
#include "registry/server_config_check.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/config_file.h"
#include "registry/server_config_findings.h"

namespace {

constexpr const char* kFileName = "vexu.ini";

std::string Counted(std::size_t n, const char* pszWhat) {
    return std::to_string(n) + " " + pszWhat + (n == 1 ? "" : "s");
}

// The permission bits that apply to a given user, as the kernel would pick them
// (access control lists aside): owner, then any of the user's groups, then others.
bool WritableBy(const struct stat& status, const CBusyLogWriter& writer) {
    if (writer.uid == 0) {
        return true;
    }
    // The first class that matches decides alone: with mode 0466 the owner is refused, though the
    // group and others may write.
    if (status.st_uid == writer.uid) {
        return (status.st_mode & S_IWUSR) != 0;
    }
    bool bInGroup = status.st_gid == writer.gid;
    if (!bInGroup) {
        // The user database is asked only when the given gid does not match. A uid with no entry
        // there counts as outside the file's group, so the bits for others decide.
        if (const passwd* pUser = getpwuid(writer.uid)) {
            int nGroups = 64;
            std::vector<gid_t> groups(static_cast<std::size_t>(nGroups));
            // When the array is too small, getgrouplist fails and leaves the number needed in
            // nGroups: with 70 groups the first call returns -1, and the second has room for all
            // 70.
            if (getgrouplist(pUser->pw_name, writer.gid, groups.data(), &nGroups) < 0) {
                groups.resize(static_cast<std::size_t>(nGroups));
                getgrouplist(pUser->pw_name, writer.gid, groups.data(), &nGroups);
            }
            // Unused slots are cut off before the search, as they hold 0: with 3 groups, the other
            // 61 would make the user look like a member of group 0.
            groups.resize(static_cast<std::size_t>(std::max(nGroups, 0)));
            bInGroup = std::find(groups.begin(), groups.end(), status.st_gid) != groups.end();
        }
    }
    return (status.st_mode & (bInGroup ? S_IWGRP : S_IWOTH)) != 0;
}

bool Writable(const std::string& strPath, const struct stat& status,
              const std::optional<CBusyLogWriter>& writer) {
    if (writer) {
        return WritableBy(status, *writer);
    }
    // AT_EACCESS asks about the effective ids, under which this process would open the log, not
    // the real ones.
    return faccessat(AT_FDCWD, strPath.c_str(), W_OK, AT_EACCESS) == 0;
}

// Busy.log is appended to, and created in the directory when it is missing.
std::string BusyLogProblem(const std::string& strDirectory,
                           const std::optional<CBusyLogWriter>& writer) {
    std::string strLog = strDirectory + "/Busy.log";
    struct stat status {};
    // An existing log settles the matter; the directory's own permission counts only when the log
    // cannot be found.
    if (stat(strLog.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            return strLog + " is not a file: busy answers and failures cannot be counted";
        }
        return Writable(strLog, status, writer)
                   ? std::string()
                   : strLog + " is not writable: busy answers and failures cannot be counted";
    }
    if (stat(strDirectory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return "the drive directory " + strDirectory + " is not a directory";
    }
    return Writable(strDirectory, status, writer)
               ? std::string()
               : "the drive directory " + strDirectory +
                     " is not writable: Busy.log cannot be written";
}

}  // namespace

int CConfigReport::Errors() const {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(), [](const auto& f) {
        return f.severity == ConfigSeverity::kError;
    }));
}

int CConfigReport::Warnings() const {
    // Whatever is not an error is a warning, as ConfigSeverity has just these two values: 3
    // findings with 1 error give 2 warnings.
    return static_cast<int>(findings.size()) - Errors();
}

CConfigReport CheckServerConfig(const std::string& strDriveDirectory,
                                const std::optional<CBusyLogWriter>& writer,
                                const CLockWait& wait) {
    CConfigReport report;
    report.strIniPath = strDriveDirectory + "/" + kFileName;
    auto fileWide = [&](ConfigSeverity severity, std::string strText) {
        report.findings.push_back({0, "", severity, std::move(strText)});
    };

    // Probed before the file is opened, so that a locked or missing file does not hide a problem
    // with the log.
    std::string strBusyLog = BusyLogProblem(strDriveDirectory, writer);
    if (!strBusyLog.empty()) {
        fileWide(ConfigSeverity::kError, strBusyLog);
    }

    CConfigFile file;
    ConfigOpenResult result = file.OpenToCheck(report.strIniPath.c_str());
    // An empty wait tests as false, so the first attempt is then the last. Otherwise it is called
    // once after each attempt that met the lock, and the loop ends when it returns false or the
    // open gives another result.
    while (result == ConfigOpenResult::kSharingViolation && wait && wait()) {
        result = file.OpenToCheck(report.strIniPath.c_str());
    }
    switch (result) {
        case ConfigOpenResult::kOpened:
            break;
        case ConfigOpenResult::kSharingViolation:
            report.bHeld = true;
            fileWide(ConfigSeverity::kError,
                     report.strIniPath +
                         " is locked by another process (being edited?): it was not read");
            return report;
        case ConfigOpenResult::kMissing:
            report.bMissing = true;
            fileWide(ConfigSeverity::kWarning, report.strIniPath +
                                                   " does not exist: it will be created empty, "
                                                   "with no servers");
            return report;
        default: {
            // Taken before stat, which may overwrite errno.
            int nError = errno;
            struct stat status {};
            bool bOther = stat(report.strIniPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
            fileWide(ConfigSeverity::kError,
                     report.strIniPath + (bOther ? " is not a file" : " cannot be read: ") +
                         (bOther ? "" : std::strerror(nError)) + ": no servers are loaded");
            return report;
        }
    }
    ReadServerConfig(file, report.servers, &report.findings);
    report.nServers = report.servers.size();
    if (report.nServers == 0) {
        // With the file-wide findings, ahead of the lines'.
        auto firstLine = std::find_if(report.findings.begin(), report.findings.end(),
                                      [](const CConfigFinding& f) { return f.nLine > 0; });
        report.findings.insert(firstLine, {0, "", ConfigSeverity::kWarning,
                                           "no servers are configured: every request that names "
                                           "a server gets 404 \"Server no find.\""});
    }
    return report;
}

std::vector<std::pair<std::string, std::optional<std::int32_t>>> ServerLimits(
    const CConfigReport& report) {
    std::vector<std::pair<std::string, std::optional<std::int32_t>>> limits;
    for (const auto& [strName, pEntry] : report.servers) {
        limits.emplace_back(strName, pEntry ? pEntry->m_nMaxConn : std::nullopt);
    }
    return limits;
}

std::string FormatFinding(const CConfigFinding& finding) {
    std::string strText = kFileName;
    strText += ": ";
    if (finding.nLine > 0) {
        strText = std::string(kFileName) + ":" + std::to_string(finding.nLine) + ": ";
        // Control characters are spelled out, so that a stray one in the file does not act on the
        // terminal that shows the message.
        strText += VisibleConfigText(finding.strLine);
        strText += ": ";
    }
    strText += finding.severity == ConfigSeverity::kError ? "error: " : "warning: ";
    return strText + finding.strText;
}

std::string FormatSummary(const CConfigReport& report) {
    return std::string(kFileName) + ": " + Counted(report.nServers, "server") + ", " +
           Counted(static_cast<std::size_t>(report.Errors()), "error") + ", " +
           Counted(static_cast<std::size_t>(report.Warnings()), "warning");
}

std::string FormatStartLine(const CConfigReport& report, const std::string& strHowToSee) {
    std::string strLine = "vexu: " + Counted(report.nServers, "server") + " from " +
                          report.strIniPath + "; " +
                          Counted(static_cast<std::size_t>(report.Errors()), "error") + ", " +
                          Counted(static_cast<std::size_t>(report.Warnings()), "warning");
    if (!report.findings.empty() && !strHowToSee.empty()) {
        strLine += " (" + strHowToSee + ")";
    }
    return strLine;
}

std::string FormatServers(const CConfigReport& report) {
    std::string strText;
    // A word with a delimiter in it, or none at all, is read back only in quotes.
    auto word = [&strText](const std::string& strWord) {
        bool bQuoted = strWord.empty() || strWord.find_first_of(" ,=]") != std::string::npos;
        strText.append(bQuoted ? "\"" : "").append(strWord).append(bQuoted ? "\"" : "");
    };
    auto number = [&strText](const char* pszKey, std::int32_t nValue) {
        strText.append(pszKey).append("=").append(std::to_string(nValue)).append("\n");
    };
    // The map is walked in the order of its names, so sections come out sorted and not as the file
    // had them.
    for (const auto& [strName, pEntry] : report.servers) {
        strText += '[';
        word(strName);
        strText += "]\nserver=";
        word(pEntry->m_strAddress);
        strText.append(", ").append(std::to_string(pEntry->m_nPort)).append("\n");
        number("timeout", pEntry->m_nTimeout);
        number("retry", pEntry->m_nRetry);
        number("maxpending", pEntry->m_nMaxPending);
        // Written only when set: a section without the key has no limit, and any number here would
        // give it one.
        if (pEntry->m_nMaxConn) {
            number("maxconn", *pEntry->m_nMaxConn);
        }
        strText += "message=";
        word(pEntry->m_strMessage);
        strText += "\n\n";
    }
    return strText;
}
