#include "program/help_text.h"

#include <cstddef>

namespace vexu::program {

namespace {

constexpr std::size_t indent = 2;
constexpr std::size_t column = 26;
constexpr std::size_t width = 80;

// Appends the words of text, wrapped to width, each line after the first (or
// every line, when the current one is full) starting at column.
void append_wrapped(std::string& out, std::string_view text, std::size_t at) {
    std::size_t used = at;
    bool first_word = true;
    while (!text.empty()) {
        std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        text.remove_prefix(start);
        std::string_view word = text.substr(0, text.find(' '));
        text.remove_prefix(word.size());
        if (!first_word && used + 1 + word.size() > width) {
            out += '\n';
            out.append(column, ' ');
            used = column;
        } else if (!first_word) {
            out += ' ';
            ++used;
        }
        out += word;
        used += word.size();
        first_word = false;
    }
    out += '\n';
}

}  // namespace

std::string help_text(std::string_view intro, const std::vector<option_help>& options,
                      std::string_view outro) {
    std::string out(intro);
    for (const option_help& option : options) {
        out.append(indent, ' ');
        out += option.synopsis;
        std::size_t used = indent + option.synopsis.size();
        if (option.description.empty()) {
            out += '\n';
            continue;
        }
        // help2man takes two blanks or more as the end of the synopsis.
        if (used + 2 > column) {
            out += '\n';
            used = 0;
        }
        out.append(column - used, ' ');
        append_wrapped(out, option.description, column);
    }
    out += outro;
    return out;
}

std::string with_default(std::string_view description, std::string_view value) {
    return std::string(description) + " (default " + std::string(value) + ")";
}

}  // namespace vexu::program
