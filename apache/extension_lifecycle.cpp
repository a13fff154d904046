#include "apache/extension_lifecycle.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "apache/settings.h"
#include "apache/shared_metrics.h"
#include "extension_host/elf_exports.h"
#include "extension_host/module_copy.h"
#include "registry/server_config_check.h"

#include <unixd.h>

namespace vexu::apache {

namespace {

// The extension and the process that loaded it. Children inherit both with
// fork(); only the loading process may terminate and unload the extension, so a
// child that ends leaves it alone.
class extension_slot {
  public:
    extension_slot() = default;
    extension_slot(const extension_slot&) = delete;
    extension_slot& operator=(const extension_slot&) = delete;
    ~extension_slot() { forget_if_inherited(); }

    void hold(std::unique_ptr<extension_host::module_copy> module) {
        module_ = std::move(module);
        owner_ = getpid();
    }
    // TerminateExtension and dlclose, in the loading process only.
    void unload() {
        forget_if_inherited();
        module_.reset();
    }
    // The loaded extension, taken out as it is; null in a child.
    std::unique_ptr<extension_host::module_copy> take() {
        forget_if_inherited();
        return std::move(module_);
    }
    const extension_host::extension_module* get() const {
        return module_ ? &module_->module() : nullptr;
    }

  private:
    void forget_if_inherited() {
        if (module_ && getpid() != owner_) {
            // The process is ending: its copy goes with it.
            static_cast<void>(module_.release());
        }
    }

    std::unique_ptr<extension_host::module_copy> module_;
    pid_t owner_ = 0;
};

extension_slot the_extension;

// What a restart carries over, in the process's pool: this module is itself
// unloaded and loaded again with each generation, so none of its own memory
// lasts. The loaded extension's copy in memory is held open, so that a restart
// whose new extension fails can load the same bytes again, whatever its path now
// names or holds.
//
// At a restart the extension that served is kept loaded, as plain data, until
// the new configuration shows whether it stays: a vexu.ini that is missing or
// names no servers while the extension has servers would drop them all.
struct carried_over {
    int file = -1;
    char path[PATH_MAX] = {};
    std::size_t servers = 0;  // in vexu.ini when the extension serving now loaded
    bool kept = false;
    extension_host::loaded_library kept_library{};
    int kept_file = -1;
};

constexpr const char* carried_key = "vexu: extension loaded before";

// The process's record, and whether it existed already (this is a restart).
std::pair<carried_over*, bool> carried(server_rec* server) {
    void* data = nullptr;
    apr_pool_userdata_get(&data, carried_key, server->process->pool);
    if (data != nullptr) {
        return {static_cast<carried_over*>(data), true};
    }
    void* memory = apr_palloc(server->process->pool, sizeof(carried_over));
    auto* record = new (memory) carried_over();
    apr_pool_userdata_set(record, carried_key, apr_pool_cleanup_null, server->process->pool);
    return {record, false};
}

void forget_file(carried_over& record) {
    if (record.file >= 0) {
        ::close(record.file);
        record.file = -1;
    }
    record.path[0] = '\0';
}

// Another descriptor of a copy in memory; throws module_error.
program::unique_fd another(int memory, const char* path) {
    program::unique_fd again(::fcntl(memory, F_DUPFD_CLOEXEC, 0));
    if (again.get() < 0) {
        throw extension_host::module_error(std::string("module ") + path +
                                           ": cannot keep its copy: " + std::strerror(errno));
    }
    return again;
}

// Loads the extension from a copy in memory under the name `path`; throws
// module_error. The children run the copy, so that a file rewritten in place
// cannot change the pages under them.
void load(const char* path, program::unique_fd memory, server_rec* server) {
    auto module = std::make_unique<extension_host::module_copy>(path, std::move(memory));
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server, "vexu: loaded %s (%s)", path,
                 module->module().description().c_str());
    the_extension.hold(std::move(module));
}

// Loads the configured extension and holds its copy open for the restarts to come.
void load_configured(const char* path, carried_over& record, server_rec* server) {
    program::unique_fd memory = extension_host::copy_into_memory(path);
    program::unique_fd kept = another(memory.get(), path);
    load(path, std::move(memory), server);
    forget_file(record);
    record.file = kept.release();
    std::snprintf(record.path, sizeof record.path, "%s", path);
}

// A restart: the new extension if its file passes and it loads (true); otherwise
// the one loaded before, again from the file held open.
bool restart_extension(const char* path, carried_over& record, server_rec* server) {
    std::string failure;
    if (auto problem = extension_host::extension_file_problem(path)) {
        failure = std::string("VexuExtension ") + path + ": " + *problem;
    } else {
        try {
            load_configured(path, record, server);
            return true;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (record.file < 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, server, "vexu: restart: %s; serving no extension",
                     failure.c_str());
        return false;
    }
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, server,
                 "vexu: restart: %s; serving %s again, the extension loaded before",
                 failure.c_str(), record.path);
    try {
        load(record.path, another(record.file, record.path), server);
    } catch (const std::exception& e) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, server, "vexu: restart: %s; serving no extension",
                     e.what());
    }
    return false;
}

// Runs when the configuration is torn down: at stop the extension is terminated
// and unloaded; before a restart it is kept for the next generation to decide.
apr_status_t unload_extension(void* data) {
    auto* record = static_cast<carried_over*>(data);
    if (ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_DESTROY_CONFIG) {
        the_extension.unload();
        return APR_SUCCESS;
    }
    if (auto module = the_extension.take()) {
        auto [library, file] = module->release();
        record->kept = true;
        record->kept_library = library;
        record->kept_file = file;
    }
    return APR_SUCCESS;
}

// The extension kept at the restart, owned again (null when none was kept).
std::unique_ptr<extension_host::module_copy> take_kept(carried_over& record) {
    if (!record.kept) {
        return nullptr;
    }
    record.kept = false;
    return std::make_unique<extension_host::module_copy>(
        record.path, program::unique_fd(std::exchange(record.kept_file, -1)), record.kept_library);
}

// The drive directory the extension will see: VexuDriveC, or the environment's.
const char* drive_directory(const server_settings& settings) {
    if (settings.drive_c != nullptr) {
        return settings.drive_c;
    }
    const char* inherited = std::getenv("VEXU_DRIVE_C");
    return inherited != nullptr && *inherited != '\0' ? inherited : nullptr;
}

bool is_first_pass() {
    return ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG;
}

// How long a check waits for vexu.ini while another process holds its lock (an
// editor writing it), one step at a time. The extension's own reader waits for
// that lock too, but inside its load; waited for here, the file is whole when the
// check reads it, and free when the extension loads.
constexpr int lock_steps = 600;
constexpr std::chrono::milliseconds lock_step{100};

// Busy.log is written by the children, as User when the server starts as root.
CConfigReport check_drive(const char* drive, server_rec* server) {
    std::optional<CBusyLogWriter> writer;
    if (geteuid() == 0) {
        writer = CBusyLogWriter{ap_unixd_config.user_id, ap_unixd_config.group_id};
    }
    int steps = 0;
    return CheckServerConfig(drive, writer, [&steps, drive, server] {
        if (steps == 0) {
            ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server,
                         "vexu: waiting for %s/vexu.ini, which another process holds locked",
                         drive);
        }
        std::this_thread::sleep_for(lock_step);
        return ++steps < lock_steps;
    });
}

// The one line of every start and restart; taken before the extension loads,
// which creates a missing vexu.ini.
CConfigReport log_config_account(server_rec* server, const char* drive) {
    CConfigReport report = check_drive(drive, server);
    for (const CConfigFinding& finding : report.findings) {
        if (finding.nLine == 0) {
            ap_log_error(APLOG_MARK, APLOG_WARNING, 0, server, "vexu: %s", finding.strText.c_str());
        }
    }
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server, "%s",
                 FormatStartLine(report, "apache2 -t shows them").c_str());
    if (extension_host::metrics_block* metrics = shared_metrics()) {
        metrics->name_servers(ServerLimits(report));
    }
    return report;
}

// A restart is a reload: counted, and when the new extension took over, as the
// next generation.
void count_restart(bool took_over) {
    if (extension_host::metrics_block* metrics = shared_metrics()) {
        metrics->count_reload(took_over,
                              metrics->config_generation.load(std::memory_order_relaxed) + 1,
                              apr_time_sec(apr_time_now()));
    }
}

}  // namespace

int check_extension_settings(apr_pool_t*, apr_pool_t*, apr_pool_t*, server_rec* server) {
    const server_settings& settings = settings_of(server);
    if (settings.extension == nullptr) {
        for (server_rec* s = server; s != nullptr; s = s->next) {
            if (settings_of(s).mounts != nullptr) {
                ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                             "vexu: VexuMount without VexuExtension serves nothing");
                break;
            }
        }
        return OK;
    }
    if (drive_directory(settings) == nullptr) {
        ap_log_error(APLOG_MARK, APLOG_STARTUP | APLOG_EMERG, 0, server,
                     "vexu: VexuDriveC is not set and VEXU_DRIVE_C is not in the environment; "
                     "the extension %s needs a drive directory",
                     settings.extension);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    return OK;
}

int check_server_config(apr_pool_t*, apr_pool_t*, apr_pool_t*, server_rec* server) {
    const server_settings& settings = settings_of(server);
    const char* drive = drive_directory(settings);
    if (ap_state_query(AP_SQ_RUN_MODE) != AP_SQ_RM_CONFIG_TEST || settings.extension == nullptr ||
        drive == nullptr) {
        return OK;
    }
    CConfigReport report = check_drive(drive, server);
    for (const CConfigFinding& finding : report.findings) {
        ap_log_error(APLOG_MARK,
                     APLOG_STARTUP |
                         (finding.severity == ConfigSeverity::kError ? APLOG_ERR : APLOG_WARNING),
                     0, server, "vexu: %s", FormatFinding(finding).c_str());
    }
    ap_log_error(APLOG_MARK, APLOG_STARTUP | APLOG_WARNING, 0, server, "vexu: %s: %s", drive,
                 FormatSummary(report).c_str());
    return report.Errors() > 0 ? HTTP_INTERNAL_SERVER_ERROR : OK;
}

const char* extension_file_error(apr_pool_t* pool, const char* path) {
    if (!is_first_pass()) {
        return nullptr;
    }
    if (auto problem = extension_host::extension_file_problem(path)) {
        return apr_psprintf(pool, "VexuExtension: %s: %s", path, problem->c_str());
    }
    return nullptr;
}

int load_extension(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* server) {
    const server_settings& settings = settings_of(server);
    if (is_first_pass()) {
        return OK;
    }
    auto [record, restart] = carried(server);
    // Whatever this generation serves, the extension kept at the restart goes
    // unless it is held again below.
    std::unique_ptr<extension_host::module_copy> kept = take_kept(*record);
    if (settings.extension == nullptr) {
        forget_file(*record);
        return OK;
    }
    const char* drive = drive_directory(settings);
    if (drive == nullptr) {
        return HTTP_INTERNAL_SERVER_ERROR;  // check_config has said why
    }
    CConfigReport report = log_config_account(server, drive);
    // The extension reads its settings while it is loaded.
    setenv("VEXU_DRIVE_C", drive, 1);
    apr_pool_cleanup_register(pconf, record, unload_extension, apr_pool_cleanup_null);
    if (restart && kept && report.nServers == 0 && record->servers > 0) {
        ap_log_error(
            APLOG_MARK, APLOG_ERR, 0, server,
            "vexu: restart: %s %s, and %lu server%s loaded: serving the extension "
            "loaded before, with its servers",
            report.strIniPath.c_str(), report.bMissing ? "does not exist" : "names no servers",
            static_cast<unsigned long>(record->servers), record->servers == 1 ? " is" : "s are");
        the_extension.hold(std::move(kept));
        count_restart(false);
        return OK;
    }
    kept.reset();  // TerminateExtension and unload, before the new one loads
    record->servers = report.nServers;
    if (restart) {
        count_restart(restart_extension(settings.extension, *record, server));
        return OK;
    }
    try {
        load_configured(settings.extension, *record, server);
    } catch (const std::exception& e) {
        ap_log_error(APLOG_MARK, APLOG_EMERG, 0, server, "vexu: %s", e.what());
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    return OK;
}

const extension_host::extension_module* loaded_extension() {
    return the_extension.get();
}

}  // namespace vexu::apache
