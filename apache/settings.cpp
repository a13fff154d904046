#include "apache/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "apache/extension_lifecycle.h"

namespace vexu::apache {

namespace {

// The writable record of the server whose section is being read; inside a virtual host that is the
// host's own.
server_settings* settings_of(cmd_parms* cmd) {
    return static_cast<server_settings*>(
        ap_get_module_config(cmd->server->module_config, &vexu_module));
}

const char* set_extension(cmd_parms* cmd, void*, const char* arg) {
    if (const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY)) {
        return error;
    }
    // A relative path is taken from ServerRoot: with /srv/web, ext/a.so becomes /srv/web/ext/a.so.
    const char* path = ap_server_root_relative(cmd->pool, arg);
    if (path == nullptr) {
        return apr_psprintf(cmd->pool, "VexuExtension: invalid path %s", arg);
    }
    // Stored before the file check, which reports nothing on a restart; load_extension then needs
    // the path to decide what to load.
    settings_of(cmd)->extension = path;
    return extension_file_error(cmd->pool, path);
}

const char* set_drive_c(cmd_parms* cmd, void*, const char* arg) {
    if (const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY)) {
        return error;
    }
    const char* path = ap_server_root_relative(cmd->pool, arg);
    struct stat info {};
    // The null test comes first because stat needs a path. stat follows symbolic links, so a link
    // to a directory is accepted.
    if (path == nullptr || stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return apr_psprintf(cmd->pool, "VexuDriveC: %s is not a directory", arg);
    }
    settings_of(cmd)->drive_c = path;
    return nullptr;
}

const char* add_mount(cmd_parms* cmd, void*, const char* arg) {
    if (const char* error = ap_check_cmd_context(cmd, NOT_IN_DIR_CONTEXT)) {
        return error;
    }
    std::size_t length = std::strlen(arg);
    if (length == 0 || arg[0] != '/') {
        return "VexuMount: the path must begin with /";
    }
    // "/x/" and "/x" name the same mount.
    while (length > 1 && arg[length - 1] == '/') {
        // "/app//" ends up as "/app", while "/" keeps its only character.
        --length;
    }
    server_settings* settings = settings_of(cmd);
    if (settings->mounts == nullptr) {
        // Made with the first mount, so null still means that this server has none of its own.
        settings->mounts = apr_array_make(cmd->pool, 2, sizeof(const char*));
    }
    *static_cast<const char**>(apr_array_push(settings->mounts)) =
        apr_pstrmemdup(cmd->pool, arg, length);
    return nullptr;
}

// A byte count within [low, high], or the directive's error text.
const char* parse_bytes(cmd_parms* cmd, const char* arg, apr_off_t low, apr_off_t high,
                        apr_off_t& out) {
    if (const char* error = ap_check_cmd_context(cmd, NOT_IN_DIR_CONTEXT)) {
        return error;
    }
    char* end = nullptr;
    apr_off_t value = 0;
    // "10k" fails because text is left over, and an empty argument because no digit was read.
    if (apr_strtoff(&value, arg, &end, 10) != APR_SUCCESS || *end != '\0' || end == arg ||
        value < low || value > high) {
        return apr_psprintf(cmd->pool,
                            "%s: a number of bytes is expected (%" APR_OFF_T_FMT
                            " to %" APR_OFF_T_FMT ")",
                            cmd->cmd->name, low, high);
    }
    // Written only after all checks, so a refused value leaves the setting as it was.
    out = value;
    return nullptr;
}

const char* set_max_body(cmd_parms* cmd, void*, const char* arg) {
    // 0 is allowed and admits only empty bodies; negative values are kept out because they mean
    // "not set".
    return parse_bytes(cmd, arg, 0, std::numeric_limits<apr_off_t>::max(),
                       settings_of(cmd)->max_body);
}

// The request block's counts are 32 bits wide.
const char* set_max_response(cmd_parms* cmd, void*, const char* arg) {
    // Shifted as apr_off_t, since 1 << 32 does not fit an int; the upper bound is 4294967296.
    return parse_bytes(cmd, arg, 1, apr_off_t(1) << 32, settings_of(cmd)->max_response);
}

// Server config only: the budget is the child's, across its virtual hosts.
const char* set_max_buffered(cmd_parms* cmd, void*, const char* arg) {
    if (const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY)) {
        return error;
    }
    apr_off_t& out = settings_of(cmd)->max_buffered;
    if (const char* error = parse_bytes(cmd, arg, 0, apr_off_t(1) << 40, out)) {
        return error;
    }
    if (out != 0 && out < least_max_buffered) {
        return apr_psprintf(cmd->pool,
                            "VexuMaxBuffered: 0 (no budget) or at least %" APR_OFF_T_FMT " bytes",
                            least_max_buffered);
    }
    return nullptr;
}

// The directive table stores every handler as a function without parameters;
// the server calls it with the parameters of the directive's kind.
template <class Handler>
cmd_func as_directive(Handler handler) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

}  // namespace

const server_settings& settings_of(const server_rec* server) {
    return *static_cast<const server_settings*>(
        ap_get_module_config(server->module_config, &vexu_module));
}

apr_off_t effective_max_body(const server_settings& settings) {
    return settings.max_body >= 0 ? settings.max_body : default_max_body;
}

apr_off_t effective_max_response(const server_settings& settings) {
    return settings.max_response >= 0 ? settings.max_response : default_max_response;
}

apr_off_t effective_max_buffered(const server_settings& settings) {
    return settings.max_buffered >= 0 ? settings.max_buffered : default_max_buffered;
}

void* create_server_settings(apr_pool_t* pool, server_rec*) {
    void* memory = apr_pcalloc(pool, sizeof(server_settings));
    // No cleanup is registered for the record, so its members must not need a destructor.
    return new (memory) server_settings();
}

void* merge_server_settings(apr_pool_t* pool, void* base_settings, void* added_settings) {
    const auto* base = static_cast<const server_settings*>(base_settings);
    const auto* added = static_cast<const server_settings*>(added_settings);
    auto* merged = static_cast<server_settings*>(create_server_settings(pool, nullptr));
    merged->extension = base->extension;
    merged->drive_c = base->drive_c;
    merged->max_buffered = base->max_buffered;
    merged->mounts = added->mounts != nullptr ? added->mounts : base->mounts;
    merged->max_body = added->max_body >= 0 ? added->max_body : base->max_body;
    merged->max_response = added->max_response >= 0 ? added->max_response : base->max_response;
    return merged;
}

const command_rec directives[] = {
    AP_INIT_TAKE1("VexuExtension", as_directive(set_extension), nullptr, RSRC_CONF,
                  "the extension module to serve"),
    AP_INIT_TAKE1("VexuDriveC", as_directive(set_drive_c), nullptr, RSRC_CONF,
                  "the directory that stands for drive c:"),
    AP_INIT_TAKE1("VexuMount", as_directive(add_mount), nullptr, RSRC_CONF,
                  "a URL path served by the extension, with everything below it"),
    AP_INIT_TAKE1("VexuMaxBody", as_directive(set_max_body), nullptr, RSRC_CONF,
                  "the largest request body passed to the extension, in bytes"),
    AP_INIT_TAKE1("VexuMaxResponse", as_directive(set_max_response), nullptr, RSRC_CONF,
                  "the largest answer the extension may write, in bytes"),
    AP_INIT_TAKE1("VexuMaxBuffered", as_directive(set_max_buffered), nullptr, RSRC_CONF,
                  "the answer bytes one child holds for all its requests, 0 for no budget"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace vexu::apache
