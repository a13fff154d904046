#include "apache/shared_metrics.h"

#include <apr_shm.h>

#include <memory>

namespace vexu::apache {

namespace {

// The module is unloaded and loaded again at every restart; the block outlives
// it in the process pool, found again under this key.
constexpr const char* block_key = "vexu-shared-metrics";

extension_host::metrics_block* the_block = nullptr;

// Balances the one increment of connections_open; it is registered only after that increment, so a
// connection that was not counted never lowers the number.
apr_status_t connection_closed(void*) {
    if (the_block != nullptr) {
        the_block->connections_open.fetch_sub(1, std::memory_order_relaxed);
    }
    return APR_SUCCESS;
}

}  // namespace

int attach_shared_metrics(apr_pool_t*, apr_pool_t*, apr_pool_t*, server_rec* server) {
    apr_pool_t* process_pool = server->process->pool;
    void* block = nullptr;
    apr_pool_userdata_get(&block, block_key, process_pool);
    if (block == nullptr) {
        apr_shm_t* shm = nullptr;
        // Anonymous: the mapping is inherited by every child forked after this.
        apr_status_t status =
            apr_shm_create(&shm, sizeof(extension_host::metrics_block), nullptr, process_pool);
        if (status != APR_SUCCESS) {
            ap_log_error(APLOG_MARK, APLOG_WARNING, status, server,
                         "vexu: apr_shm_create of %zu bytes for the counters failed; "
                         "vexu-status shows none",
                         sizeof(extension_host::metrics_block));
            return OK;
        }
        block = std::construct_at(
            static_cast<extension_host::metrics_block*>(apr_shm_baseaddr_get(shm)));
        apr_pool_userdata_set(block, block_key, apr_pool_cleanup_null, process_pool);
    }
    the_block = static_cast<extension_host::metrics_block*>(block);
    return OK;
}

extension_host::metrics_block* shared_metrics() {
    return the_block;
}

int count_connection(conn_rec* connection, void*) {
    if (the_block != nullptr) {
        the_block->connections_accepted.fetch_add(1, std::memory_order_relaxed);
        the_block->connections_open.fetch_add(1, std::memory_order_relaxed);
        apr_pool_cleanup_register(connection->pool, nullptr, connection_closed,
                                  apr_pool_cleanup_null);
    }
    return OK;
}

}  // namespace vexu::apache
