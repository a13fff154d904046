// The binding's directives and the per-server settings they fill.
#pragma once

#include "apache/httpd_api.h"

namespace vexu::apache {

inline constexpr apr_off_t default_max_body = 4 * 1024 * 1024;
// Apache's children each hold their answers whole; the rest of the bound is
// MaxRequestWorkers times this.
inline constexpr apr_off_t default_max_response = 16 * 1024 * 1024;
// The answer bytes one child holds for all its threads together; 0 sets no
// budget, and the bound is then ThreadsPerChild times VexuMaxResponse.
inline constexpr apr_off_t default_max_buffered = 128 * 1024 * 1024;
inline constexpr apr_off_t least_max_buffered = 1024 * 1024;

struct server_settings {
    // Server config only, so held by the main server.
    const char* extension = nullptr;  // VexuExtension, made absolute
    const char* drive_c = nullptr;    // VexuDriveC, made absolute
    apr_off_t max_buffered = -1;      // VexuMaxBuffered; -1 when not given
    // Server config and virtual hosts; a virtual host without them inherits.
    apr_array_header_t* mounts = nullptr;  // const char*, VexuMount
    apr_off_t max_body = -1;               // VexuMaxBody; -1 when not given
    apr_off_t max_response = -1;           // VexuMaxResponse; -1 when not given
};

const server_settings& settings_of(const server_rec* server);
apr_off_t effective_max_body(const server_settings& settings);
apr_off_t effective_max_response(const server_settings& settings);
apr_off_t effective_max_buffered(const server_settings& settings);

void* create_server_settings(apr_pool_t* pool, server_rec* server);
void* merge_server_settings(apr_pool_t* pool, void* base, void* added);

extern const command_rec directives[];

}  // namespace vexu::apache
