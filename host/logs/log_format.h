// How a log of the host writes its lines: the usual text, or one JSON object a line.
#pragma once

namespace vexu::host {

enum class log_format { text, json };

}  // namespace vexu::host
