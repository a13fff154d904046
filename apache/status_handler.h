// SetHandler vexu-status: the binding's counters, as vexu-httpd's status listener
// serves them. A URL path ending in /metrics gets the Prometheus text, any other
// the HTML page.
#pragma once

#include "apache/httpd_api.h"

namespace vexu::apache {

int serve_status_request(request_rec* request);

}  // namespace vexu::apache
