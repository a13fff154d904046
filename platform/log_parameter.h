// The form of the text a module appends to a request's log entry
// (HSE_REQ_APPEND_LOG_PARAMETER): blank-separated key=value words. A value with a
// blank, '"', '\', '=' or a byte outside printable ASCII is quoted, with '"' and
// '\' escaped by '\' and the other such bytes written \xHH, so that no value can
// end a word, a field or a line early. The gateway writes it; the hosts read it.
//
//   server="my server" backend=10.0.0.2:7000 outcome=failed cause=closed bytes=4 us=130
#pragma once

#include <string>
#include <string_view>

inline bool LogValueNeedsQuotes(std::string_view strValue) {
    if (strValue.empty()) {
        return true;
    }
    for (char ch : strValue) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '=') {
            return true;
        }
    }
    return false;
}

// Appends the text with '"' and '\' escaped by '\' and every byte outside
// printable ASCII as \xHH: the inside of a quoted value or log field.
inline void AppendLogEscaped(std::string& strOut, std::string_view strText) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : strText) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            strOut += "\\x";
            strOut += kHex[c >> 4];
            strOut += kHex[c & 15];
        } else {
            strOut += ch;
        }
    }
}

// Appends key=value, with a blank before it unless strOut is empty.
inline void AppendLogWord(std::string& strOut, std::string_view strKey, std::string_view strValue) {
    if (!strOut.empty()) {
        strOut += ' ';
    }
    strOut += strKey;
    strOut += '=';
    if (!LogValueNeedsQuotes(strValue)) {
        strOut += strValue;
        return;
    }
    strOut += '"';
    AppendLogEscaped(strOut, strValue);
    strOut += '"';
}

// Calls visit(key, value) for each word of the text in turn, the value unescaped,
// until visit returns false or a word is not key=value (a module's own text may be
// anything). Nothing is allocated for a value that was not quoted; the views last
// only for the call.
template <typename Visit>
void VisitLogWords(std::string_view strText, Visit&& visit) {
    auto hexValue = [](char ch) -> int {
        if (ch >= '0' && ch <= '9')
            return ch - '0';
        if (ch >= 'a' && ch <= 'f')
            return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F')
            return ch - 'A' + 10;
        return -1;
    };
    std::string strUnescaped;
    std::size_t i = 0;
    const std::size_t n = strText.size();
    for (;;) {
        while (i < n && strText[i] == ' ') {
            ++i;
        }
        if (i == n) {
            return;
        }
        const std::size_t nKey = i;
        while (i < n && strText[i] != '=' && strText[i] != ' ' && strText[i] != '"') {
            ++i;
        }
        if (i == n || strText[i] != '=' || i == nKey) {
            return;
        }
        const std::string_view strKey = strText.substr(nKey, i - nKey);
        std::string_view strValue;
        ++i;
        if (i < n && strText[i] == '"') {
            ++i;
            strUnescaped.clear();
            bool bClosed = false;
            while (i < n && !bClosed) {
                const char ch = strText[i++];
                if (ch == '"') {
                    bClosed = true;
                } else if (ch != '\\') {
                    strUnescaped += ch;
                } else if (i < n && (strText[i] == '"' || strText[i] == '\\')) {
                    strUnescaped += strText[i++];
                } else if (i + 2 < n && strText[i] == 'x' && hexValue(strText[i + 1]) >= 0 &&
                           hexValue(strText[i + 2]) >= 0) {
                    strUnescaped +=
                        static_cast<char>(hexValue(strText[i + 1]) * 16 + hexValue(strText[i + 2]));
                    i += 3;
                } else {
                    return;
                }
            }
            if (!bClosed || (i < n && strText[i] != ' ')) {
                return;
            }
            strValue = strUnescaped;
        } else {
            const std::size_t nValue = i;
            while (i < n && strText[i] != ' ') {
                if (strText[i] == '"' || strText[i] == '=') {
                    return;
                }
                ++i;
            }
            strValue = strText.substr(nValue, i - nValue);
        }
        if (!visit(strKey, strValue)) {
            return;
        }
    }
}
