// What the configuration reader tells a check about each line: what it ignored,
// and what it read otherwise than it was probably meant. Without a sink every
// call does nothing, so the module's own load stays silent.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "registry/server_config.h"

// A line or a word as a finding shows it: tabs as \t, other control bytes as \xNN.
std::string VisibleConfigText(const std::string& strText);

// Members: registry/server_config_findings.cpp.
class CConfigFindings {
  public:
    CConfigFindings(std::vector<CConfigFinding>* pSink, std::vector<std::string> keyNames);

    void BeginLine(const char* pszLine, bool bCut);
    void Section(const std::string& strName, const CTokenNotes& notes);
    // A line that sets nothing: no key, or a key before the first section.
    void Ignored(const char* pszFirstToken, const CTokenNotes& notes, bool bIsKey);
    void Address(const char* pszToken, const CTokenNotes& notes);
    void Port(const char* pszToken, const CTokenNotes& notes, const CTokenNotes& addressNotes);
    void Number(const char* pszKey, const char* pszToken, const CTokenNotes& notes);
    void Text(const char* pszKey, const char* pszToken, const CTokenNotes& notes);
    // What follows the values (or the section header), which the reader ignores.
    void Rest(const char* pszRest);
    // After the last line: sections that never got a server line.
    void Finish();

  private:
    void Report(ConfigSeverity severity, std::string strText);
    void Report(int nLine, const std::string& strLine, ConfigSeverity severity,
                std::string strText);
    bool CheckNumber(const char* pszKey, const char* pszToken, const CTokenNotes& notes);
    std::string NearestKey(const std::string& strToken) const;

    struct SectionSeen {
        int nLine = 0;
        std::string strLine;
        int nServerLine = 0;  // the last server line's; 0: none yet
    };

    std::vector<CConfigFinding>* m_pSink;
    std::vector<std::string> m_keyNames;
    int m_nLine = 0;
    std::string m_strLine;
    bool m_bHeaderLine = false;
    bool m_bJoinedPort = false;  // the line's address holds its port
    std::map<std::string, SectionSeen> m_sections;
    SectionSeen* m_pSection = nullptr;
};
