// The standard process_* series of the process that serves the scrape, read
// from /proc: CPU time, memory, descriptors and the start time.
#pragma once

#include <string>

namespace vexu::extension_host {

// The series in the text exposition format; one whose source cannot be read is
// left out.
std::string process_metrics_text();

}  // namespace vexu::extension_host
