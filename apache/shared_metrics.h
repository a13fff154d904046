// The counters of the binding, in memory shared by Apache's parent and all its
// children: made once per parent process, before the children are forked, and
// kept across restarts. Every child adds to the same block with atomic adds.
#pragma once

#include "apache/httpd_api.h"
#include "extension_host/metrics_block.h"

namespace vexu::apache {

// post_config: finds the block of this parent process, or makes it. Without
// shared memory the server runs on, uncounted, with a warning.
int attach_shared_metrics(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp,
                          server_rec* server);

// The block; null when it could not be made.
extension_host::metrics_block* shared_metrics();

// pre_connection: counts the connection as accepted, and as open until its pool goes.
int count_connection(conn_rec* connection, void* socket);

}  // namespace vexu::apache
