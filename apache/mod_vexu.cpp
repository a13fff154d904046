// The module record: the directives and the hooks that serve an extension
// module from the web server.
#include "apache/extension_lifecycle.h"
#include "apache/httpd_api.h"
#include "apache/request_handler.h"
#include "apache/settings.h"
#include "apache/shared_metrics.h"
#include "apache/status_handler.h"

namespace {

void register_hooks(apr_pool_t*) {
    using namespace vexu::apache;
    ap_hook_check_config(check_extension_settings, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_check_config(check_server_config, nullptr, nullptr, APR_HOOK_LAST);
    ap_hook_post_config(load_extension, nullptr, nullptr, APR_HOOK_MIDDLE);
    // Before the extension loads, which names the configured servers in the block.
    ap_hook_post_config(attach_shared_metrics, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_child_init(start_child_budget, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_pre_connection(count_connection, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_translate_name(claim_mounted_request, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_map_to_storage(skip_storage_for_claimed, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_handler(serve_extension_request, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_handler(serve_status_request, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_log_transaction(log_extension_request, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace

extern "C" {
module AP_MODULE_DECLARE_DATA vexu_module = {
    STANDARD20_MODULE_STUFF,
    nullptr,  // per-directory settings: none
    nullptr,
    vexu::apache::create_server_settings,
    vexu::apache::merge_server_settings,
    vexu::apache::directives,
    register_hooks,
    AP_MODULE_FLAG_NONE,
};
}
