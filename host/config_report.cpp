/*
 * Each function runs CheckServerConfig anew and turns its report into text: a full listing with an
 * exit status, the warnings for start, or one line of errors. They share no state, so two calls
 * can differ if the configuration changes in between.
 */
#include "host/config_report.h"

#include "registry/server_config_check.h"

namespace vexu::host {

int check_config(const std::string& drive_directory, std::FILE* out) {
    CConfigReport report = CheckServerConfig(drive_directory);
    for (const CConfigFinding& finding : report.findings) {
        std::fprintf(out, "%s\n", FormatFinding(finding).c_str());
    }
    std::fprintf(out, "%s\n", FormatSummary(report).c_str());
    std::fflush(out);
    return report.Errors() > 0 ? 1 : 0;
}

std::string config_at_start(const std::string& drive_directory) {
    CConfigReport report = CheckServerConfig(drive_directory);
    std::string text;
    for (const CConfigFinding& finding : report.findings) {
        // Only findings with line number 0 are spelled out; one that has a line number gets no
        // warning of its own here.
        if (finding.nLine == 0) {
            text += "vexu-httpd: warning: " + finding.strText + "\n";
        }
    }
    if (report.nServers == 0) {
        text += "vexu-httpd: warning: no servers are configured in " + report.strIniPath + "\n";
    }
    return text +
           FormatStartLine(
               report, "vexu-httpd --check-config --drive-c " + drive_directory + " shows them") +
           "\n";
}

std::string config_errors(const std::string& drive_directory) {
    CConfigReport report = CheckServerConfig(drive_directory);
    int errors = report.Errors();
    if (errors == 0) {
        return {};
    }
    std::string text =
        report.strIniPath + " has " + std::to_string(errors) + (errors == 1 ? " error" : " errors");
    // A colon leads to the first error and semicolons part the rest, so two errors read "PATH has
    // 2 errors: A; B".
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
