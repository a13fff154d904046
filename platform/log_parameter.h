// The form of the text a module appends to a request's log entry
// (HSE_REQ_APPEND_LOG_PARAMETER): blank-separated key=value words. A value with a
// blank, '"', '\', '=' or a byte outside printable ASCII is quoted, with '"' and
// '\' escaped by '\' and the other such bytes written \xHH, so that no value can
// end a word, a field or a line early. The gateway writes it; the hosts read it.
//
//   server="my server" backend=10.0.0.2:7000 outcome=failed cause=closed bytes=4 us=130
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// The bytes a value can have without quotes, by a table: values are written for
// every request.
inline constexpr auto kPlainLogBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x21; c < 0x7f; ++c) {
        plain[c] = c != '"' && c != '\\' && c != '=';
    }
    return plain;
}();

constexpr bool IsPlainLogByte(char ch) {
    return kPlainLogBytes[static_cast<unsigned char>(ch)];
}

// Hands put(char) the text with '"' and '\' escaped by '\' and every byte outside
// printable ASCII as \xHH: the inside of a quoted value or log field.
template <typename Put>
void EscapeLogText(std::string_view strText, Put&& put) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : strText) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            put('\\');
            put(ch);
        } else if (c < 0x20 || c >= 0x7f) {
            put('\\');
            put('x');
            put(kHex[c >> 4]);
            put(kHex[c & 15]);
        } else {
            put(ch);
        }
    }
}

inline void AppendLogEscaped(std::string& strOut, std::string_view strText) {
    EscapeLogText(strText, [&](char ch) { strOut += ch; });
}

// The most bytes a word with a key and a value of these lengths takes, its blank
// and quotes included: an escape is at most four bytes.
constexpr std::size_t LogWordRoom(std::size_t nKey, std::size_t nValue) {
    return 1 + nKey + 1 + 2 + 4 * nValue;
}
// The same for a word whose value is a number.
constexpr std::size_t LogNumberRoom(std::size_t nKey) {
    return 1 + nKey + 1 + 20;
}

// Writes words into room the caller has sized (LogWordRoom, LogNumberRoom): a text
// made for every request is written in place, without a check per byte for room.
class CLogWordWriter {
  public:
    // bFirst: no blank before the first word.
    explicit CLogWordWriter(char* pOut, bool bFirst = true)
        : m_pStart(pOut), m_pOut(pOut), m_bFirst(bFirst) {}

    // key=value, the value quoted when it has to be; the value may come in two
    // parts, written as one.
    void Word(std::string_view strKey, std::string_view strValue, std::string_view strTail = {}) {
        Key(strKey);
        char* pValue = m_pOut;
        if (!Plain(strValue) || !Plain(strTail) || m_pOut == pValue) {
            m_pOut = pValue;
            *m_pOut++ = '"';
            auto put = [this](char ch) { *m_pOut++ = ch; };
            EscapeLogText(strValue, put);
            EscapeLogText(strTail, put);
            *m_pOut++ = '"';
        }
    }

    // key=value for a number, which never needs quotes.
    template <typename TNumber>
    void Number(std::string_view strKey, TNumber nValue) {
        Key(strKey);
        m_pOut = std::to_chars(m_pOut, m_pOut + 20, nValue).ptr;
    }

    std::size_t Size() const { return static_cast<std::size_t>(m_pOut - m_pStart); }

  private:
    void Key(std::string_view strKey) {
        if (!m_bFirst) {
            *m_pOut++ = ' ';
        }
        m_bFirst = false;
        std::memcpy(m_pOut, strKey.data(), strKey.size());
        m_pOut += strKey.size();
        *m_pOut++ = '=';
    }

    // Copies the text while it needs no quotes; false at the first byte that does.
    bool Plain(std::string_view strText) {
        for (char ch : strText) {
            if (!IsPlainLogByte(ch)) {
                return false;
            }
        }
        if (!strText.empty()) {
            std::memcpy(m_pOut, strText.data(), strText.size());
            m_pOut += strText.size();
        }
        return true;
    }

    char* m_pStart;
    char* m_pOut;
    bool m_bFirst;
};

// Appends key=value, with a blank before it unless strOut is empty.
inline void AppendLogWord(std::string& strOut, std::string_view strKey, std::string_view strValue) {
    const std::size_t nOld = strOut.size();
    strOut.resize(nOld + LogWordRoom(strKey.size(), strValue.size()));
    CLogWordWriter writer(strOut.data() + nOld, nOld == 0);
    writer.Word(strKey, strValue);
    strOut.resize(nOld + writer.Size());
}

// The first position from i on of a blank, '"' or '=', where a key or a value
// that is not quoted ends; the text's size when there is none. The report is read
// for every request: one look in a table per byte.
inline std::size_t FindLogStop(std::string_view strText, std::size_t i) {
    static constexpr auto kStops = [] {
        std::array<bool, 256> stops{};
        stops[' '] = stops['"'] = stops['='] = true;
        return stops;
    }();
    while (i < strText.size() && !kStops[static_cast<unsigned char>(strText[i])]) {
        ++i;
    }
    return i;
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
        i = FindLogStop(strText, i);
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
            i = FindLogStop(strText, i);
            if (i < n && strText[i] != ' ') {
                return;  // a '"' or '=' inside a value that is not quoted
            }
            strValue = strText.substr(nValue, i - nValue);
        }
        if (!visit(strKey, strValue)) {
            return;
        }
    }
}
