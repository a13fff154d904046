// Help texts laid out alike in every program: each option's synopsis, and its
// description wrapped beside it in a column of its own, as help2man reads them.
// The descriptions name their defaults from the options' own initial values, so
// that a default is written once, where the program takes it from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexu::program {

struct option_help {
    std::string synopsis;     // "--listen ADDR:PORT"
    std::string description;  // one paragraph
};

// The intro, one entry per option, and the outro. An entry is the synopsis
// indented by two and the description from column 26 (on the next line when the
// synopsis is too long for its column), wrapped within 80 columns.
std::string help_text(std::string_view intro, const std::vector<option_help>& options,
                      std::string_view outro = {});

// "DESCRIPTION (default VALUE)".
std::string with_default(std::string_view description, std::string_view value);

}  // namespace vexu::program
