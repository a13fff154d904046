// What vexu-backend-check prints: the cases with what they sent and got, and each
// distinct fault once with the cases it showed in, as text or as one JSON object.
#pragma once

#include <string>
#include <vector>

#include "backend/backend_check.h"

namespace vexu::backend {

std::string text_report(const std::vector<case_report>& reports);

// {"backend", "ok", "cases": [{"name", "sent", "answered", "run", "faults": [N]}],
//  "faults": [{"fault", "cases": [...]}], "counts": {...}}; a case's faults are
// indexes into "faults".
std::string json_report(const std::string& backend, const std::vector<case_report>& reports);

}  // namespace vexu::backend
