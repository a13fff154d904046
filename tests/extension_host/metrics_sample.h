// Reading one series' value back from a metrics page, for the tests.
#pragma once

#include <string>

namespace vexu::extension_host {

// The value on the line that starts with this series, or -1 when there is none.
inline double sample(const std::string& text, const std::string& series) {
    std::size_t at = 0;
    while ((at = text.find(series + " ", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') {
            return std::stod(text.substr(at + series.size() + 1));
        }
        at += series.size();
    }
    return -1;
}

}  // namespace vexu::extension_host
