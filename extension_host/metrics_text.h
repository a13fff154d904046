// The metrics block as text: the Prometheus text exposition format for /metrics,
// and a small HTML page for /status. Both hosts serve these same texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension_host/metrics_block.h"

namespace vexu::extension_host {

// What a host adds from its own parts when it is asked; absent gauges are left out.
struct host_load {
    std::optional<std::int64_t> queue_depth;   // requests waiting for a worker
    std::optional<std::int64_t> workers_busy;  // workers running the module
    // vexu_build_info's labels beside version and compiler, as name and value.
    std::vector<std::pair<std::string, std::string>> build_labels;
    // The process_* series: for a host that is one process.
    bool process = false;
};

std::string metrics_text(const metrics_block& metrics, const host_load& load);

// host_name: what the page's title says it describes.
std::string status_page(const metrics_block& metrics, const host_load& load,
                        std::string_view host_name);

}  // namespace vexu::extension_host
