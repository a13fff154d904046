#include "apache/status_handler.h"

#include <cstring>
#include <string>
#include <string_view>

#include "apache/shared_metrics.h"
#include "extension_host/metrics_text.h"

namespace vexu::apache {

namespace {

constexpr const char* handler_name = "vexu-status";

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

int serve_status_request(request_rec* request) {
    if (request->handler == nullptr || std::strcmp(request->handler, handler_name) != 0) {
        return DECLINED;
    }
    request->allowed |= (AP_METHOD_BIT << M_GET);
    if (request->method_number != M_GET) {
        return HTTP_METHOD_NOT_ALLOWED;
    }
    const extension_host::metrics_block* metrics = shared_metrics();
    if (metrics == nullptr) {
        return HTTP_SERVICE_UNAVAILABLE;
    }
    // The workers busy with vexu are its requests in flight; Apache keeps no
    // queue of ours.
    extension_host::host_load load;
    load.workers_busy = metrics->requests_in_flight.load(std::memory_order_relaxed);
    std::string body;
    if (ends_with(request->uri != nullptr ? request->uri : "", "/metrics")) {
        ap_set_content_type(request, "text/plain; version=0.0.4; charset=utf-8");
        body = extension_host::metrics_text(*metrics, load);
    } else {
        ap_set_content_type(request, "text/html; charset=utf-8");
        body = extension_host::status_page(*metrics, load, "mod_vexu");
    }
    apr_table_setn(request->headers_out, "Cache-Control", "no-store");
    ap_set_content_length(request, static_cast<apr_off_t>(body.size()));
    if (!request->header_only) {
        ap_rwrite(body.data(), static_cast<int>(body.size()), request);
    }
    return OK;
}

}  // namespace vexu::apache
