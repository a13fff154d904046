/*
 * Puts the findings of a configuration check into words for three occasions. check_config runs the
 * check itself and prints all of it, while config_account and reload_refusal only format a report
 * the caller already has. None of them changes the configuration.
 */
#include "host/process/config_report.h"

namespace vexu::host {

int check_config(const std::string& drive_directory, std::FILE* out, const CLockWait& wait,
                 bool show_servers) {
    CConfigReport report = CheckServerConfig(drive_directory, std::nullopt, wait);
    for (const CConfigFinding& finding : report.findings) {
        std::fprintf(out, "%s\n", FormatFinding(finding).c_str());
    }
    std::fprintf(out, "%s\n", FormatSummary(report).c_str());
    // The list starts with a # line, which sets it apart from the findings above.
    if (show_servers && report.nServers > 0) {
        std::fprintf(out, "\n# the servers as loaded from %s\n%s", report.strIniPath.c_str(),
                     FormatServers(report).c_str());
    }
    std::fflush(out);
    // Warnings alone still give 0.
    return report.Errors() > 0 ? 1 : 0;
}

std::string config_account(const CConfigReport& report, const std::string& drive_directory) {
    std::string text;
    for (const CConfigFinding& finding : report.findings) {
        // Only findings tied to no line are spelled out; the closing line names the command that
        // shows the rest.
        if (finding.nLine == 0) {
            text += "vexu-httpd: warning: " + finding.strText + "\n";
        }
    }
    return text +
           FormatStartLine(
               report, "vexu-httpd --check-config --drive-c " + drive_directory + " shows them") +
           "\n";
}

std::string reload_refusal(const CConfigReport& report, std::size_t servers_loaded) {
    // Tested first, since a file that was not read gives counts that say nothing about it.
    if (report.bHeld) {
        return report.strIniPath + " stayed locked by another process: it was not read";
    }
    int errors = report.Errors();
    // With servers_loaded at 0 there is nothing to lose, so an empty file is accepted.
    if (errors == 0 && report.nServers == 0 && servers_loaded > 0) {
        // Most likely a file being replaced, or emptied by mistake: dropping every
        // server would answer every request as for an unknown server.
        return report.strIniPath + (report.bMissing ? " does not exist" : " names no servers") +
               ", and " + std::to_string(servers_loaded) +
               (servers_loaded == 1 ? " server is" : " servers are") +
               " loaded: a reload does not drop every server";
    }
    if (errors == 0) {
        return {};
    }
    std::string text =
        report.strIniPath + " has " + std::to_string(errors) + (errors == 1 ? " error" : " errors");
    // Changes after the first error, which gives "has 2 errors: first; second" on one line.
    const char* separator = ": ";
    for (const CConfigFinding& finding : report.findings) {
        if (finding.severity == ConfigSeverity::kError) {
            text += separator + FormatFinding(finding);
            separator = "; ";
        }
    }
    return text;
}

}  // namespace vexu::host
