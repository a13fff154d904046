// Text made safe to stand in an HTML page, as element content or a quoted
// attribute value.
#pragma once

#include <string>
#include <string_view>

namespace vexu::program {

std::string html_escape(std::string_view text);

}  // namespace vexu::program
