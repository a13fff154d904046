/*
 * Judges the configuration line by line as the reader goes through it, and appends to the caller's
 * sink a finding for what was ignored or read oddly. BeginLine must come first for each line,
 * since it sets the number and text that the line's findings carry. Section, Ignored, Address,
 * Port, Number, Text and Rest then judge its parts; Address has to run before Port, which relies
 * on what it noted. Finish comes last, reports sections without a server line and sorts the sink.
 * Without a sink, nothing is reported.
 */
#include "registry/server_config_findings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace {

constexpr std::size_t kLongestLine = 255;
// What some editors put at the start of a UTF-8 file.
constexpr char kByteOrderMark[] = "\xef\xbb\xbf";

}  // namespace

std::string VisibleConfigText(const std::string& strText) {
    std::string shown;
    // A byte-order mark is invisible where it is shown as it is.
    std::size_t nStart = strText.rfind(kByteOrderMark, 0) == 0 ? 3 : 0;
    if (nStart > 0) {
        shown = "\\xef\\xbb\\xbf";
    }
    // The bytes are taken as unsigned: as negative chars, those from 0x80 up would pass for
    // control characters. So UTF-8 letters are shown unchanged and only control bytes are spelled
    // out, byte 0x1b as \x1b.
    for (unsigned char ch : std::string_view(strText).substr(nStart)) {
        if (ch == '\t') {
            shown += "\\t";
        } else if (ch < 0x20 || ch == 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[ch >> 4];
            shown += kHex[ch & 15];
        } else {
            shown += static_cast<char>(ch);
        }
    }
    return shown;
}

namespace {

std::string Shown(const std::string& strText) {
    std::string shown = "\"";
    shown += VisibleConfigText(strText);
    shown += '"';
    return shown;
}

// Counts the insertions, deletions and substitutions of one character that turn a into b, keeping
// a single row of the usual table: row[j] is the distance from the part of a read so far to the
// first j characters of b. Two swapped letters cost 2, as in "prot" and "port".
std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the next column's diagonal, so it is saved before it is
            // overwritten.
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string Lower(std::string strText) {
    for (char& ch : strText) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return strText;
}

// Whether the forwarder's conversion (inet_addr, no name lookup) gives an address.
bool IsIPv4Address(const char* pszText) {
    return *pszText != '\0' &&
           (inet_addr(pszText) != INADDR_NONE || std::strcmp(pszText, "255.255.255.255") == 0);
}

// "127.0.0.1:9000", the way other programs write an address and a port: the
// colon is no delimiter here, so both are one word. The address and the port
// apart, or empty when the word is not of that form.
std::pair<std::string, std::string> JoinedAddressAndPort(const std::string& strToken) {
    std::size_t nColon = strToken.rfind(':');
    if (nColon == std::string::npos || nColon + 1 == strToken.size() ||
        strToken.find_first_not_of("0123456789", nColon + 1) != std::string::npos) {
        return {};
    }
    std::string strAddress = strToken.substr(0, nColon);
    if (!IsIPv4Address(strAddress.c_str())) {
        return {};
    }
    return {strAddress, strToken.substr(nColon + 1)};
}

}  // namespace

// The sink stays the caller's and has to outlive this object.
CConfigFindings::CConfigFindings(std::vector<CConfigFinding>* pSink,
                                 std::vector<std::string> keyNames)
    : m_pSink(pSink), m_keyNames(std::move(keyNames)) {}

void CConfigFindings::Report(ConfigSeverity severity, std::string strText) {
    Report(m_nLine, m_strLine, severity, std::move(strText));
}

// Uses the sink untested, so a caller has to return early when it is null. Finish calls this form
// directly, to report on earlier lines.
void CConfigFindings::Report(int nLine, const std::string& strLine, ConfigSeverity severity,
                             std::string strText) {
    m_pSink->push_back({nLine, strLine, severity, std::move(strText)});
}

void CConfigFindings::BeginLine(const char* pszLine, bool bCut) {
    ++m_nLine;
    if (m_pSink == nullptr) {
        return;
    }
    m_strLine = pszLine;
    m_bHeaderLine = false;
    m_bJoinedPort = false;
    if (m_nLine == 1 && m_strLine.rfind(kByteOrderMark, 0) == 0) {
        Report(ConfigSeverity::kError,
               "the file begins with a byte-order mark (bytes EF BB BF), which is read as "
               "part of the first word: save the file without it");
    }
    if (bCut) {
        Report(ConfigSeverity::kError, "longer than " + std::to_string(kLongestLine) +
                                           " characters: the rest of the line is cut off");
    }
}

void CConfigFindings::Section(const std::string& strName, const CTokenNotes& notes) {
    if (m_pSink == nullptr) {
        return;
    }
    m_bHeaderLine = true;
    if (notes.bTab) {
        Report(ConfigSeverity::kWarning,
               "a tab is not a blank: the section name " + Shown(strName) + " holds it");
    }
    if (notes.bUnclosedQuote) {
        Report(ConfigSeverity::kWarning,
               "the quotation mark is not closed: the name runs to the end of the line");
    }
    auto [it, bNew] = m_sections.try_emplace(strName);
    if (!bNew) {
        Report(ConfigSeverity::kWarning, "replaces the section [" + strName + "] of line " +
                                             std::to_string(it->second.nLine));
    }
    // nServerLine goes back to 0: a server line of the replaced section does not count for this
    // one.
    it->second = SectionSeen{m_nLine, m_strLine, 0};
    m_pSection = &it->second;
}

// A line gets one finding here, for the first cause that fits: a word with a tab in it is blamed
// on the tab even when it starts with '#'. An empty first token, as on a blank line, gives none.
void CConfigFindings::Ignored(const char* pszFirstToken, const CTokenNotes& notes, bool bIsKey) {
    if (m_pSink == nullptr || *pszFirstToken == '\0') {
        return;
    }
    std::string strToken = pszFirstToken;
    if (bIsKey) {
        Report(ConfigSeverity::kError, "before the first section: it sets nothing");
    } else if (notes.bTab) {
        Report(ConfigSeverity::kError, "a tab is not a blank: " + Shown(strToken) +
                                           " is read as one word, which is no key; "
                                           "the line is ignored");
    } else if (strToken[0] == '#' || strToken[0] == ';') {
        Report(ConfigSeverity::kWarning, "the file has no comments: the line is ignored");
    } else {
        std::string strNearest = NearestKey(strToken);
        std::string strHint;
        if (!strNearest.empty()) {
            strHint = " (did you mean \"" + strNearest + "\"?)";
        } else {
            strHint = " (the keys are";
            for (std::size_t i = 0; i < m_keyNames.size(); ++i) {
                strHint += (i == 0 ? " " : ", ") + m_keyNames[i];
            }
            strHint += ")";
        }
        Report(ConfigSeverity::kError,
               "unknown key " + Shown(strToken) + strHint + "; the line is ignored");
    }
}

// Gives the key with the fewest edits from the lowered token, the first one on a tie, or an empty
// string when none is near: "maxpendig" is 1 edit from "maxpending". The key names are compared as
// they are, so they have to be in lower case.
std::string CConfigFindings::NearestKey(const std::string& strToken) const {
    std::string strBest;
    std::size_t nBest = 3;  // farther than two edits is no typo
    for (const std::string& strKey : m_keyNames) {
        std::size_t nDistance = EditDistance(Lower(strToken), strKey);
        if (nDistance < nBest && nDistance < strKey.size()) {
            nBest = nDistance;
            strBest = strKey;
        }
    }
    return strBest;
}

void CConfigFindings::Address(const char* pszToken, const CTokenNotes& notes) {
    if (m_pSink == nullptr) {
        return;
    }
    if (m_pSection != nullptr) {
        if (m_pSection->nServerLine > 0) {
            Report(ConfigSeverity::kWarning,
                   "a second server line in this section: this one holds, and the one of line " +
                       std::to_string(m_pSection->nServerLine) + " is replaced");
        }
        // Noted even when the address turns out bad, so that Finish does not also report a missing
        // server line.
        m_pSection->nServerLine = m_nLine;
    }
    auto [strAddress, strPort] = JoinedAddressAndPort(pszToken);
    if (!strAddress.empty()) {
        // Tells Port that the missing port is already explained.
        m_bJoinedPort = true;
        Report(ConfigSeverity::kError, Shown(pszToken) +
                                           " is an address and a port in one word, as a colon "
                                           "does not part them: write server=" +
                                           strAddress + ", " + strPort);
    } else if (notes.bTab) {
        Report(ConfigSeverity::kError, "a tab is not a blank: the address is read as " +
                                           Shown(pszToken) + " and the port is missing");
    } else if (*pszToken == '\0') {
        Report(ConfigSeverity::kError, "no address");
    } else if (!IsIPv4Address(pszToken)) {
        Report(ConfigSeverity::kError, Shown(pszToken) +
                                           " is not a dotted IPv4 address, and no name "
                                           "lookup is made: no backend can be reached");
    }
}

void CConfigFindings::Port(const char* pszToken, const CTokenNotes& notes,
                           const CTokenNotes& addressNotes) {
    if (m_pSink == nullptr) {
        return;
    }
    if (*pszToken == '\0') {
        // A tab or a joined port has already been reported by Address as the cause, so the same
        // mistake is not reported twice.
        if (!addressNotes.bTab && !m_bJoinedPort) {
            Report(ConfigSeverity::kError, "no port: the port is 0 and no backend can be reached");
        }
        return;
    }
    // CheckNumber has reported any token it refuses, so the range is judged only for a number that
    // reads as written.
    if (!CheckNumber("the port", pszToken, notes)) {
        return;
    }
    std::int32_t nPort = ConfigNumber(pszToken);
    if (nPort == 0) {
        Report(ConfigSeverity::kError, "port 0: no backend can be reached");
    } else if (nPort < 0 || nPort > 65535) {
        Report(ConfigSeverity::kError, "port " + std::to_string(nPort) + " is not from 1 to 65535");
    }
}

void CConfigFindings::Number(const char* pszKey, const char* pszToken, const CTokenNotes& notes) {
    if (m_pSink != nullptr) {
        CheckNumber(pszKey, pszToken, notes);
    }
}

// True when the token is a number that reads as written.
bool CConfigFindings::CheckNumber(const char* pszKey, const char* pszToken,
                                  const CTokenNotes& notes) {
    std::string strValue = std::to_string(ConfigNumber(pszToken));
    if (*pszToken == '\0') {
        Report(ConfigSeverity::kError, std::string(pszKey) + " has no value: read as 0");
        return false;
    }
    const char* pszDigits = pszToken + (*pszToken == '+' || *pszToken == '-');
    std::size_t nDigits = std::strspn(pszDigits, "0123456789");
    if (nDigits == 0 || pszDigits[nDigits] != '\0') {
        if (notes.bTab) {
            Report(ConfigSeverity::kWarning, "a tab is not a blank: " + Shown(pszToken) +
                                                 " is one word, read as " + strValue);
        } else {
            Report(ConfigSeverity::kError,
                   Shown(pszToken) + " is not a number: read as " + strValue);
        }
        return false;
    }
    // Leading zeros aside, more digits than the bound has, or the bound itself
    // reached from above, means the value was held.
    std::string strWritten(pszToken);
    // At least one digit is kept: "007" becomes "7" and "000" becomes "0".
    std::string strDigits = pszDigits + std::min(std::strspn(pszDigits, "0"), nDigits - 1);
    std::string strCanonical = (*pszToken == '-' && strDigits != "0" ? "-" : "") + strDigits;
    // "+5" and "-0" have become "5" and "0", as to_string writes them, and pass; "3000000000"
    // differs from the 2147483647 it is held at.
    if (strCanonical != strValue) {
        Report(ConfigSeverity::kError,
               std::string(pszToken) + " is beyond the 32-bit range: held at " + strValue);
        return false;
    }
    return true;
}

// Any text is valid, so only the notes are judged and the text itself goes unused.
void CConfigFindings::Text(const char* pszKey, const char*, const CTokenNotes& notes) {
    if (m_pSink == nullptr) {
        return;
    }
    if (notes.bUnclosedQuote) {
        Report(ConfigSeverity::kWarning, "the quotation mark is not closed: the " +
                                             std::string(pszKey) + " runs to the end of the line");
    }
    if (notes.bTab) {
        Report(ConfigSeverity::kWarning,
               "a tab is not a blank: the " + std::string(pszKey) + " holds it");
    }
}

void CConfigFindings::Rest(const char* pszRest) {
    if (m_pSink == nullptr) {
        return;
    }
    // Delimiters alone are no leftover: "] " gives nothing, while " busy now" is reported as "busy
    // now".
    const char* pszWords = pszRest + std::strspn(pszRest, " ,=]");
    if (*pszWords == '\0') {
        return;
    }
    Report(ConfigSeverity::kWarning,
           std::string("ignored after the ") + (m_bHeaderLine ? "section header" : "value") + ": " +
               Shown(pszWords) + (m_bHeaderLine ? "" : " (quote a value with blanks)"));
}

void CConfigFindings::Finish() {
    if (m_pSink == nullptr) {
        return;
    }
    for (const auto& [strName, seen] : m_sections) {
        if (seen.nServerLine == 0) {
            Report(seen.nLine, seen.strLine, ConfigSeverity::kError,
                   "the section has no server line: every request to it fails");
        }
    }
    std::stable_sort(
        m_pSink->begin(), m_pSink->end(),
        [](const CConfigFinding& a, const CConfigFinding& b) { return a.nLine < b.nLine; });
}
