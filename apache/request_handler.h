// Requests under a VexuMount: claimed when their URL is translated, then served
// by one call of the extension's HttpExtensionProc on the request's thread.
#pragma once

#include "apache/httpd_api.h"

namespace vexu::apache {

// child_init: the budget of the child's answers (VexuMaxBuffered).
void start_child_budget(apr_pool_t* child_pool, server_rec* server);
// translate_name: a path under a mount belongs to the extension, not to a file.
int claim_mounted_request(request_rec* request);
// map_to_storage: a claimed request has no file to look for.
int skip_storage_for_claimed(request_rec* request);
// The handler.
int serve_extension_request(request_rec* request);
// log_transaction: counts a claimed request and logs it when it failed.
int log_extension_request(request_rec* request);

}  // namespace vexu::apache
