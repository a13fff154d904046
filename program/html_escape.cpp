/*
 * Copies text byte by byte, putting entities in place of the five characters that can open markup
 * or end a quoted attribute; text that is already escaped is therefore escaped a second time.
 */
#include "program/html_escape.h"

namespace vexu::program {

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

}  // namespace vexu::program
