// The metrics block as text: the Prometheus text exposition format for /metrics,
// and a small HTML page for /status. Both hosts serve these same texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extension_host/metrics_block.h"

namespace vexu::host {

// Gauges a host reads from its own parts when it is asked; absent ones are left out.
struct host_load {
    std::optional<std::int64_t> queue_depth;   // requests waiting for a worker
    std::optional<std::int64_t> workers_busy;  // workers running the module
};

std::string metrics_text(const metrics_block& metrics, const host_load& load);

// host_name: what the page's title says it describes.
std::string status_page(const metrics_block& metrics, const host_load& load,
                        std::string_view host_name);

}  // namespace vexu::host
